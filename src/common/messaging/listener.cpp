#include "common/messaging/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/time.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/registry.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/record_lock.hpp"
#include "common/perch/types.hpp"
#include "platform/peer_user.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

// What the registration says of every listener of this version: it asks a
// sender that answers before it takes the message.
constexpr bool kAsks = true;

void note(const std::string& line) { std::fprintf(stderr, "[tamsel] %s\n", line.c_str()); }

// Asks the sender of a frame whether it still waits: true once it has said
// so, and from then on it waits for this listener's close or reset. A
// sender that has given up never says so (it resets, or stays silent until
// it does), and spools the message itself.
bool sender_still_waits(const platform::Socket& connection) {
  const auto deadline = Clock::now() + kFrameReadTimeout;
  if (!platform::send_all(connection, std::string_view(&kQuestion, 1), deadline)) return false;
  auto word = platform::receive_byte(connection, kFrameReadTimeout);
  return word && *word == kWord;
}

// The frame of an accepted connection, or nothing when its peer is not to
// be heard, its frame is refused or its sender has given up on it; such a
// connection is reset.
std::optional<Incoming> read_from(platform::Socket connection) {
  // Reset whenever it is not closed on purpose: a message read here and not
  // yet dealt with when this process dies goes back to its sender.
  connection.reset_unless_closed();
  if (!platform::peer_is_same_user(connection)) {
    note("refused a connection whose sender is not this user's, or has gone");
    return std::nullopt;
  }
  auto frame = read_frame(connection, Clock::now() + kFrameReadTimeout);
  if (!frame) {
    note(fmt::format("dropped a message: {}", frame.error().message));
    return std::nullopt;
  }
  // A sender that does not answer (one of an older version) is heard as
  // every listener has heard it.
  if (frame->answers && !sender_still_waits(connection)) return std::nullopt;
  return Incoming(std::move(frame->payload), std::move(connection));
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

Result<Listener> Listener::bind(const AgentId& id, std::chrono::milliseconds step) {
  auto info = info_file(id);
  if (!info) return std::unexpected(info.error());
  return bind_at(id, step, ListenerPlaces{tamselery_dir(), *info});
}

Result<Listener> Listener::bind_at(const AgentId& id, std::chrono::milliseconds step,
                                   ListenerPlaces places) {
  auto socket = platform::listen_loopback();
  if (!socket) return fail("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return fail("Failed to get local address: " + address.error().message);
  Registration row{std::move(*address), platform::current_pid(), format_timestamp(), kAsks};
  if (auto r = put_registration(id, row, places.perch_root); !r) {
    return fail(registry_failure(places.perch_root, r.error()));
  }
  return Listener(id, std::move(places), static_cast<std::uint32_t>(step.count()),
                  std::move(*socket), std::move(row));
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
  refuse_queued();
}

// Nothing queued is read: its sender spools the message, and no sender
// waits meanwhile for a write of this release, on however slow a disk, to
// give up on a message that the release would keep too.
void Listener::refuse_queued() {
  while (auto connection = platform::accept_connection(socket_, kFrameReadTimeout)) {
    connection->abort();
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
    if (*row == registered_) return {};
    // A row of this process at this address that says anything else is this
    // listener's own, changed; a row of another listener that listens where
    // it says stays.
    const bool own = row->pid == self && row->address == registered_.address;
    auto address = platform::parse_socket_address(row->address);
    if (!own && address && platform::registered_process_listens(row->pid, *address)) return {};
  }
  if (auto r = put_registration(id_, registered_, places_.perch_root); !r) {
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
