#pragma once
// The repository stamp: where an agent was working when something happened
// (machine, project and, inside a repository with a commit, branch, head
// commit and its subject), its three renderings, and small repository
// queries beside it. None of these fails: absence stands for every failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tamsel {

struct Stamp {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;  // "HEAD" on a detached head
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;  // capped by cap_subject_72
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

std::ostream& operator<<(std::ostream& out, const Stamp& stamp);

enum class TrailerScope { Agent, Project };

// The stamp of the process's current folder ("." when it cannot be found).
Stamp stamp();

// The stamp of `dir`. Without a head commit (no repository, no commit yet,
// git missing or slower than 500 ms a query) only machine and project are
// set, and the first such stamp of the process warns once on stderr.
Stamp stamp_in_dir(const std::filesystem::path& dir);

// COMPUTERNAME when set and not empty, else the system's host name, else
// "unknown"; never empty.
std::string hostname();

// The first line of `text`, trimmed, cut to 72 Unicode scalars plus "…".
std::string cap_subject_72(std::string_view text);

// ` machine="…" project="…"` then branch, head_sha and head_subject when
// present, values escaped for an event-line attribute.
std::string event_attrs(const Stamp& stamp);

// "Machine: …", "Project: …" (scope Agent only), then Branch, Head-SHA and
// Head-Subject when present; one per line, no final line feed.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);

// The YAML header, both "---" fences included.
std::string yaml_frontmatter(const Stamp& stamp);

// The short name of the branch HEAD points at, or "" (detached, no
// repository, no such folder).
std::string head_branch_or_empty(const std::filesystem::path& dir);

// Commits reachable from HEAD but not from `sha`.
std::optional<std::uint64_t> commits_since(std::string_view sha);
std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& dir,
                                              std::string_view sha);

// Commits on the upstream branch that HEAD lacks.
std::optional<std::uint64_t> commits_unpulled();
std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& dir);

}  // namespace tamsel
