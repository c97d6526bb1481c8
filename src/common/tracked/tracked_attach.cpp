/*
 * Creates or re-attaches the git worktree of an agent or a project beside the seed repository.
 * attach_worktree checks the name and prunes dead registrations. When `.git` already exists it
 * sweeps a stale index lock and returns; otherwise it takes the store lock, checks again and calls
 * create_worktree. That tries a new branch from `main`, then after a prune re-attaches the kept
 * branch, and as a last resort salvages a folder that already holds files. with_origin adds the
 * sync remote only to a successful result.
 */
#include "common/tracked/tracked_attach.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "common/claude/claude_paths.hpp"
#include "base/files.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/sync.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_lock.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Lets agents and projects share every step below, differing only in folder name, branch naming
// and path lookup.
struct Scope {
  const char* folder;  // "agents" or "projects"
  std::string (*branch)(std::string_view);
  Result<fs::path> (*path)(std::string_view);
};

constexpr Scope kAgent{"agents", agent_branch, agent_worktree_path};
constexpr Scope kProject{"projects", project_branch, project_worktree_path};

// An empty lock left more than 60 whole seconds ago by a killed git.
constexpr std::int64_t kStaleLockSeconds = 61;

// Git's error text is lowered so that `says` can match it regardless of case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Drops the seed's registrations of worktrees whose folders are gone, so a stale entry does not
// block `worktree add`; the outcome is ignored.
void prune(const fs::path& seed) {
  (void)run_git_with_timeout({"-C", seed.string(), "worktree", "prune"}, std::nullopt,
                             kGitQueryTimeout);
}

// Git's administrative folder of a worktree: where its `.git` file points,
// else <seed>/worktrees/<folder name>.
fs::path admin_dir(const fs::path& seed, const fs::path& worktree) {
  const auto marker = read_file_bytes(worktree / ".git");
  if (marker && marker->starts_with("gitdir: ")) {
    // Eight is the length of "gitdir: "; the path ends at the first CR or LF. Example: "gitdir:
    // /r/.git/worktrees/x\n" gives "/r/.git/worktrees/x". A relative path is taken from the
    // worktree.
    fs::path dir = marker->substr(8, marker->find_first_of("\r\n") - 8);
    if (dir.is_relative()) dir = worktree / dir;
    return dir;
  }
  return seed / "worktrees" / worktree.filename();
}

void sweep_stale_index_lock(const fs::path& seed, const fs::path& worktree) {
  const fs::path lock = admin_dir(seed, worktree) / "index.lock";
  std::error_code ec;
  const auto status = fs::symlink_status(lock, ec);
  // symlink_status keeps a symlink named index.lock from counting as a regular file, so a symlink
  // is never removed.
  if (ec || !fs::is_regular_file(status)) return;
  const auto size = fs::file_size(lock, ec);
  if (ec || size != 0) return;
  const auto mtime = fs::last_write_time(lock, ec);
  if (ec) return;
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - mtime);
  // The age is cut to whole seconds, so 60.9 s reads as 60 and is kept; only 61 or more removes
  // the lock.
  if (age.count() < kStaleLockSeconds) return;
  // A failed removal only warns; the worktree is still returned.
  if (fs::remove(lock, ec); !ec) {
    std::fprintf(stderr, "tracked: removed stale index.lock at %s (>60s old, 0 bytes)\n",
                 to_forward_slash(lock).c_str());
  } else {
    std::fprintf(stderr, "WARNING: failed to remove stale index.lock at %s: %s (continuing)\n",
                 to_forward_slash(lock).c_str(), ec.message().c_str());
  }
}

// `rel` is resolved against the seed because of `-C`. A new branch starts at `main`; otherwise the
// existing branch is checked out.
GitResult worktree_add(const fs::path& seed, const std::string& rel, const std::string& branch,
                       bool new_branch) {
  std::vector<std::string> args = {"-C", seed.string(), "worktree", "add", rel};
  if (new_branch) {
    args.insert(args.end(), {"-b", branch, "main"});
  } else {
    args.push_back(branch);
  }
  return run_git_with_timeout(args, std::nullopt, kGitSetupTimeout);
}

// `what` must be lowercase, since only the error text is lowered; a success or a non-Nonzero
// failure never matches.
bool says(const GitResult& r, std::string_view what) {
  return !r && r.error().kind == GitError::Kind::Nonzero &&
         lower(r.error().detail).find(what) != std::string::npos;
}

