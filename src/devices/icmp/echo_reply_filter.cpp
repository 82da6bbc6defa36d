#include "devices/icmp/echo_reply_filter.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace norvane::devices::icmp {

namespace {

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmp6EchoReply = 129;
constexpr uint32_t kAcceptWhole = std::numeric_limits<uint32_t>::max();

constexpr sock_filter Stmt(uint16_t code, uint32_t k) {
  return sock_filter{code, 0, 0, k};
}
constexpr sock_filter JumpIfEqual(uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{static_cast<uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), if_true, if_false, k};
}

}  // namespace

Status AttachEchoReplyFilter(int fd, int family, uint16_t id) {
  // Filter loads read the packet in network byte order and yield host values; the identifier is
  // written to the packet big-endian from its host value, so `id` is compared as it is.
  const std::array<sock_filter, 7> v4 = {
      // X = length of the IP header, which options make variable.
      Stmt(BPF_LDX | BPF_B | BPF_MSH, 0),
      Stmt(BPF_LD | BPF_B | BPF_IND, 0),
      JumpIfEqual(kIcmpEchoReply, 0, 3),
      Stmt(BPF_LD | BPF_H | BPF_IND, 4),
      JumpIfEqual(id, 0, 1),
      Stmt(BPF_RET | BPF_K, kAcceptWhole),
      Stmt(BPF_RET | BPF_K, 0),
  };
  const std::array<sock_filter, 6> v6 = {
      Stmt(BPF_LD | BPF_B | BPF_ABS, 0),   JumpIfEqual(kIcmp6EchoReply, 0, 3),
      Stmt(BPF_LD | BPF_H | BPF_ABS, 4),   JumpIfEqual(id, 0, 1),
      Stmt(BPF_RET | BPF_K, kAcceptWhole), Stmt(BPF_RET | BPF_K, 0),
  };

  sock_fprog program{};
  if (family == AF_INET) {
    program = {static_cast<unsigned short>(v4.size()), const_cast<sock_filter*>(v4.data())};
  } else if (family == AF_INET6) {
    program = {static_cast<unsigned short>(v6.size()), const_cast<sock_filter*>(v6.data())};
  } else {
    return Fail("echo reply filter: unsupported address family " + std::to_string(family));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return Fail(std::string("echo reply filter: ") + std::strerror(errno));
  }
  return Ok();
}

}  // namespace norvane::devices::icmp
