/*
 * Checks that ResolvedAddresses gives the same answer on a first lookup and on a repeated one. The
 * cases cover literal IPv4 and IPv6 addresses, the short IPv4 form, a host name and a name that
 * cannot resolve. Text turns a resolved Target back into printed form so each case compares plain
 * strings.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "devices/icmp/pinger.hpp"

namespace norvane::devices::icmp {
namespace {

// Any family other than IPv4 or IPv6 leaves the zeroed buffer, so Text returns an empty string.
std::string Text(const Target& target) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (target.address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(target.address).sin_addr, buf,
                sizeof buf);
  } else if (target.address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(target.address).sin6_addr, buf,
                sizeof buf);
  }
  return buf;
}

struct LookupCase {
  std::string_view name;
  std::string addr;
  std::string want;  // the address, or the start of the error
  bool ok;
};

class AddressLookup : public ::testing::TestWithParam<LookupCase> {};

// Kept answers must be the right ones, and a failed lookup must not be kept as an address.
TEST_P(AddressLookup, SameAnswerFreshAndKept) {
  const auto& c = GetParam();
  ResolvedAddresses addresses;
  // The second pass repeats the same lookup, so a wrong kept answer or a kept failure shows there.
  for (int pass = 0; pass < 2; ++pass) {
    auto target = addresses.Get(c.addr);
    ASSERT_EQ(static_cast<bool>(target), c.ok) << "pass " << pass;
    if (c.ok) {
      EXPECT_EQ(Text(*target), c.want) << "pass " << pass;
    } else {
      EXPECT_EQ(target.error().Message().rfind(c.want, 0), 0u) << target.error().Message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressLookup,
    ::testing::Values(LookupCase{"ipv4", "127.0.0.9", "127.0.0.9", true},
                      LookupCase{"ipv6", "::1", "::1", true},
                      LookupCase{"ipv4_short_form", "127.1", "127.0.0.1", true},
                      LookupCase{"name_prefers_ipv4", "localhost", "127.0.0.1", true},
                      LookupCase{"unresolvable", "no-such-host.invalid",
                                 "lookup no-such-host.invalid: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane::devices::icmp
