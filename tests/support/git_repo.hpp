#pragma once
// Real git repositories for tests: running git in a folder with a fixed
// identity, making repositories and commits. A failing git command fails the
// test that ran it.

#include <filesystem>
#include <string>
#include <vector>

namespace tamsel::test {

// `git -C <dir> -c user.name=… -c user.email=… <args...>`; the trimmed
// standard output. A non-zero exit adds a test failure naming the command.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The same, but a non-zero exit is expected: gives the exit status.
int git_status(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A new repository at `path` (created) whose first branch is `branch`.
void init_repo(const std::filesystem::path& path, const std::string& branch = "main");

// A new bare repository at `path`.
void init_bare(const std::filesystem::path& path);

// Writes `content` to `<repo>/<name>`, stages and commits it; gives the
// new commit's id.
std::string commit_file(const std::filesystem::path& repo, const std::string& name,
                        const std::string& content, const std::string& subject);

// The agent worktree `wt` (made, on branch `branch`) with live_context.md
// "one\n", pushed to the bare repository `remote` (made) as its origin; then
// a clone in `other` pushes "two\n" on top, so `wt` is one commit behind.
void make_worktree_behind_remote(const std::filesystem::path& wt, const std::string& branch,
                                 const std::filesystem::path& remote,
                                 const std::filesystem::path& other);

// Writes a file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// A whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tamsel::test
