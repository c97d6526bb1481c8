/*
 * Stages named files and commits them in a worktree under a fixed identity, with trailers appended
 * to the subject. The payload wrappers first ensure the agent or project worktree and, only after
 * a successful commit, run sync_after_commit on its branch; the variant with a caller-chosen
 * timeout never syncs. cap_short_50 and compose_commit_subject build subject lines from a verb, an
 * id and a body.
 */
#include "common/tracked/tracked_commit.hpp"

#include "common/tracked/git.hpp"
#include "common/tracked/sync.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

constexpr std::size_t kShortChars = 50;

// Keeps only success or failure; git's output is dropped, and failures become tracked errors.
Tracked<void> step(const std::vector<std::string>& args, std::chrono::nanoseconds timeout) {
  auto out = run_git_with_timeout(args, std::nullopt, timeout);
  if (!out) return std::unexpected(git_error_to_tracked(out.error()));
  return {};
}

}  // namespace

Tracked<void> commit_in_worktree(const std::filesystem::path& worktree,
                                 const std::vector<std::string>& files, std::string_view subject,
                                 TrailerScope scope, std::chrono::nanoseconds timeout) {
  const std::string dir = worktree.string();
  for (const auto& file : files) {
    // Files are added one at a time and the first failure stops the loop, leaving earlier files
    // staged; `--` makes a name that begins with "-" read as a path.
    if (auto added = step({"-C", dir, "add", "--", file}, timeout); !added) return added;
  }
  std::string message(subject);
  // The blank line separates the subject from the trailer block.
  message += "\n\n";
  message += commit_trailers(stamp(), scope);
  // The identity is given per command with `-c`, so the commit works without a configured user in
  // the repository.
  return step({"-C", dir, "-c", "user.name=" + std::string(kBootstrapName), "-c",
               "user.email=" + std::string(kBootstrapEmail), "commit", "--allow-empty-message",
               "-m", message},
              timeout);
}

// Unlike commit_agent_payload, this does not pull or push after the commit.
Tracked<void> commit_agent_payload_with_timeout(std::string_view id,
                                                const std::vector<std::string>& files,
                                                std::string_view subject,
                                                std::chrono::nanoseconds timeout) {
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  return commit_in_worktree(*worktree, files, subject, TrailerScope::Agent, timeout);
}

Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   std::string_view subject) {
  auto worktree = ensure_agent_worktree(id);
  if (!worktree) return std::unexpected(worktree.error());
  auto done = commit_in_worktree(*worktree, files, subject, TrailerScope::Agent, kGitQueryTimeout);
  // The sync reports nothing back: `done` is returned whatever the pull or push did.
  if (done) sync_after_commit(agent_branch(id), *worktree);
  return done;
}

Tracked<void> commit_project_payload(std::string_view name, const std::vector<std::string>& files,
                                     std::string_view subject) {
  auto worktree = ensure_project_worktree(name);
  if (!worktree) return std::unexpected(worktree.error());
  auto done =
      commit_in_worktree(*worktree, files, subject, TrailerScope::Project, kGitQueryTimeout);
  if (done) sync_after_commit(project_branch(name), *worktree);
  return done;
}

std::string cap_short_50(std::string_view text) {
  // Only the first line counts; text with no newline is used whole.
  std::string_view line = text.substr(0, text.find('\n'));
  line = utf8::trim(line);
  std::size_t pos = 0;
  std::size_t chars = 0;
  // Counts UTF-8 code points, not bytes. Example: a 60-letter line keeps 50 letters plus an
  // ellipsis, while exactly 50 is returned unchanged because `pos` reaches the end.
  while (pos < line.size() && chars < kShortChars) {
    pos += utf8::decode_at(line, pos).length;
    ++chars;
  }
  if (pos >= line.size()) return std::string(line);
  return std::string(line.substr(0, pos)) + "\u2026";
}

std::string compose_commit_subject(std::string_view verb, std::string_view id,
                                   std::string_view what, std::string_view body) {
  std::string subject = std::string(verb) + ": " + std::string(id) + " " + std::string(what);
  const std::string short_body = cap_short_50(body);
  // Example: verb "note", id "a1", what "x" and body "hi" give "note: a1 x", then an em dash, then
  // "hi"; an empty or blank body adds nothing.
  if (!short_body.empty()) subject += " \u2014 " + short_body;
  return subject;
}

}  // namespace tamsel
