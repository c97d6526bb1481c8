#pragma once
// A receiver's TCP listener: bound to 127.0.0.1 on a port the system picks
// and registered under the agent's id as one that asks. Each wait accepts
// at most one connection and reads one frame from it. Only a peer of this
// user that still holds its socket is heard, and a sender that answers
// (frame.hpp) only once it has said that it still waits: one that has given
// up spools the message itself. The connection stays open until the
// message has been dealt with: an orderly close then tells the sender it
// was taken, while anything else (a refusal, a failure, this process being
// killed) resets it, so that the sender spools the message itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/messaging/registry.hpp"
#include "common/perch/agent_id.hpp"
#include "platform/socket.hpp"

namespace tamsel {

// How long an accepted connection may take to deliver its frame, and then
// to answer the question.
inline constexpr std::chrono::milliseconds kFrameReadTimeout{2000};

// Where a listener leaves its traces.
struct ListenerPlaces {
  std::filesystem::path perch_root;  // holds the registry
  std::filesystem::path info_path;   // the record a release marks "BUSY" (empty: none)
};

// A frame read from a connection whose sender waits for what becomes of it.
class Incoming {
 public:
  Incoming(std::string payload, platform::Socket connection)
      : payload_(std::move(payload)), connection_(std::move(connection)) {}

  // Header and trailing line feed included.
  const std::string& payload() const { return payload_; }
  // Tells the sender the message was taken (written out, or stored).
  void acknowledge() { connection_.close(); }
  // Leaves the message to the sender; dropping an Incoming does the same.
  void refuse() { connection_.abort(); }

 private:
  std::string payload_;
  platform::Socket connection_;
};

class Listener {
 public:
  // Binds and registers under `id`: the registry of the perch root and the
  // flat record of the id.
  static Result<Listener> bind(const AgentId& id, std::chrono::milliseconds step);
  static Result<Listener> bind_at(const AgentId& id, std::chrono::milliseconds step,
                                  ListenerPlaces places);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Releases the listener. Unless disarmed: marks the record's pid "BUSY"
  // while the record still names this process, then removes the
  // registration while it is still this process's, and refuses the
  // connections already queued, unread, so that each sender spools its own
  // message.
  ~Listener();

  // Waits one step at most (or until `deadline`, when sooner) for a
  // connection, and gives its frame. Nothing when none came or its frame
  // was refused, or when `wake` (a descriptor, when not -1) turned readable
  // first.
  std::optional<Incoming> blocking_until(std::chrono::steady_clock::time_point deadline,
                                         int wake = -1);

  // Puts its own row back, whole and as it wrote it (its start too), when
  // the registration has gone, names a process that no longer listens there
  // (one killed while it stood in for this one), or differs from that row
  // in anything (another version that stood in wrote it back without what
  // this listener says of itself), and then names this process in the
  // record again, so that the record names the listener that runs. A
  // registration of another live listener at its own address is left alone.
  Result<void> keep_registered();

  // The release leaves the registration and the record as they are.
  void disarm() { disarmed_ = true; }

  const AgentId& id() const { return id_; }
  const std::string& address() const { return registered_.address; }

 private:
  Listener(AgentId id, ListenerPlaces places, std::uint32_t step_ms, platform::Socket socket,
           Registration registered)
      : id_(std::move(id)),
        places_(std::move(places)),
        step_ms_(step_ms),
        socket_(std::move(socket)),
        registered_(std::move(registered)) {}

  void refuse_queued();
  // The record's pid becomes this process's (the record read and written
  // whole; none written when it does not read).
  void name_in_record(std::uint32_t self) const;

  AgentId id_;
  ListenerPlaces places_;
  std::uint32_t step_ms_ = 500;
  platform::Socket socket_;
  Registration registered_;  // the row as this listener wrote it
  bool disarmed_ = false;
};

}  // namespace tamsel
