/*
 * Installs the fake-claude fixture as `claude` in a bin folder put first on the scratch PATH, and
 * reads back what its runs left in the fake folder. A script is a file named after its key, plus a
 * .N suffix when it is for run N only. Run N's records are the args, stdin, cwd, env and pid files
 * of its run-N folder, which the readers here open.
 */
#include "support/fake_claude.hpp"

#include <cstdlib>
#include <fstream>

#include "support/git_repo.hpp"

namespace tamsel::test {

namespace fs = std::filesystem;

FakeClaude::FakeClaude(ScratchHome& scratch, const std::string& env_names)
    : dir_(scratch.root() / "fake") {
  const fs::path bin = scratch.root() / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir_);
  // create_symlink throws when bin/claude already exists, so a scratch home takes one FakeClaude.
  fs::create_symlink(program(), bin / "claude");
  const char* path = std::getenv("PATH");
  // When PATH is unset, /usr/bin:/bin follows the bin folder instead.
  scratch.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  scratch.set_env("FAKE_CLAUDE_DIR", dir_.string());
  scratch.set_env("FAKE_CLAUDE_ENV", env_names);
}

fs::path FakeClaude::program() { return fs::path(TAMSEL_FIXTURES) / "fake-claude"; }

fs::path FakeClaude::file(const std::string& name, int run) const {
  return dir_ / (run == 0 ? name : name + "." + std::to_string(run));
}

void FakeClaude::script(const std::string& name, const std::string& content, int run) const {
  write_file(file(name, run), content);
}

void FakeClaude::unscript(const std::string& name, int run) const { fs::remove(file(name, run)); }

int FakeClaude::runs() const {
  // Counts run folders from run-1 upward and stops at the first gap: with run-1, run-2 and run-4
  // present it gives 2.
  int n = 0;
  while (fs::exists(run_dir(n + 1))) ++n;
  return n;
}

fs::path FakeClaude::run_dir(int run) const { return dir_ / ("run-" + std::to_string(run)); }

std::vector<std::string> FakeClaude::args(int run) const {
  std::vector<std::string> out;
  std::ifstream in(run_dir(run) / "args");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FakeClaude::input(int run) const { return read_file(run_dir(run) / "stdin"); }

fs::path FakeClaude::cwd(int run) const {
  std::string text = read_file(run_dir(run) / "cwd");
  // Only one trailing newline is dropped.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string FakeClaude::env(int run) const { return read_file(run_dir(run) / "env"); }

std::uint32_t FakeClaude::pid(int run) const {
  const std::string text = read_file(run_dir(run) / "pid");
  // A pid file without its final newline counts as not fully written and gives 0, as does a
  // missing file, which reads as empty.
  return text.ends_with('\n') ? static_cast<std::uint32_t>(std::stoul(text)) : 0;
}

}  // namespace tamsel::test
