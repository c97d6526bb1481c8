/*
 * Sets up and tears down one test's scratch home. The constructor makes a canonical temp folder,
 * marks the environment with it, points HOME and the config variables at it and clears variables
 * that could leak in. set_env keeps each variable's first prior value in saved_, and the
 * destructor restores those values after ending every process that still carries the mark.
 */
#include "support/scratch_home.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/proc_scan.hpp"

namespace tamsel::test {

namespace {

std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tamsel-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, in the string's own buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, as the program resolves its home root: a TMPDIR reached
  // through a link names the same folders the program names.
  return std::filesystem::canonical(pattern);
}

}  // namespace

ScratchHome::ScratchHome() : root_(make_temp_dir()) {
  // Every process the test starts inherits the mark, also the ones that
  // detach from it, so that whatever it left running is found at the end.
  set_env(kScratchMark, root_.string());
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(claude_dir());
  set_env("VMR_HOME", vmr_home().string());
  set_env("HOME", home().string());
  set_env("CLAUDE_CONFIG_DIR", claude_dir().string());
  set_env("COMPUTERNAME", "TESTBOX");
  set_env("TZ", "UTC");
  set_env("LC_ALL", "C");
  set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  set_env("GIT_CONFIG_NOSYSTEM", "1");
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "VMR_TRACE",
                           "VMR_WRAPPER_HANDOFF", "CLAUDE_ENV_FILE", "CLAUDE_PLUGIN_ROOT",
                           "TAMSEL", "LIVE", "TAMSEL_SESSION_ID", "TAMSEL_UNDER_WRAPPER",
                           "TAMSEL_ECHO_COMMUNE", "GIT_DIR", "GIT_WORK_TREE",
                           "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_TEAM_NAME", "TAMSEL_SKIP_RESUME",
                           "TAMSEL_HANDOFF_CHILD", "VMR_TRAMPOLINE_GUARD"}) {
    set_env(name, std::nullopt);
  }
  tzset();
}

ScratchHome::~ScratchHome() {
  // Left-over processes are ended before the folder is removed, so none of them is still writing
  // into it while remove_all runs.
  for (const std::string& left : end_processes_with_env(kScratchMark, root_.string())) {
    std::fprintf(stderr, "[scratch] ended a process the test left running: %s\n", left.c_str());
  }
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // tzset runs again so that a restored or removed TZ takes effect in this process.
  tzset();
  std::error_code ec;
  // The error-code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::uint32_t> ScratchHome::processes_left() const {
  return processes_with_env(kScratchMark, root_.string());
}

void ScratchHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first call for a name saves the old value, so a variable set twice is restored to
  // what it was before the scratch home, not to the value in between.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
  if (name == "TZ") tzset();
}

}  // namespace tamsel::test
