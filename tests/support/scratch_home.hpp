#pragma once
// A scratch home for one test: a fresh temporary folder, and the environment
// pointed at it so that nothing a test does reaches the real home store,
// Claude Code's folder or the user's git configuration. The old environment
// comes back and the folder is removed when the scratch home goes away; a
// process the test started and left running (found by the mark its
// environment inherits) is ended first.

#include <filesystem>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel::test {

// The environment entry that marks the processes of one scratch home.
inline constexpr const char* kScratchMark = "TAMSEL_TEST_SCRATCH";

class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  // The temporary folder that holds everything below.
  const std::filesystem::path& root() const { return root_; }
  // VMR_HOME: not created, so tests can see what the program creates.
  std::filesystem::path vmr_home() const { return root_ / "vmr"; }
  // HOME (created).
  std::filesystem::path home() const { return root_ / "home"; }
  // CLAUDE_CONFIG_DIR (created).
  std::filesystem::path claude_dir() const { return root_ / "claude"; }

  // The processes started from this scratch home that still run, however
  // far they detached; a test waits on it for a detached child to be done.
  std::vector<std::uint32_t> processes_left() const;

  // Sets (or with nullopt unsets) a variable for the rest of the test.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A gtest fixture whose every test runs in its own scratch home.
class HomeTest : public ::testing::Test {
 protected:
  ScratchHome scratch;
};

}  // namespace tamsel::test
