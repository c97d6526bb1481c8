/*
 * Decides whether the TCP peer of a loopback connection, or the listener at a registered address,
 * belongs to this user. ask_sock_diag asks the kernel over a NETLINK_SOCK_DIAG socket for one
 * exact socket and reads its uid and inode. When netlink cannot answer, the code scans
 * /proc/net/tcp through parse_proc_net_tcp instead. peer_is_same_user looks up the peer's own
 * socket by swapping the two ends. registered_process_listens finds the listener's inode and then
 * looks for it among the pid's /proc descriptor links. Only IPv4 sockets are handled.
 */
#include "platform/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace tamsel::platform {

namespace {

// The payload of a netlink message: what NLMSG_DATA gives, without its C cast.
template <typename T>
const T* payload_of(const nlmsghdr* h) {
  // NLMSG_LENGTH(0) is the aligned header size, so the pointer lands on the first payload byte.
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + NLMSG_LENGTH(0));
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be digits: "9C5Bx" parses up to the x, leaves end short of the text, and
  // gives nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:9C5B" -> (raw address, port)
bool parse_endpoint(std::string_view text, std::uint32_t& ip, std::uint16_t& port) {
  // The text is eight hex digits, a colon and four hex digits. "0100007F:9C5B" gives ip
  // 0x0100007F, compared as it is with sin_addr.s_addr, and port 0x9C5B = 40027.
  if (text.size() != 13 || text[8] != ':') return false;
  auto a = parse_unsigned(text.substr(0, 8), 16);
  auto p = parse_unsigned(text.substr(9), 16);
  if (!a || !p || *p > 0xFFFF) return false;
  ip = static_cast<std::uint32_t>(*a);
  port = static_cast<std::uint16_t>(*p);
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of spaces and tabs collapse, so the padded columns of the table yield no empty words.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<sockaddr_in> ipv4_name(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Any other family, IPv6 loopback included, gives nothing, so callers fail rather than guess.
  if (rc != 0 || addr.sin_family != AF_INET) return std::nullopt;
  return addr;
}

enum class Lookup { Found, NotFound, Unavailable };

// Asks sock_diag for the one TCP socket whose local end is `self` and whose
// remote end is `other`.
Lookup ask_sock_diag(const sockaddr_in& self, const sockaddr_in& other, SocketOwner& owner) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Lookup::Unavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // With every state bit set, the lookup matches the socket in any TCP state, listening included.
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = self.sin_port;
  message.request.id.idiag_dport = other.sin_port;
  message.request.id.idiag_src[0] = self.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = other.sin_addr.s_addr;
  // INET_DIAG_NOCOOKIE in both halves tells the kernel to match by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return Lookup::Unavailable;
  }
  alignas(nlmsghdr) char reply[8192];
  // An exact request sent without NLM_F_DUMP is answered with a single message, so one recv is
  // enough.
  ssize_t n = ::recv(nl.get(), reply, sizeof reply, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return Lookup::Unavailable;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return Lookup::Unavailable;
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = payload_of<nlmsgerr>(h);
    // ENOENT is the kernel saying no such socket exists, which is a definite answer. Any other
    // error counts as unavailable so that the /proc scan runs.
    return e->error == -ENOENT ? Lookup::NotFound : Lookup::Unavailable;
  }
  // The reply must be long enough to hold inet_diag_msg before its uid and inode are read.
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Lookup::Unavailable;
  }
  const auto* m = payload_of<inet_diag_msg>(h);
  owner.uid = m->idiag_uid;
  owner.inode = m->idiag_inode;
  return Lookup::Found;
}

std::vector<TcpEntry> proc_net_tcp() {
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_proc_net_tcp(text);
}

