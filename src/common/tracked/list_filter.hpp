#pragma once
// The perch listing behind `list` and `live list`: every perch directory of
// the home store judged online, stale, offline or without a usable record,
// filtered by list mode and project, and the rows arranged under the Self
// they belong to.
//
// Collecting reads, with one change on disk: a perch whose `ready` marker
// claims it online while its processes are gone (or its recorded ids name
// other processes by now) loses that marker. It never removes a directory,
// not even one it counts as an orphan. Links in the perch tree (a perch, or
// a `nested` folder) are passed over, so nothing is written outside it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tamsel {

enum class ListMode { Default, All, Offline };

// All with `all`, Offline with `offline`, Default otherwise (the command line
// never sets both).
ListMode list_mode_from_flags(bool all, bool offline);

inline constexpr std::string_view kStaleNote = " (stale->offline)";

struct PerchRow {
  std::string id;         // the directory's name, invalid UTF-8 replaced
  std::string info_dump;  // info.json as text, trimmed; empty when unreadable
  std::string note;       // kStaleNote for a demoted perch, else empty
  std::filesystem::path path;
  std::uint64_t pending = 0;  // waiting spool messages; 0 when unreadable
  bool online = false;
};

struct PerchListing {
  std::vector<PerchRow> online_rows;   // empty unless the mode shows online perches
  std::vector<PerchRow> offline_rows;  // stale and offline perches, likewise
  std::uint64_t online_count = 0;      // every online perch, before mode and filter
  std::uint64_t orphan_count = 0;      // directories without a record past both gates
  std::uint64_t orphans_kept = 0;      // of those, the ones doctor --fix does not remove
};

// Walks <tamselery>/* and <tamselery>/*/nested/* in byte order of the names
// (a flat directory before a nested one of the same name). `here` names the
// projects to keep (empty: every perch): a perch is kept when its flat
// record's project history names one of them, a nested perch also when its
// Self's record does. The filter and the mode decide only which rows are
// built; counts and the stale demotion ignore them.
PerchListing collect(ListMode mode, const std::vector<std::string>& here = {});

// The perch lies in a folder named "nested".
bool is_nested_perch(const std::filesystem::path& path);

struct PerchGroup {
  PerchRow self_row;
  std::vector<PerchRow> children;  // nested rows under self_row's directory, in input order
};

struct GroupedPerches {
  std::vector<PerchGroup> groups;  // one per top-level row, in input order
  std::vector<PerchRow> orphans;   // nested rows whose parent row is not in the input
};

// Every row ends up exactly once: heading a group, as a child of the group
// whose id is the name two levels above its path (the later of two equal
// ids), or among the orphans.
GroupedPerches group_by_parent(std::vector<PerchRow> rows);

}  // namespace tamsel
