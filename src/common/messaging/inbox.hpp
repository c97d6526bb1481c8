#pragma once
// The file inbox of a perch (<perch>/inbox/<nanos>-<pid>.msg, one message a
// file, drained in name order) and the perch's two marker files,
// .has-messages and .idle-ready, which carry state by their mere presence.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Writes one inbox file ("__REPLY_TO__:<from>\n<body>\n", or "<body>\n"
// without a sender) under a temporary name and renames it into place, then
// sets .has-messages.
void write_to_inbox_at(const std::filesystem::path& perch, std::string_view from,
                       std::string_view body);
// Returns the message files' texts in name order and deletes them; a file
// that does not read as UTF-8 stays where it is.
std::vector<std::string> drain_inbox_at(const std::filesystem::path& perch);

bool has_messages_at(const std::filesystem::path& perch);
// Creates the perch folder when missing, then the marker.
void set_has_messages_at(const std::filesystem::path& perch);
void clear_has_messages_at(const std::filesystem::path& perch);

bool is_idle_ready_at(const std::filesystem::path& perch);
// Creates no folder: on a missing perch nothing happens.
void set_idle_ready_at(const std::filesystem::path& perch);
void clear_idle_ready_at(const std::filesystem::path& perch);

// The same on the perch of an agent id (nested for psyche and worker ids);
// an id that cannot name a perch does nothing.
void set_has_messages(std::string_view id);
bool is_idle_ready(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);

}  // namespace tamsel
