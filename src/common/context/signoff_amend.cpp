/*
 * Adds a post-signoff note to the Self's stored `live_context.md`. It resolves the folder, falling
 * back from the tracked worktree to a plain folder, and requires the file to exist already. It
 * rewrites the file with the note appended as a dated, stamped section, moves the commune cursor
 * to now, then bumps and commits the tracked record. Everything up to the write can fail the call.
 * Tracked-store trouble after that only prints a warning, at most once per process, through the
 * shared `g_tracked_warned` flag.
 */
#include "common/context/signoff_amend.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/perch/agent_id.hpp"
#include "common/tracked/agent_history.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/context/context_download.hpp"
#include "base/files.hpp"
#include "common/tracked/stamp.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Shared by every call in the process; `exchange` lets exactly one caller, on any thread, print
// the warning.
std::atomic<bool> g_tracked_warned{false};

void warn_tracked_once(std::string_view self_id, const TrackedError& error) {
  if (g_tracked_warned.exchange(true)) return;
  std::fputs(fmt::format("WARNING: tracked commit failed for {}: {} (payload still on disk; "
                         "further failures silenced)\n",
                         self_id, error.display())
                 .c_str(),
             stderr);
}

// The agent's worktree or, when the store cannot give one, the plain folder
// at its place, so the amendment is kept unversioned.
Result<fs::path> amendment_dir(std::string_view self_id) {
  auto worktree = ensure_agent_worktree(self_id);
  if (worktree) return *worktree;
  // A refused id is a hard failure; any other worktree error falls back to the plain folder below.
  if (worktree.error().kind == TrackedError::Kind::InvalidId) {
    return std::unexpected(invalid_id(self_id));
  }
  auto dir = agent_worktree_path(self_id);
  if (!dir) return std::unexpected(invalid_id(self_id));
  if (auto ec = create_folders(*dir)) return fail("failed to create worktree dir: " + ec.message());
  // Warns only after the folder exists, so a folder that cannot be made fails the call without
  // using up the one warning.
  warn_tracked_once(self_id, worktree.error());
  return *dir;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AmendSignoffOutcome& outcome) {
  return out << "AmendSignoffOutcome { amended: " << (outcome.amended ? "true" : "false")
             << " }";
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id,
                                                 std::string_view message) {
  const std::string_view note = utf8::trim(message);
  if (note.empty()) return fail("empty amendment body");
  auto dir = amendment_dir(self_id);
  if (!dir) return std::unexpected(dir.error());

  const fs::path live = *dir / "live_context.md";
  std::error_code ec;
  (void)fs::status(live, ec);
  // Any error from `status` is reported as "no stored context", and nothing is written.
  if (ec) {
    return fail(fmt::format("{}{} (nothing to amend \u2014 no stored context)", kNoContextPrefix,
                            self_id));
  }
  auto old = read_text_file(live);
  if (!old) return fail("failed to read context file: " + old.error().message());

  // The old text loses its trailing white space, then gets a blank line, the dated header, the
  // stamp's YAML front matter, the note and a line feed; e.g. "ctx\n\n" becomes "ctx\n\n##
  // Post-Signoff Amendment (<time>)\n<front matter>note\n".
  std::string amended = fmt::format("{}\n\n## Post-Signoff Amendment ({})\n{}{}\n",
                                    utf8::trim_end(*old), now_local_iso(),
                                    yaml_frontmatter(stamp()), note);
  if (auto written = write_text_in_place(live, amended); !written) {
    return fail("failed to write amended context: " + written.error().message);
  }

  const std::int64_t now = now_epoch();
  // A clock reading before the epoch is stored as 0.
  write_last_commune_epoch(self_id, now < 0 ? 0 : now);

  std::vector<std::string> files{"live_context.md"};
  // `info.json` joins the commit only when the bump reports a change.
  if (bump_tracked_agent_info_here(self_id, "signoff")) {
    files.emplace_back("info.json");
  }
  auto committed = commit_agent_payload(
      self_id, files, compose_commit_subject("amend-signoff", self_id, "live_context", note));
  // A failed commit leaves the amendment on disk and the result a success.
  if (!committed) warn_tracked_once(self_id, committed.error());
  return AmendSignoffOutcome{true};
}

}  // namespace tamsel
