#include "common/messaging/deliver.hpp"

#include <fmt/format.h>

#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "platform/peer_user.hpp"
#include "platform/socket.hpp"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

// Writes the frame and waits for the listener's orderly close; a listener
// that asks is answered when its question comes in time, and then waited
// for without a bound, but for a stop of this process: that leaves it the
// hand-over's time once more, and then the message to us (a stopped
// sender may repeat a message, as a killed one may, and loses none).
bool hand_over(platform::Socket& connection, std::string_view from, std::string_view body,
               bool asks) {
  const auto deadline = Clock::now() + kHandOverTimeout;
  if (!write_frame(connection, from, body, deadline, asks)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!asks) {
    if (platform::wait_for_peer_close(connection, left) == platform::PeerEnd::Closed) return true;
  } else if (auto heard = platform::receive_byte(connection, left); heard) {
    if (*heard == kQuestion &&
        platform::send_all(connection, std::string_view(&kWord, 1), deadline)) {
      return platform::await_peer_close(connection, kHandOverTimeout) ==
             platform::PeerEnd::Closed;
    }
  } else if (heard.error() == platform::PeerEnd::Closed) {
    return true;
  }
  // A listener that asks gets no answer now, and leaves the message to us
  // (or has it still, when a stop ended our wait after the answer: it may
  // then come twice). One that does not ask refuses it once it finds us
  // gone, unless it has
  // read it already: only such a listener (of an older version) may yet
  // write out a message that we spool.
  connection.abort();
  return false;
}

bool deliver_direct(const AgentId& target, std::string_view from, std::string_view body,
                    const std::filesystem::path& perch_root) {
  auto row = lookup_agent(target, perch_root);
  if (!row) return false;
  auto address = platform::parse_socket_address(row->address);
  if (!address || !platform::is_loopback(*address)) return false;
  // The listener refuses a larger frame; the spool takes any size.
  if (compose_payload(from, body).size() > kMaxFramePayload) return false;
  // Dialled only while the registered process is the one listening there:
  // the port of a listener that was killed may belong to anyone since.
  if (!platform::registered_process_listens(row->pid, *address)) {
    (void)unregister_stale(target, *row, perch_root);
    return false;
  }

  platform::ignore_sigpipe();
  auto connection = platform::connect_to(*address, kConnectTimeout);
  if (!connection) return false;
  return hand_over(*connection, from, body, row->asks);
}

}  // namespace

Result<DeliveryRoute> deliver_message_at(const AgentId& target, std::string_view from,
                                         std::string_view body,
                                         const std::filesystem::path& perch_root,
                                         const std::filesystem::path& perch) {
  if (deliver_direct(target, from, body, perch_root)) return DeliveryRoute::Direct;
  if (auto r = spool_message_at(perch, from, body); !r) return fail(r.error().message);
  return DeliveryRoute::Spooled;
}

Result<DeliveryRoute> deliver_message(const AgentId& target, std::string_view from,
                                      std::string_view body) {
  const auto perch_root = tamselery_dir();
  auto perch = resolve_perch_root(target);
  if (!perch) return std::unexpected(perch.error());
  return deliver_message_at(target, from, body, perch_root, *perch);
}

void deliver_body(const AgentId& target, std::string_view from, std::string_view body) {
  (void)deliver_message(target, from, body);
}

void deliver_body_anonymous(const AgentId& target, std::string_view body) {
  (void)deliver_message(target, "", body);
}

}  // namespace tamsel
