#include "common/messaging/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/perch/record_lock.hpp"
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
std::optional<Incoming> read_from(platform::Socket connection) {
  // Reset whenever it is not closed on purpose: a message read here and not
  // yet dealt with when this process dies goes back to its sender.
  connection.reset_unless_closed();
  if (!platform::peer_is_same_user(connection)) {
    note("refused a connection whose sender is not this user's, or has gone");
    return std::nullopt;
  }
  auto payload = read_frame(connection, Clock::now() + kFrameReadTimeout);
  if (!payload) {
    note(fmt::format("dropped a message: {}", payload.error().message));
    return std::nullopt;
  }
  return Incoming(std::move(*payload), std::move(connection));
}

bool names_process(const PidValue& pid, std::uint32_t process) {
  const std::uint32_t* number = pid.as_number();
  return number != nullptr && *number == process;
}

// Names the file, so that whoever reads it knows what to repair.
std::string registry_failure(const std::filesystem::path& perch_root, const sqlite::DbError& error) {
  return "Failed to register address: " + sqlite::naming(perch_root / ".registry", error);
}

}  // namespace

Result<Listener> Listener::bind(const AgentId& id, std::chrono::milliseconds step,
                                ParentHint hint) {
  auto info = info_file(id);
  if (!info) return std::unexpected(info.error());
  auto perch = resolve_perch_root(id, hint);
  if (!perch) return std::unexpected(perch.error());
  return bind_at(id, step, ListenerPlaces{tamselery_dir(), *info, *perch});
}

Result<Listener> Listener::bind_at(const AgentId& id, std::chrono::milliseconds step,
                                   ListenerPlaces places) {
  auto socket = platform::listen_loopback();
  if (!socket) return fail("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return fail("Failed to get local address: " + address.error().message);
  if (auto r = register_agent(id, *address, places.perch_root); !r) {
    return fail(registry_failure(places.perch_root, r.error()));
  }
  return Listener(id, std::move(places), static_cast<std::uint32_t>(step.count()),
                  std::move(*socket), std::move(*address));
}

Listener::~Listener() {
  if (!socket_.valid() || disarmed_) return;
  const std::uint32_t self = platform::current_pid();
  // The record first, while the registration still keeps another listener
  // of the id from taking it back: one that does takes the record too, and
  // no "BUSY" written after that may hide it. A record that names another
  // process is that listener's: this one ended after it had been replaced,
  // and the other still listens.
  if (!places_.info_path.empty()) {
    change_recorded_pid(places_.info_path, [&](const PidValue& pid) -> std::optional<PidValue> {
      if (!names_process(pid, self)) return std::nullopt;
      return PidValue::text("BUSY");
    });
  }
  (void)unregister_agent(id_, self, places_.perch_root);
  spool_queued();
}

void Listener::spool_queued() {
  while (auto connection = platform::accept_connection(socket_, kFrameReadTimeout)) {
    auto incoming = read_from(std::move(*connection));
    if (!incoming) continue;
    Message message = parse_payload(incoming->payload());
    if (auto stored = spool_message_at(places_.perch, message.from, message.body)) {
      incoming->acknowledge();
    } else {
      note(fmt::format("left a message to its sender: {}", stored.error().message));
    }
  }
}

std::optional<Incoming> Listener::blocking_until(Clock::time_point deadline, int wake) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::int64_t remaining = std::clamp<std::int64_t>(left.count(), 0, 2147483647);
  // A step above 2^31 - 1 ms reads as negative, as a signed 32-bit wait would.
  const std::int64_t step = static_cast<std::int32_t>(step_ms_);
  const std::int64_t wait = std::max<std::int64_t>(0, std::min(step, remaining));
  if (!platform::wait_readable(socket_, std::chrono::milliseconds(wait), wake)) return std::nullopt;
  auto connection = platform::accept_connection(socket_, kFrameReadTimeout);
  if (!connection) return std::nullopt;
  return read_from(std::move(*connection));
}

Result<void> Listener::keep_registered() {
  const std::uint32_t self = platform::current_pid();
  if (auto row = lookup_agent(id_, places_.perch_root)) {
    if (row->pid == self && row->address == address_) return {};
    auto address = platform::parse_socket_address(row->address);
    if (address && platform::registered_process_listens(row->pid, *address)) {
      return {};
    }
  }
  if (auto r = register_agent(id_, address_, places_.perch_root); !r) {
    return fail(registry_failure(places_.perch_root, r.error()));
  }
  name_in_record(self);
  return {};
}

void Listener::name_in_record(std::uint32_t self) const {
  if (places_.info_path.empty()) return;
  change_recorded_pid(places_.info_path, [&](const PidValue& pid) -> std::optional<PidValue> {
    if (names_process(pid, self)) return std::nullopt;
    return PidValue::number(self);
  });
}

}  // namespace tamsel
