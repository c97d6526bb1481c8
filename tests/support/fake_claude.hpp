#pragma once
// The fake `claude` of tests/fixtures put first on PATH for one test, its
// scripted answers, and what each of its runs recorded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_home.hpp"

namespace tamsel::test {

class FakeClaude {
 public:
  // Puts the fake on PATH as `claude` (in <scratch>/bin), records into
  // <scratch>/fake, and notes the variables named in `env_names`.
  explicit FakeClaude(ScratchHome& scratch,
                      const std::string& env_names = "TAMSEL_SESSION_ID TAMSEL_SKIP_RESUME");

  const std::filesystem::path& dir() const { return dir_; }
  // The fixture itself, to be installed elsewhere under another name.
  static std::filesystem::path program();

  // Scripts `name` (stdout, early-stdout, stderr, exit, write-to,
  // write-text, hold, ignore-term) for run `run`, or for every run when it
  // is 0.
  void script(const std::string& name, const std::string& content, int run = 0) const;
  void unscript(const std::string& name, int run = 0) const;

  // How many runs have started.
  int runs() const;
  std::filesystem::path run_dir(int run) const;
  std::vector<std::string> args(int run) const;
  std::string input(int run) const;
  std::filesystem::path cwd(int run) const;
  std::string env(int run) const;
  // The process id of run `run` (0 before it has recorded it).
  std::uint32_t pid(int run) const;

 private:
  std::filesystem::path file(const std::string& name, int run) const;
  std::filesystem::path dir_;
};

}  // namespace tamsel::test
