#pragma once
// Direct delivery: one message to the target's registered listener over
// loopback TCP, else into the target perch's spool. The sender waits, within
// a bound, for the listener to close the connection in order, which is how
// it knows the message was taken; a reset, a stall or any failure on the way
// sends the message to the spool instead. A listener registered as one that
// asks (frame.hpp) asks within that bound whether the sender still waits;
// once it has said so, the message is the listener's to take, and the sender
// waits for its close or reset however long the listener takes, so that it
// never spools a message the listener goes on to write. A registration is
// dialled only while its process is the one listening at its address; any
// other is stale, and removed on the way. Delivery to a listener writes
// nothing to disk.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

// How long a connection may take to be made.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// How long a made connection may take for the frame to be written and the
// listener to close it, or to ask.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

enum class DeliveryRoute { Direct, Spooled };

// Delivers `body` from `from` ("" for none) to `target`. Fails only when
// neither the listener nor the spool took the message.
Result<DeliveryRoute> deliver_message(const AgentId& target, std::string_view from,
                                      std::string_view body);
// The same with the perch root (registry) and the target's perch given.
Result<DeliveryRoute> deliver_message_at(const AgentId& target, std::string_view from,
                                         std::string_view body,
                                         const std::filesystem::path& perch_root,
                                         const std::filesystem::path& perch);

// Fire-and-forget forms for callers that cannot act on a failure.
void deliver_body(const AgentId& target, std::string_view from, std::string_view body);
void deliver_body_anonymous(const AgentId& target, std::string_view body);

}  // namespace tamsel
