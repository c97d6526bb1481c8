#include "live/fork.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/tracked/agent_history.hpp"
#include "common/perch/atomic_write.hpp"
#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/id_validate.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "live/start.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSlice = "live_context.md";
constexpr std::string_view kTemplate = "memformat.xml";

bool has_line(std::string_view text, std::string_view line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (text.substr(0, end) == line) return true;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return false;
}

std::string id_reason(std::string_view id) {
  return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", id);
}


// Copies the bytes of a regular file (never a link's target) through an
// atomic write, creating the target's folder when missing.
Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  auto bytes = read_regular_file(from);
  if (!bytes) return fail(bytes.error().message());
  if (std::error_code ec = create_folders(to.parent_path())) return fail(ec.message());
  return atomic_write_string(to, *bytes);
}

// Whether anything stands at `path`, a link not followed; an error when that
// cannot be told.
std::expected<bool, std::string> stands(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
}

// `git --git-dir=<seed> <args...>`: the seed named as the repository, so
// that a damaged seed is an error and never a repository found above it.
std::expected<std::string, std::string> ask_seed(const fs::path& seed,
                                                 std::vector<std::string> args) {
  args.insert(args.begin(), "--git-dir=" + seed.string());
  auto answer = run_git(args, GitRun{.input = std::nullopt, .timeout = kGitSetupTimeout, .env = {}});
  if (!answer) return std::unexpected(display(answer.error()));
  return *answer;
}

// Whether the id has saved a live context already: in its worktree, or on
// its kept branch, which making the worktree present would bring back. Only
// a clear "there is none" is no: an error when the store cannot tell (a
// file that cannot be looked at, git missing or failing, a damaged seed).
std::expected<bool, std::string> has_saved_context(std::string_view id) {
  auto dir = agent_worktree_path(id);
  if (!dir) return std::unexpected(dir.error().message);
  auto in_worktree = stands(*dir / kSlice);
  if (!in_worktree || *in_worktree) return in_worktree;
  const fs::path seed = seed_path();
  auto store = stands(seed);
  if (!store || !*store) return store;  // no store, so no branch
  const std::string ref = "refs/heads/" + agent_branch(id);
  auto refs = ask_seed(seed, {"for-each-ref", "--format=%(refname)", ref});
  if (!refs) return std::unexpected(refs.error());
  if (!has_line(*refs, ref)) return false;
  auto entry = ask_seed(seed, {"ls-tree", "--name-only", ref, "--", std::string(kSlice)});
  if (!entry) return std::unexpected(entry.error());
  return !entry->empty();
}

// The refusal of the two ids themselves, which looks at nothing else.
std::optional<std::string> refused_ids(std::string_view src, std::string_view new_id) {
  if (!id_is_valid(src)) return fmt::format("INVALID_SRC:{} ({})", src, id_reason(src));
  if (!id_is_valid(new_id)) return fmt::format("INVALID_NEW_ID:{} ({})", new_id, id_reason(new_id));
  if (src == new_id) return fmt::format("INVALID_FORK:{} src and new_id must differ", src);
  return std::nullopt;
}

}  // namespace

Result<void> fork_files_only(std::string_view src, std::string_view new_id) {
  if (auto refused = refused_ids(src, new_id)) return fail(std::move(*refused));
  if (exists_no_follow(tamselery_dir() / std::string(new_id) / "info.json")) {
    return fail(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
  }
  auto saved = has_saved_context(new_id);
  if (!saved) {
    return fail(fmt::format(
        "COLLISION:{} may already have a saved live context: the tracked store cannot tell ({})",
        new_id, saved.error()));
  }
  if (*saved) {
    return fail(fmt::format("COLLISION:{} already has a saved live context (use a different new_id)",
                            new_id));
  }

  // The source's worktree is made present first: a kept branch whose folder
  // has gone comes back with its stored context. The new id's worktree is
  // made only once there is something to copy into it; neither failure
  // stops the copy, which needs no git.
  (void)ensure_agent_worktree(src);
  auto src_dir = agent_worktree_path(src);
  auto new_dir = agent_worktree_path(new_id);
  if (!src_dir || !new_dir) return std::unexpected(invalid_id(!src_dir ? src : new_id));
  const fs::path from = *src_dir / kSlice;
  const fs::path to = *new_dir / kSlice;
  if (!exists_no_follow(from)) {
    return fail(fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md \u2014 nothing to fork)",
                            src, src));
  }
  (void)ensure_agent_worktree(new_id);

  if (auto copied = copy_regular_file(from, to); !copied) {
    return fail(fmt::format("COPY_FAILED:{} -> {} ({})", from.string(), to.string(),
                            copied.error().message));
  }

  bool copied_template = false;
  if (const fs::path template_from = *src_dir / kTemplate; exists_no_follow(template_from)) {
    if (auto copied = copy_regular_file(template_from, *new_dir / kTemplate); !copied) {
      print_err(fmt::format("[fork] memformat copy failed (non-fatal): {}", copied.error().message));
    } else {
      copied_template = true;
    }
  }

  std::vector<std::string> files{std::string(kSlice)};
  if (copied_template) files.emplace_back(kTemplate);
  if (bump_tracked_agent_info_here(new_id, "commune")) files.emplace_back("info.json");
  const std::string subject = compose_commit_subject(
      "context-save", new_id, copied_template ? "memformat" : "live_context", "fork");
  if (auto committed = commit_agent_payload(new_id, files, subject); !committed) {
    print_err(fmt::format("[fork] tracked commit failed for {} (payload still on disk): {}",
                          new_id, committed.error().display()));
  }
  return {};
}

int run_live_fork(const cli::live::Fork& command) {
  if (auto beyond = period_beyond_bound(command.period)) return refuse(*beyond, 2);
  // A fork that could not start copies nothing: a copied context would make
  // the new id taken for the next try.
  if (auto refused = refused_ids(command.src, command.new_id)) return refuse(*refused);
  if (auto refusal = no_claude_refusal()) return refuse(*refusal);
  if (auto forked = fork_files_only(command.src, command.new_id); !forked) {
    return refuse(forked.error());
  }
  std::fputs(fmt::format("FORKED:{} -> {}\n", command.src, command.new_id).c_str(), stdout);
  std::fflush(stdout);
  return run_live_start(cli::live::Start{command.new_id, command.period, command.pulse_psyche});
}

}  // namespace tamsel
