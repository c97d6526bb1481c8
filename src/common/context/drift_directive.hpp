#pragma once
// Where a downloaded context stands against where the session stands now:
// the `<current .../>` line with its two commit counts, and the drift
// question put to the agent when it comes back to the same project after the
// project moved on (another branch, head commit or machine).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace tamsel {

// One HTML comment of 12 lines that asks the agent to put the drift question
// to the user through AskUserQuestion.
inline constexpr std::string_view kDriftDirective =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT "
    "be offered.\n"
    "-->\n";

// `<current{attrs} commits_since="N" commits_unpulled="M"/>` and a line feed.
std::string current_line(const Stamp& current, std::uint64_t commits_since,
                         std::uint64_t commits_unpulled);

// Appends the current line for the process's current folder: the commits
// since the stored head commit (0 without one, or when git cannot count
// them) and the upstream commits not pulled yet (0 when unknown). Gives the
// current stamp, which the drift step reuses.
Stamp append_current_block(std::string& out, const std::optional<Stamp>& stored);

// The same project (byte for byte), and its branch, head commit or machine
// differ; an absent field equals only an absent one. The head subject does
// not count.
bool project_moved_on(const std::optional<Stamp>& stored, const Stamp& current);

// Appends kDriftDirective when the project moved on and the Self has not
// switched the question off for the current project.
void append_drift_directive(std::string& out, std::string_view self_id,
                            const std::optional<Stamp>& stored, const Stamp& current);

}  // namespace tamsel
