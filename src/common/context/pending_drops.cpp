/*
 * Finds the commune and signoff drop files a Self left in `<cwd>/.claude` and turns each readable
 * one into a "Pending" section dated by the file's modification time. Each section is appended
 * first to the agent's `live_context.md` in the tracked store, and only then to the caller's text.
 * A section whose append fails stays out of the caller's text, so the two never disagree. The drop
 * files are read only and never removed.
 */
#include "common/context/pending_drops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "platform/file_times.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

struct Kind {
  std::string_view name;
  std::string_view label;
};
// The array order is the order the sections are written: commune first, then signoff.
constexpr Kind kKinds[] = {{"commune", "Pending Commune"}, {"signoff", "Pending Signoff"}};

// The drop file's text, when it is a regular file itself (a link to one
// elsewhere is not a drop file) and reads whole as UTF-8.
std::optional<std::string> read_drop(const fs::path& path) {
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a link named like a drop file is skipped even
  // when it points at a regular file; a status error also counts as not regular.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::error_code append_to_file(const fs::path& path, std::string_view text) {
  // Opened for appending, and created when absent, so earlier content of the file is kept and the
  // section lands at its end.
  auto fd = open_no_follow(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fd.error();
  auto written = write_all(fd->get(), text);
  return written ? std::error_code() : written.error();
}

}  // namespace

std::string drop_written_at(const fs::path& path) {
  if (auto times = platform::file_times(path)) {
    using namespace std::chrono;
    // The time is cut to whole seconds before formatting, e.g. a modification 12.7 s past a second
    // is stamped at 12 s.
    return format_local_iso(
        floor<seconds>(times->modified.time_since_epoch()).count());
  }
  return now_local_iso();
}

bool append_pending_sections(std::string& out, const fs::path& cwd, std::string_view self_id) {
  auto worktree = ensure_agent_worktree(self_id);
  // Only a refused id stops here; any other worktree failure falls through, so the folder is still
  // made below and the file written unversioned.
  if (!worktree && worktree.error().kind == TrackedError::Kind::InvalidId) return false;
  auto agent_dir = agent_worktree_path(self_id);
  if (!agent_dir) return false;
  const fs::path live = *agent_dir / "live_context.md";

  bool appended = false;
  for (const Kind& kind : kKinds) {
    const fs::path drop = cwd / ".claude" / fmt::format("{}-{}.md", self_id, kind.name);
    std::optional<std::string> body = read_drop(drop);
    if (!body) continue;
    std::string section = fmt::format("\n## {} (written {})\n{}", kind.label, drop_written_at(drop), *body);
    // Ensures the section ends in a line feed, e.g. a body "done" becomes "done\n"; an empty body
    // gets one too.
    if (body->empty() || body->back() != '\n') section.push_back('\n');

    (void)create_folders(live.parent_path());
    if (std::error_code ec = append_to_file(live, section)) {
      std::fputs(fmt::format("\x1b[31m\u26a0 psyche-download: failed to append pending {} for {} to "
                             "{}: {} (drop file retained for retry)\x1b[0m\n",
                             kind.name, self_id, live.native(), ec.message())
                     .c_str(),
                 stderr);
      // The drop file is not touched on failure, so the next download retries the same section.
      continue;
    }
    // Keeps a section's "\n## ..." header off the end of an unfinished last line of `out`.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += section;
    appended = true;
  }
  return appended;
}

}  // namespace tamsel
