/*
 * Turns a PerchListing into the printed text. Online and offline rows are merged back into walk
 * order and grouped under their Self by group_by_parent. Each group is printed with its children
 * indented, and nested rows without a listed Self come last with a marker. Tags and the live
 * filter parse each row's info dump again on every use, and fall back to classifying the id when
 * the dump does not parse. listing_notes builds the separate standard-error warning about orphaned
 * directories.
 */
#include "common/tracked/list_print.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "common/perch/id_validate.hpp"
#include "common/tracked/repo_name.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // Each char is cast to unsigned char first because toupper's behaviour is undefined for negative
  // values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<PerchState> recorded_state(const PerchRow& row) {
  auto info = InfoJson::deserialize(row.info_dump);
  if (!info) return std::nullopt;
  return info->state;
}

std::string tag(const PerchRow& row) {
  if (!row.online) return "OFFLINE";
  // A record that parses decides the tag; otherwise the tag is the id's kind.
  if (auto state = recorded_state(row)) return upper(perch_state_text(*state));
  std::string kind = upper(to_string(classify(row.id)));
  if (kind.ends_with('_')) kind.pop_back();  // "SELF_" -> "SELF"
  return kind;
}

void append_row(std::string& out, const PerchRow& row, std::string_view indent,
                std::string_view marker, bool verbose) {
  out += fmt::format("{}{}:{}{}{}", indent, tag(row), row.id, row.note, marker);
  if (!verbose) {
    out += '\n';
    return;
  }
  out += fmt::format(" pending={}\n", row.pending);
  std::string_view dump = row.info_dump;
  // Prints each line of the dump four blanks past `indent`. The last line has no newline, so find
  // returns npos, substr takes the rest, and the dump is emptied.
  while (!dump.empty()) {
    const std::size_t end = dump.find('\n');
    out += fmt::format("{}    {}\n", indent, dump.substr(0, end));
    dump = end == std::string_view::npos ? std::string_view() : dump.substr(end + 1);
  }
}

bool is_psyche_row(const PerchRow& row) {
  auto state = recorded_state(row);
  // The recorded state wins over the kind classified from the id.
  return state ? *state == PerchState::Psyche : classify(row.id) == PerchKind::Psyche;
}

bool is_live_group(const PerchGroup& group) {
  // A row without a readable record compares unequal to Live here.
  if (recorded_state(group.self_row) == PerchState::Live) return true;
  return std::any_of(group.children.begin(), group.children.end(), is_psyche_row);
}

// Online and offline rows back in one walk order: by name, flat first.
std::vector<PerchRow> merged_rows(const PerchListing& listing) {
  std::vector<PerchRow> rows = listing.online_rows;
  rows.insert(rows.end(), listing.offline_rows.begin(), listing.offline_rows.end());
  std::stable_sort(rows.begin(), rows.end(), [](const PerchRow& a, const PerchRow& b) {
    const std::string an = a.path.filename().native();
    const std::string bn = b.path.filename().native();
    if (an != bn) return an < bn;
    // For equal names the flat row sorts before the nested one. The stable sort keeps online rows
    // before offline rows with the same key.
    return !is_nested_perch(a.path) && is_nested_perch(b.path);
  });
  return rows;
}

}  // namespace

std::string format_listing(const PerchListing& listing, const ListPrint& print) {
  const GroupedPerches grouped = group_by_parent(merged_rows(listing));
  std::string out;
  for (const PerchGroup& group : grouped.groups) {
    // A group that is filtered out takes its children with it.
    if (print.live_only && !is_live_group(group)) continue;
    append_row(out, group.self_row, "", "", print.verbose);
    for (const PerchRow& child : group.children) {
      append_row(out, child, "  ", "", print.verbose);
    }
  }
  for (const PerchRow& orphan : grouped.orphans) {
    if (print.live_only && !is_psyche_row(orphan)) continue;
    append_row(out, orphan, "", kNoParentMarker, print.verbose);
  }
  return out;
}

std::string listing_notes(const PerchListing& listing) {
  const std::uint64_t orphans = listing.orphan_count;
  if (orphans == 0) return {};
  // kept is capped at orphans so that orphans - kept cannot wrap. For example, 3 orphans with 1
  // kept gives "removes 2, keeps 1".
  const std::uint64_t kept = std::min(listing.orphans_kept, orphans);
  std::string fate;
  if (kept == 0) {
    fate = orphans == 1 ? "removes it" : "removes them";
  } else if (kept == orphans) {
    fate = orphans == 1 ? "keeps it" : "keeps them";
  } else {
    fate = fmt::format("removes {}, keeps {}", orphans - kept, kept);
  }
  return fmt::format("WARNING: {} perch {} without a usable info.json (doctor --fix {})\n", orphans,
                     orphans == 1 ? "directory" : "directories", fate);
}

int print_perch_listing(bool all, bool offline, bool here, const ListPrint& print) {
  const std::vector<std::string> names = here ? derive_current_repo_names()
                                              : std::vector<std::string>{};
  const PerchListing listing = collect(list_mode_from_flags(all, offline), names);
  // The listing goes to standard output and the notes to standard error; the function always
  // returns 0.
  std::fputs(format_listing(listing, print).c_str(), stdout);
  std::fputs(listing_notes(listing).c_str(), stderr);
  return 0;
}

}  // namespace tamsel
