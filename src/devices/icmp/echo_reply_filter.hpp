#pragma once

#include <cstdint>

#include "util/error.hpp"

namespace norvane::devices::icmp {

/// Attaches a kernel socket filter to `fd` so that only ICMP echo replies carrying identifier
/// `id` are queued on it. `family` gives the packet layout the socket receives: AF_INET for a raw
/// IPv4 ICMP socket (packets start with the IP header), AF_INET6 for a raw ICMPv6 socket (packets
/// start with the ICMPv6 header). Fails when the family is neither or the kernel refuses the
/// filter.
Status AttachEchoReplyFilter(int fd, int family, uint16_t id);

}  // namespace norvane::devices::icmp
