/*
 * Runs git as a child process with a fixed author identity given by -c, so commits do not depend
 * on the user's configuration, and builds repositories with it. git() turns a non-zero exit into a
 * test failure and returns trimmed output; git_status() returns only the exit code. The setup
 * helpers chain git calls, and write_file and read_file move raw bytes.
 */
#include "support/git_repo.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/perch/spawn.hpp"

namespace tamsel::test {

namespace {

ChildResult run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "-C", dir.string(), "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = run_program("git", argv);
  if (!child) {
    ADD_FAILURE() << "git cannot start: " << child.error().message;
    // A git that cannot start adds a failure and gives a default-constructed result.
    return {};
  }
  return *child;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  // Each word gets a leading space, so the message reads "git init -q".
  for (const auto& a : args) out += " " + a;
  return out;
}

std::string trimmed(std::string text) {
  // Only trailing newlines, carriage returns and spaces go; leading whitespace stays.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  ChildResult r = run(dir, args);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "git" << joined(args) << " in " << dir << " exited " << r.exit_code << ": "
                  << r.err;
  }
  return trimmed(r.out);
}

int git_status(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run(dir, args).exit_code;
}

void init_repo(const std::filesystem::path& path, const std::string& branch) {
  std::filesystem::create_directories(path);
  // -b names the first branch, so the result does not depend on git's configured default branch.
  git(path, {"init", "-q", "-b", branch});
}

void init_bare(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  git(path, {"init", "-q", "--bare"});
}

std::string commit_file(const std::filesystem::path& repo, const std::string& name,
                        const std::string& content, const std::string& subject) {
  write_file(repo / name, content);
  git(repo, {"add", "--", name});
  git(repo, {"commit", "-q", "-m", subject});
  // HEAD's full commit id, without its trailing newline.
  return git(repo, {"rev-parse", "HEAD"});
}

void make_worktree_behind_remote(const std::filesystem::path& wt, const std::string& branch,
                                 const std::filesystem::path& remote,
                                 const std::filesystem::path& other) {
  init_bare(remote);
  init_repo(wt, branch);
  commit_file(wt, "live_context.md", "one\n", "first");
  git(wt, {"remote", "add", "origin", remote.string()});
  // This first push creates the branch in the bare remote.
  git(wt, {"push", "-q", "origin", branch});
  // The clone runs in the parent folder of `other`, which must already exist, and checks out
  // `branch` there.
  git(other.parent_path(), {"clone", "-q", "-b", branch, remote.string(), other.string()});
  commit_file(other, "live_context.md", "two\n", "second");
  git(other, {"push", "-q", "origin", branch});
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent path and is written in the current folder.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, just as an empty file does.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tamsel::test