// A folder with content stands where the worktree must go: move it aside,
// let git make the worktree, move the entries back in.
bool salvage_worktree(const fs::path& seed, const std::string& rel, const std::string& branch,
                      const fs::path& worktree) {
  const std::string name = worktree.filename().string();
  if (!worktree.has_parent_path() || name.empty() || !utf8::is_valid(name)) return false;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  // Example: a folder named `x` is moved to `x.salvage-` followed by the compact UTC second.
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  const fs::path aside = worktree.parent_path() / (name + ".salvage-" + stamp);
  std::error_code ec;
  fs::rename(worktree, aside, ec);
  if (ec) return false;

  // Mirrors create_worktree: a new branch first, then the existing branch when git says it already
  // exists.
  GitResult added = worktree_add(seed, rel, branch, true);
  if (says(added, "already exists")) added = worktree_add(seed, rel, branch, false);
  if (!added) {
    // The folder is put back so the caller sees it as before; the outcome of this rename is not
    // checked.
    fs::rename(aside, worktree, ec);
    return false;
  }

  fs::directory_iterator it(aside, ec);
  if (ec) return false;
  std::size_t restored = 0;
  for (const auto& entry : it) {
    const fs::path to = worktree / entry.path().filename();
    std::error_code move_ec;
    fs::rename(entry.path(), to, move_ec);
    // An entry that cannot be moved stays in the aside folder, which is then kept because it is
    // not empty.
    if (move_ec) {
      std::fprintf(stderr, "tracked: salvage failed to restore %s -> %s: %s (continuing)\n",
                   entry.path().c_str(), to.c_str(), move_ec.message().c_str());
    } else {
      ++restored;
    }
  }
  fs::remove(aside, ec);  // only when empty
  std::fprintf(stderr,
               "tracked: salvaged pre-populated %s (moved aside, materialized worktree, "
               "restored %zu entries)\n",
               worktree.c_str(), restored);
  return true;
}

// Timeouts get the caller's context text, git's own refusals carry its stderr, and other kinds go
// through the general mapping.
TrackedError add_failure(const GitError& error, const char* timeout_text) {
  if (error.kind == GitError::Kind::Timeout) return TrackedError::git_failed(timeout_text);
  if (error.kind == GitError::Kind::Nonzero) return TrackedError::worktree_failed(error.detail);
  return git_error_to_tracked(error);
}

// Steps that create or re-attach the worktree; run under the store lock.
Tracked<fs::path> create_worktree(const fs::path& seed, const Scope& scope, std::string_view name,
                                  const fs::path& worktree) {
  // The seed and the agents and projects folders are siblings, so the path climbs one level from
  // the seed.
  const std::string rel = fmt::format("../{}/{}", scope.folder, name);
  const std::string branch = scope.branch(name);

  GitResult first = worktree_add(seed, rel, branch, true);
  if (first) return worktree;
  // Any other failure is returned at once, with no prune and no retry.
  if (!says(first, "already exists") && !says(first, "already used by worktree")) {
    return std::unexpected(add_failure(first.error(), "worktree add timed out"));
  }

  prune(seed);
  GitResult again = worktree_add(seed, rel, branch, false);
  if (again) return worktree;
  // A salvage happens only when git reports the path as taken and a folder there has no `.git`
  // entry.
  if (says(again, "already exists") && exists_no_follow(worktree) &&
      !exists_no_follow(worktree / ".git") && salvage_worktree(seed, rel, branch, worktree)) {
    return worktree;
  }
  return std::unexpected(add_failure(again.error(), "worktree add (fallback) timed out"));
}

Tracked<fs::path> attach_worktree(const Scope& scope, std::string_view name) {
  if (!validate_id_chars(name)) return std::unexpected(TrackedError::invalid_id(name));
  const fs::path seed = seed_path();
  prune(seed);
  auto path = scope.path(name);
  if (!path) return std::unexpected(TrackedError::invalid_id(name));
  const fs::path& worktree = *path;

  // The fast path needs no store lock: an existing `.git` entry is taken as a finished worktree.
  if (exists_no_follow(worktree / ".git")) {
    sweep_stale_index_lock(seed, worktree);
    return worktree;
  }
  // Two processes can both miss the check above; the check is repeated once the lock is held.
  auto lock = lock_tracked_store();
  if (!lock) return std::unexpected(lock.error());
  // A process that got here first has made it meanwhile: that is success.
  if (exists_no_follow(worktree / ".git")) return worktree;
  return create_worktree(seed, scope, name, worktree);
}

Tracked<fs::path> with_origin(Tracked<fs::path> worktree) {
  // maybe_add_origin returns nothing, so the result here is the attach result unchanged.
  if (worktree) maybe_add_origin(*worktree);
  return worktree;
}

}  // namespace

TrackedPath attach_agent_worktree(std::string_view id) {
  return with_origin(attach_worktree(kAgent, id));
}

TrackedPath attach_project_worktree(std::string_view name) {
  return with_origin(attach_worktree(kProject, name));
}

}  // namespace tamsel
