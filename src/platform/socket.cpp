#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/stop_signal.hpp"

namespace tamsel::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> os_error(int err) { return fail(std::strerror(err)); }

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 2147483647 ? 2147483647 : static_cast<int>(left.count());
}

// What poll_one returns for a wait that a stop signal cut short.
constexpr int kCutShort = -2;

// poll() on one descriptor until `deadline`, resuming after signals other
// than a stop. Returns the revents, 0 on time-out, kCutShort once a stop
// has come, -1 on any other failure.
int poll_one(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millis_until(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
    if (stop_requested()) return kCutShort;
  }
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// The whole text as an unsigned number in `base`; nothing for anything else
// (a sign, blanks, an empty text).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

// ---- Socket ----

void Socket::close() {
  if (valid() && reset_armed_) {
    linger l{0, 0};
    setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  reset_armed_ = false;
  fd_.reset();
}

void Socket::abort() {
  if (!valid()) return;
  reset_unless_closed();
  fd_.reset();
  reset_armed_ = false;
}

void Socket::reset_unless_closed() {
  if (!valid() || reset_armed_) return;
  linger l{1, 0};
  reset_armed_ = setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

// ---- addresses ----

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (!port || inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (!port || inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

std::string to_string(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

bool is_loopback(const SocketAddress& address) {
  if (address.storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// ---- listening ----

Result<Socket> listen_loopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error(errno);
  // The connections it accepts take their linger from it.
  s.reset_unless_closed();
  if (!s.resets()) return os_error(errno);
  if (::listen(s.fd(), SOMAXCONN) != 0) return os_error(errno);
  return s;
}

Result<std::string> local_address(const Socket& socket) {
  SocketAddress address;
  address.length = sizeof address.storage;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage), &address.length) !=
      0) {
    return os_error(errno);
  }
  return to_string(address);
}

bool wait_readable(const Socket& socket, std::chrono::milliseconds timeout, int also) {
  if (also < 0) {
    int revents = poll_one(socket.fd(), POLLIN, Clock::now() + timeout);
    return revents > 0 && (revents & POLLIN);
  }
  const auto deadline = Clock::now() + timeout;
  while (true) {
    pollfd p[2] = {{socket.fd(), POLLIN, 0}, {also, POLLIN, 0}};
    int n = ::poll(p, 2, millis_until(deadline));
    if (n > 0) return (p[0].revents & POLLIN) != 0;
    if (n == 0 || errno != EINTR || stop_requested()) return false;
  }
}

std::optional<Socket> accept_connection(const Socket& listener,
                                        std::chrono::milliseconds receive_timeout) {
  while (true) {
    Socket c(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC), listener.resets());
    if (c.valid()) {
      timeval tv{};
      tv.tv_sec = receive_timeout.count() / 1000;
      tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
      setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return c;
    }
    // A connection that was reset while queued is gone; look for the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::nullopt;
  }
}

// ---- connecting, sending, receiving ----

Result<Socket> connect_to(const SocketAddress& address, std::chrono::milliseconds timeout) {
  Socket s(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    if (errno != EINPROGRESS) return os_error(errno);
    int revents = poll_one(s.fd(), POLLOUT, Clock::now() + timeout);
    if (revents == 0) return os_error(ETIMEDOUT);
    if (revents < 0) return os_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  if (!set_blocking(s.fd(), true)) return os_error(errno);
  return s;
}

Result<void> send_all(const Socket& socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    int revents = poll_one(socket.fd(), POLLOUT, deadline);
    if (revents == 0) return os_error(ETIMEDOUT);
    if (revents < 0) return os_error(errno);
  }
  return {};
}

Result<std::string> receive_exact(const Socket& socket, std::size_t size,
                                  Clock::time_point deadline) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    int revents = poll_one(socket.fd(), POLLIN, deadline);
    if (revents == 0) return os_error(ETIMEDOUT);
    if (revents < 0) return os_error(errno);
    ssize_t n = ::recv(socket.fd(), out.data() + got, size - got, 0);
    if (n == 0) return fail("unexpected end of stream");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error(errno);
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

namespace {

// An end of stream after the peer has acknowledged every byte we wrote: it
// closed once it had them. A peer that closes with bytes of ours unread
// resets, and one that had closed before they came acknowledges none of
// them: with some still unacknowledged the end is a refusal, not a close
// that says they were taken, whether or not its reset has come yet.
bool ended_in_order(const Socket& socket) {
  int unacknowledged = 0;
  return ::ioctl(socket.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// How a wait for the peer's close came out: the peer's end as it was read,
// or a wait that ran out or that a stop signal cut short before the end
// was read.
enum class CloseWait { Closed, Reset, TimedOut, CutShort };

CloseWait wait_for_close_until(const Socket& socket, Clock::time_point deadline) {
  char scratch[512];
  while (true) {
    int revents = poll_one(socket.fd(), POLLIN, deadline);
    if (revents == 0) return CloseWait::TimedOut;
    if (revents == kCutShort) return CloseWait::CutShort;
    if (revents < 0) return CloseWait::Reset;
    ssize_t n = ::recv(socket.fd(), scratch, sizeof scratch, 0);
    if (n == 0) return ended_in_order(socket) ? CloseWait::Closed : CloseWait::Reset;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return CloseWait::Reset;
  }
}

}  // namespace

PeerEnd wait_for_peer_close(const Socket& socket, std::chrono::milliseconds timeout) {
  switch (wait_for_close_until(socket, Clock::now() + timeout)) {
    case CloseWait::Closed:
      return PeerEnd::Closed;
    case CloseWait::TimedOut:
      return PeerEnd::TimedOut;
    case CloseWait::Reset:
    case CloseWait::CutShort:  // a stop ends every wait here, and no close came
      return PeerEnd::Reset;
  }
  return PeerEnd::Reset;
}

std::expected<char, PeerEnd> receive_byte(const Socket& socket, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int revents = poll_one(socket.fd(), POLLIN, deadline);
    if (revents == 0) return std::unexpected(PeerEnd::TimedOut);
    if (revents < 0) return std::unexpected(PeerEnd::Reset);
    char byte = 0;
    ssize_t n = ::recv(socket.fd(), &byte, 1, 0);
    if (n == 1) return byte;
    if (n == 0) return std::unexpected(ended_in_order(socket) ? PeerEnd::Closed : PeerEnd::Reset);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(PeerEnd::Reset);
  }
}

PeerEnd await_peer_close(const Socket& socket, std::chrono::milliseconds after_stop) {
  // In rounds, so that a stop that comes just before one begins is seen
  // too. An end that a wait read stands, whenever the stop came (read
  // again, a reset reads as a close); only a wait that a stop cut short
  // goes on, until the time the first stop left has run out.
  constexpr std::chrono::milliseconds kRound{200};
  std::optional<Clock::time_point> until;  // once a stop has come
  while (true) {
    if (!until && stop_requested()) until = Clock::now() + after_stop;
    switch (wait_for_close_until(socket, until.value_or(Clock::now() + kRound))) {
      case CloseWait::Closed:
        return PeerEnd::Closed;
      case CloseWait::Reset:
        return PeerEnd::Reset;
      case CloseWait::TimedOut:
        if (until) return PeerEnd::TimedOut;
        break;
      case CloseWait::CutShort:
        break;
    }
  }
}

}  // namespace tamsel::platform
