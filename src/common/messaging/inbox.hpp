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

#include "base/error.hpp"
#include "base/files.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/take_bytes.hpp"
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
  // The folder or a message file in it did not read this time: what it
  // holds waits for another look.
  bool left = false;
  // The inbox is a link, which is never followed (PERCH_REFUSED naming it):
  // nothing was taken.
  std::optional<std::string> refused;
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
// The same within `bytes` (take_bytes.hpp), which it spends, the file named
// `pass_over` left where it is unread.
InboxTake take_inbox_at(const std::filesystem::path& perch, std::size_t limit, TakeBytes& bytes,
                        std::string_view pass_over = {});
// The one message file `name` (a plain file name ending in ".msg"), read and
// held the same way; nothing when it is not there to take, or is no regular
// file. `gone`, when given, tells whether it will not be there to take
// later either (as against a file that did not read this time, or that
// another take holds).
std::optional<InboxFile> take_inbox_file_at(const std::filesystem::path& perch,
                                            std::string_view name, bool* gone = nullptr);
// Deleted once its message is delivered; a file that stays would come again.
Result<void> settle_inbox_file(const InboxFile& file);
// Some message file stands in the inbox (or the folder does not list).
bool inbox_holds_messages_at(const std::filesystem::path& perch);

bool has_messages_at(const std::filesystem::path& perch);
// Creates the perch folder when missing, then the marker.
void set_has_messages_at(const std::filesystem::path& perch);
void clear_has_messages_at(const std::filesystem::path& perch);

// The marker that a hook's take holds. Under its claim, before it takes,
// the hook moves .has-messages aside to .has-messages-taken, so that what
// lands meanwhile sets .has-messages afresh; the taken marker goes only
// once the hook has settled everything it took and nothing else waits, and
// goes back to .has-messages when something does. A hook that ends on the
// way (killed, or gone before its reply was read) leaves it standing, and
// the next hook takes it for the marker it was.
inline constexpr std::string_view kTakenMarker = ".has-messages-taken";
bool taken_marker_at(const std::filesystem::path& perch);
// True when a marker is held afterwards: the one moved aside now, or one
// that an earlier take left.
bool hold_has_messages_at(const std::filesystem::path& perch);
void remove_taken_marker_at(const std::filesystem::path& perch);
// `nothing_left`: the taken marker goes; else it is .has-messages again.
void release_has_messages_at(const std::filesystem::path& perch, bool nothing_left);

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