std::optional<SocketOwner> read_proc_net_tcp(const sockaddr_in& self, const sockaddr_in& other) {
  for (const TcpEntry& e : proc_net_tcp()) {
    // Ports in /proc/net/tcp are in host order, so the sockaddr ports go through ntohs, while the
    // addresses are compared raw.
    if (e.local_ip == self.sin_addr.s_addr && e.local_port == ntohs(self.sin_port) &&
        e.remote_ip == other.sin_addr.s_addr && e.remote_port == ntohs(other.sin_port)) {
      return e.owner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<TcpEntry> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpEntry> entries;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    auto w = words(line);
    // The header row begins with "sl", which has no trailing colon, so it is skipped. Data rows
    // begin like "0:".
    if (w.size() < 10 || w[0].empty() || w[0].back() != ':') continue;
    TcpEntry e;
    auto state = parse_unsigned(w[3], 16);
    e.state = static_cast<std::uint8_t>(state && *state < 256 ? *state : 0);
    auto uid = parse_unsigned(w[7], 10);
    auto inode = parse_unsigned(w[9], 10);
    if (!parse_endpoint(w[1], e.local_ip, e.local_port) ||
        !parse_endpoint(w[2], e.remote_ip, e.remote_port) || !uid || !inode) {
      continue;
    }
    e.owner = SocketOwner{static_cast<std::uint32_t>(*uid), *inode};
    entries.push_back(e);
  }
  return entries;
}

bool peer_is_same_user(const Socket& connection) {
  auto local = ipv4_name(connection.fd(), false);
  auto peer = ipv4_name(connection.fd(), true);
  if (!local || !peer) return false;
  // The peer's own socket: its local end is our remote end and the other way round.
  SocketOwner owner;
  std::optional<SocketOwner> found;
  // A NotFound from netlink is final and skips the /proc scan; only Unavailable falls back to it.
  switch (ask_sock_diag(*peer, *local, owner)) {
    case Lookup::Found: found = owner; break;
    case Lookup::NotFound: break;
    case Lookup::Unavailable: found = read_proc_net_tcp(*peer, *local); break;
  }
  // An inode of 0 means no process owns the socket any more and its uid reads 0. Without this
  // check, a process running as root would pass for any such peer.
  return found && found->inode != 0 && found->uid == geteuid();
}

namespace {

// The owner of the socket that listens at `address` (127.0.0.1 and a port),
// as the kernel names it; nothing when no socket listens there.
std::optional<SocketOwner> listening_socket_owner(const SocketAddress& address) {
  if (address.storage.ss_family != AF_INET) return std::nullopt;
  const auto& at = reinterpret_cast<const sockaddr_in&>(address.storage);
  // A listening socket has no remote end: asked for as the one connected
  // to 0.0.0.0:0, the kernel finds the listener of the address.
  sockaddr_in nobody{};
  nobody.sin_family = AF_INET;
  SocketOwner owner;
  switch (ask_sock_diag(at, nobody, owner)) {
    case Lookup::Found: return owner;
    case Lookup::NotFound: return std::nullopt;
    case Lookup::Unavailable: break;
  }
  constexpr std::uint8_t kListening = 0x0A;
  for (const TcpEntry& e : proc_net_tcp()) {
    if (e.state == kListening && e.local_port == ntohs(at.sin_port) &&
        (e.local_ip == at.sin_addr.s_addr || e.local_ip == 0)) {
      return e.owner;
    }
  }
  return std::nullopt;
}

// Whether process `pid` holds socket `inode` among its open descriptors;
// nothing when its descriptors cannot be looked at.
std::optional<bool> process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  // 64 bytes holds "socket:[N]" for any 64-bit inode. readlink does not NUL-terminate, so n bounds
  // the comparison.
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(dir);
  return held;
}

}  // namespace

bool registered_process_listens(std::uint32_t pid, const SocketAddress& address) {
  if (!is_process_alive(pid)) return false;
  auto owner = listening_socket_owner(address);
  // Inode 0 means no process holds the listener, so there is nothing to look for among the pid's
  // descriptors.
  if (!owner || owner->inode == 0) return false;
  // Nothing comes back only when the pid's fd folder cannot be opened. A readable folder that
  // lacks the link gives false, and that is final.
  if (auto held = process_holds_socket(pid, owner->inode)) return *held;
  return owner->uid == geteuid();
}

}  // namespace tamsel::platform
