/*
 * Makes sure the bare seed repository exists with its bootstrap commit on main, creating it under
 * the store lock when needed. A seed counts as complete only when it has HEAD and a main
 * reference, so a creation that stopped before main was written is run again on the next call. A
 * call that finds the seed complete also prunes stale worktree entries and runs the legacy
 * migration, ignoring both results.
 */
#include "common/tracked/tracked_seed.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "common/tracked/git.hpp"
#include "common/perch/home.hpp"
#include "common/tracked/legacy_migration.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_lock.hpp"
#include "common/tracked/tracked_paths.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEpoch = "1970-01-01T00:00:00Z";

// A file-system error reads as absent, so the seed is treated as incomplete.
bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// `main` as a loose ref, or in packed-refs once git has packed it.
bool has_main(const fs::path& seed) {
  if (exists_no_error(seed / "refs" / "heads" / "main")) return true;
  const auto packed = read_file_bytes(seed / "packed-refs");
  // packed-refs holds lines like "<hash> refs/heads/main". The second test covers that line
  // standing last with no trailing newline. A missing or unreadable file counts as no main.
  return packed && (packed->find(" refs/heads/main\n") != std::string::npos ||
                    packed->ends_with(" refs/heads/main"));
}

bool seed_complete(const fs::path& seed) {
  return exists_no_error(seed / "HEAD") && has_main(seed);
}

Tracked<std::string> setup_step(const std::vector<std::string>& args,
                                const std::optional<std::string>& input = std::nullopt) {
  auto out = run_git_with_timeout(args, input, kGitSetupTimeout);
  if (!out) return std::unexpected(git_error_to_tracked(out.error()));
  return *out;
}

// The bootstrap commit: its identity and dates come through the environment.
Tracked<std::string> bootstrap_commit(const fs::path& seed, const std::string& tree) {
  GitRun run;
  run.timeout = kGitSetupTimeout;
  const std::string name(kBootstrapName);
  const std::string email(kBootstrapEmail);
  run.env = {{"GIT_AUTHOR_NAME", name},      {"GIT_AUTHOR_EMAIL", email},
             {"GIT_COMMITTER_NAME", name},   {"GIT_COMMITTER_EMAIL", email},
             {"GIT_COMMITTER_DATE", kEpoch}, {"GIT_AUTHOR_DATE", kEpoch}};
  // commit-tree makes a parentless commit object and prints its hash; the caller points main at
  // it.
  auto out = run_git({"-C", seed.string(), "commit-tree", tree, "-m", "init: tracked seed"}, run);
  if (out) return *out;
  switch (out.error().kind) {
    case GitError::Kind::Nonzero:
      return std::unexpected(TrackedError::git_failed(out.error().detail));
    case GitError::Kind::Timeout:
      return std::unexpected(TrackedError::git_failed("git timed out"));
    // Unlike git_error_to_tracked, a git that cannot start becomes an Io error carrying the
    // runner's display text, and no warning is printed.
    case GitError::Kind::SpawnFailed:
    case GitError::Kind::Io:
      return std::unexpected(TrackedError::io_error(display(out.error())));
  }
  return std::unexpected(TrackedError::io_error(display(out.error())));
}

Tracked<void> create_seed(const fs::path& seed) {
  if (auto ec = create_folders(seed)) return std::unexpected(TrackedError::io_error(ec));
  const std::string dir = seed.string();
  const std::vector<std::vector<std::string>> setup = {
      {"init", "--bare", "--", dir},
      {"-C", dir, "config", "gc.worktreePruneExpire", "never"},
      {"-C", dir, "config", "core.autocrlf", "false"},
      {"-C", dir, "config", "core.eol", "lf"},
  };
  for (const auto& args : setup) {
    if (auto r = setup_step(args); !r) return std::unexpected(r.error());
  }
  // An empty standard input hashes as the empty tree; that hash is handed to the bootstrap commit.
  auto tree = setup_step({"-C", dir, "hash-object", "-t", "tree", "--stdin"}, std::string());
  if (!tree) return std::unexpected(tree.error());
  auto commit = bootstrap_commit(seed, *tree);
  if (!commit) return std::unexpected(commit.error());
  // The main reference appears only once the commit exists. A seed left without it by an earlier
  // failure therefore fails seed_complete and goes through creation again.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-C", dir, "update-ref", "refs/heads/main", *commit},
           {"-C", dir, "symbolic-ref", "HEAD", "refs/heads/main"}}) {
    if (auto r = setup_step(args); !r) return std::unexpected(r.error());
  }
  return {};
}

Tracked<fs::path> warm(const fs::path& seed) {
  (void)run_git_with_timeout({"-C", seed.string(), "worktree", "prune"}, std::nullopt,
                             kGitQueryTimeout);
  (void)migrate_legacy(true);
  return seed;
}

}  // namespace

Tracked<fs::path> ensure_seed() {
  const fs::path seed = seed_path();
  if (seed_complete(seed)) return warm(seed);
  // Chooses the path taken after the lock. A seed created by this call gets migrate_legacy(false)
  // and no prune; one found complete after waiting is warmed like the fast path.
  bool made_here = false;
  {
    auto lock = lock_tracked_store();
    if (!lock) return std::unexpected(lock.error());
    // Another process may have made it while this one waited.
    if (!seed_complete(seed)) {
      if (auto made = create_seed(seed); !made) return std::unexpected(made.error());
      made_here = true;
    }
  }
  // The migration ensures worktrees, which may take the lock: it is free now.
  if (!made_here) return warm(seed);
  (void)migrate_legacy(false);
  return seed;
}

}  // namespace tamsel
