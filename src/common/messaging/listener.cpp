#include "common/messaging/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "common/perch/types.hpp"
#include "platform/peer_user.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

void note(const std::string& line) { std::fprintf(stderr, "[tamsel] %s\n", line.c_str()); }

// The frame of an accepted connection, or nothing when its peer is not to
// be heard or its frame is refused; such a connection is reset.
std::optional<std::string> read_from(platform::Socket& connection) {
  if (!platform::peer_is_same_user(connection)) {
    note("refused a connection whose sender is not this user's, or has gone");
    connection.abort();
    return std::nullopt;
  }
  auto payload = read_frame(connection, Clock::now() + kFrameReadTimeout);
  if (!payload) {
    note(fmt::format("dropped a message: {}", payload.error().message));
    connection.abort();
    return std::nullopt;
  }
  return std::move(*payload);
}

}  // namespace

Result<Listener> Listener::bind(std::string_view id, std::chrono::milliseconds step,
                                ParentHint hint) {
  auto info = info_file(id);
  if (!info) return std::unexpected(info.error());
  auto perch = resolve_perch_root(id, hint);
  if (!perch) return std::unexpected(perch.error());
  return bind_at(id, step, ListenerPlaces{tamselery_dir(), *info, *perch});
}

Result<Listener> Listener::bind_at(std::string_view id, std::chrono::milliseconds step,
                                   ListenerPlaces places) {
  auto socket = platform::listen_loopback();
  if (!socket) return fail("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return fail("Failed to get local address: " + address.error().message);
  if (auto r = register_agent(id, *address, places.perch_root); !r) {
    return fail("Failed to register address: " + r.error().message);
  }
  return Listener(std::string(id), std::move(places), static_cast<std::uint32_t>(step.count()),
                  std::move(*socket), std::move(*address));
}

Listener::~Listener() {
  if (!socket_.valid() || disarmed_) return;
  (void)unregister_agent(id_, platform::current_pid(), places_.perch_root);
  if (!places_.info_path.empty()) {
    if (auto info = read_info_json(places_.info_path)) {
      info->pid = PidValue::text("BUSY");
      (void)write_info_json(places_.info_path, *info);
    }
  }
  spool_queued();
}

void Listener::spool_queued() {
  while (auto connection = platform::accept_connection(socket_, kFrameReadTimeout)) {
    auto payload = read_from(*connection);
    if (!payload) continue;
    Message message = parse_payload(*payload);
    if (spool_message_at(places_.perch, message.from, message.body)) {
      connection->close();
    } else {
      connection->abort();  // the sender spools it itself
    }
  }
}

std::optional<std::string> Listener::blocking_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::int64_t remaining = std::clamp<std::int64_t>(left.count(), 0, 2147483647);
  // A step above 2^31 - 1 ms reads as negative, as a signed 32-bit wait would.
  const std::int64_t step = static_cast<std::int32_t>(step_ms_);
  const std::int64_t wait = std::max<std::int64_t>(0, std::min(step, remaining));
  if (!platform::wait_readable(socket_, std::chrono::milliseconds(wait))) return std::nullopt;
  auto connection = platform::accept_connection(socket_, kFrameReadTimeout);
  if (!connection) return std::nullopt;
  auto payload = read_from(*connection);
  if (payload) connection->close();
  return payload;
}

}  // namespace tamsel
