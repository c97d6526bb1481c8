#pragma once
// The file inbox of a perch (<perch>/inbox/<nanos>-<pid>.msg, one message a
// file, drained in name order) and the perch's two marker files,
// .has-messages and .idle-ready, which carry state by their mere presence.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "common/messaging/frame.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

// Writes one inbox file (a frame's payload, compose_payload) under a
// temporary name and renames it into place, then sets .has-messages; the
// perch is held against its removal meanwhile (perch_hold.hpp).
void write_to_inbox_at(const std::filesystem::path& perch, std::string_view from,
                       std::string_view body);

// One message file, held under an exclusive lock from its reading until it
// is dropped, so that no other take hands it out meanwhile.
struct InboxFile {
  std::filesystem::path path;
  Message message;
  Fd held;
};

struct InboxTake {
  std::vector<InboxFile> files;      // in name order
  std::vector<std::string> skipped;  // names of entries that are no regular file
};

// The inbox's message files in name order, `limit` of them at most, and
// none after the one whose texts bring the take to `bytes`. Only regular
// files are read: a link, a FIFO or a folder is never opened through, only
// named. A file that is not UTF-8 stays, and so does one that another take
// holds. Nothing is deleted: a file goes once its message is delivered
// (settle_inbox_file).
InboxTake take_inbox_at(const std::filesystem::path& perch,
                        std::size_t limit = static_cast<std::size_t>(-1),
                        std::size_t bytes = static_cast<std::size_t>(-1));
// The one message file `name` (a plain file name ending in ".msg"), read and
// held the same way; nothing when it is not there to take, or is no regular
// file.
std::optional<InboxFile> take_inbox_file_at(const std::filesystem::path& perch,
                                            std::string_view name);
void settle_inbox_file(const InboxFile& file);

bool has_messages_at(const std::filesystem::path& perch);
// Creates the perch folder when missing, then the marker.
void set_has_messages_at(const std::filesystem::path& perch);
void clear_has_messages_at(const std::filesystem::path& perch);

bool is_idle_ready_at(const std::filesystem::path& perch);
// Creates no folder: on a missing perch nothing happens.
void set_idle_ready_at(const std::filesystem::path& perch);
void clear_idle_ready_at(const std::filesystem::path& perch);

// The same on the perch of an agent id (nested for psyche and worker ids);
// a perch that cannot be found does nothing.
void set_has_messages(const AgentId& id);
bool is_idle_ready(const AgentId& id);
void set_idle_ready(const AgentId& id);
void clear_idle_ready(const AgentId& id);

}  // namespace tamsel
