#pragma once
// Whose process is at the other end of an accepted loopback connection. The
// kernel's table of TCP sockets holds the owner of the peer's socket; it is
// asked for that one socket through sock_diag, and /proc/net/tcp, which
// lists every socket of the machine, is read only where that fails.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"

namespace tamsel::platform {

// The owner of a socket as the kernel shows it. Inode 0 means the socket has
// no owner left (closed, or in TIME_WAIT, where uid 0 is shown for all).
struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// One row of /proc/net/tcp: addresses as the kernel prints them (the IPv4
// address in network byte order, the port in host order).
struct TcpEntry {
  std::uint32_t local_ip = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_ip = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t state = 0;  // 0x0A: listening
  SocketOwner owner;
};
std::vector<TcpEntry> parse_proc_net_tcp(std::string_view text);

// True when the process at the other end of `connection` runs as this
// process's user and still holds its socket open. A peer that has let go of
// its socket already cannot be told apart from anyone else's and fails.
bool peer_is_same_user(const Socket& connection);

// True when `pid` is alive and is the process that holds the socket
// listening at `address`: a registration to dial. A port that a dead
// listener left and someone else took since fails. Where the descriptors
// cannot be looked at, a listening socket of this user passes.
bool registered_process_listens(std::uint32_t pid, const SocketAddress& address);

}  // namespace tamsel::platform
