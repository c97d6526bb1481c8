#pragma once
// Loopback TCP for the message road: a listener on 127.0.0.1 with a port the
// system picks, connections bounded by poll(), sends that never raise
// SIGPIPE, reads that time out.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/fd.hpp"

namespace tamsel::platform {

class Socket {
 public:
  Socket() = default;
  // `resets`: the descriptor already resets on any close but close(), as a
  // connection accepted from a listener that does inherits it.
  explicit Socket(int fd, bool resets = false) : fd_(fd), reset_armed_(resets) {}

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // An orderly close.
  void close();
  // Closes with a reset, so that the peer learns its message was not taken.
  void abort();
  // From now on any close but close() resets: the process ending, killed or
  // not, included. A message read from such a connection counts as taken
  // only once close() says so.
  void reset_unless_closed();
  // Whether it does: false where the system refused it.
  bool resets() const { return reset_armed_; }

 private:
  Fd fd_;
  bool reset_armed_ = false;
};

// An IPv4 or IPv6 address with a port, as the registry stores it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "127.0.0.1:40123" or "[::1]:40123"; nothing for any other text.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::string to_string(const SocketAddress& address);
bool is_loopback(const SocketAddress& address);

// Makes writes to a closed socket or pipe fail with EPIPE instead of ending
// the process.
void ignore_sigpipe();

// A non-blocking listening socket on 127.0.0.1 with a port the system picks.
// Every connection it accepts resets on any close but close() from the
// moment the kernel makes it: a listener that dies before it has read a
// message, even before accept_connection returns, refuses it, and its
// sender does not take the end for a message taken.
Result<Socket> listen_loopback();
// The bound address of a socket in its text form.
Result<std::string> local_address(const Socket& socket);

// Waits up to `timeout` for the socket to become readable (for a listening
// socket: a connection is queued), or for `also` (a descriptor, when not
// -1) to become readable, which ends the wait too. True only when the
// socket is readable. A wait of 0 only looks. Every wait of this module
// ends early once a stop signal has come (stop_signal.hpp).
bool wait_readable(const Socket& socket, std::chrono::milliseconds timeout, int also = -1);

// Accepts one queued connection without blocking; nothing when none is
// queued or accepting fails. Reads on the connection time out after
// `receive_timeout`.
std::optional<Socket> accept_connection(const Socket& listener,
                                        std::chrono::milliseconds receive_timeout);

// Connects without blocking past `timeout`; the connection then blocks.
Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout);

// Writes all of `bytes`, failing when the peer takes none for `deadline`.
Result<void> send_all(const Socket& socket, std::string_view bytes,
                      std::chrono::steady_clock::time_point deadline);
// Reads exactly `size` bytes, or fails on a closed, broken or stalled peer
// (nothing for `deadline` long).
Result<std::string> receive_exact(const Socket& socket, std::size_t size,
                                  std::chrono::steady_clock::time_point deadline);

// How the far end of a connection ended while we waited for it.
enum class PeerEnd { Closed, Reset, TimedOut };
// Waits up to `timeout` for the peer to close; bytes it sends are discarded.
PeerEnd wait_for_peer_close(const Socket& socket, std::chrono::milliseconds timeout);
// The next byte the peer sends within `timeout`, or how the connection
// ended before one came (TimedOut: none came).
std::expected<char, PeerEnd> receive_byte(const Socket& socket, std::chrono::milliseconds timeout);
// Waits for the peer to close or reset, however long that takes while no
// stop signal has come: a stop does not end it at once, as it ends every
// other wait here, but leaves it `after_stop` more, which later signals do
// not cut short (TimedOut once that has run out too). An end read before
// the stop is given as it was read. Bytes the peer sends are discarded.
PeerEnd await_peer_close(const Socket& socket, std::chrono::milliseconds after_stop);

}  // namespace tamsel::platform
