#pragma once
// The test process standing in for the Claude Code process of one session:
// while a ClaudeSelf lives, the process is named `claude`, so that every
// command the test starts (hooks, listeners, slash-command work alike) finds
// it as its session's Claude Code process, the way the commands of one real
// session all find theirs. The old name comes back when it goes away.

#include <cstdint>

namespace tamsel::test {

class ClaudeSelf {
 public:
  ClaudeSelf();
  ~ClaudeSelf();
  ClaudeSelf(const ClaudeSelf&) = delete;
  ClaudeSelf& operator=(const ClaudeSelf&) = delete;

  // The process id the perch records name as their parent_pid.
  std::uint32_t pid() const;

 private:
  char saved_[17] = {};  // the kernel keeps 16 bytes of a name, its NUL included
};

}  // namespace tamsel::test
