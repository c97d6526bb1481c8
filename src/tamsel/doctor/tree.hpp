#pragma once
// How the doctor walks the home store and repairs it: the perch directory
// list, the owner whose wrapper keeps a perch alive, the test that a repair
// reaches its target without passing a link, the cyan line that announces a
// repair, and the move that puts an unreadable database aside
// (sqlite::is_unreadable_database says which).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel {

// Every directory directly under the perch root, each followed at once by
// the directories directly under its `nested` folder; in listing order.
// Nothing when the perch root cannot be listed. A link that stands in place
// of a perch or of a `nested` folder is never entered: it is left out, and
// named in `links` when that is given.
std::optional<std::vector<std::filesystem::path>> perch_directories(
    std::vector<std::filesystem::path>* links = nullptr);

// The directories of `dir` in listing order, links to them left out (and
// named in `links` when given, as is `dir` itself when it is a link, which
// is not listed); nothing when it cannot be listed. Entries that cannot be
// read are passed over.
std::optional<std::vector<std::filesystem::path>> subdirectories(
    const std::filesystem::path& dir, std::vector<std::filesystem::path>* links = nullptr);

// The last component as text, invalid UTF-8 replaced.
std::string display_name(const std::filesystem::path& path);

// The Self id whose psyche wrapper keeps the perch directory alive: the name
// without "-psyche", else the owning Self's name for a nested perch, else
// the name itself.
std::string owner_self_id(const std::filesystem::path& dir);

// True when `target` lies under `root` and every folder between them (the
// target's parent included, the target itself not) is a real directory, not
// a link: a removal of `target` then touches only what lies under `root`.
bool reached_without_links(const std::filesystem::path& root, const std::filesystem::path& target);

// Writes ESC[36m "✖ " message ESC[0m and a line feed to standard error.
void announce_repair(std::string_view message);

// Renames `db` and its -wal and -shm companions to "<name>.corrupt-<epoch>"
// (with "-<n>" added while that name is taken), so a fresh database can take
// its place and the old one stays for a person to look at. Links are moved,
// never followed. Gives the new name of `db`.
Result<std::string> move_database_aside(const std::filesystem::path& db);

}  // namespace tamsel
