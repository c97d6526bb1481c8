#include "common/messaging/reexec.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

TEST(HandoffEnv, PresenceAndValue) {
  test::ScratchHome scratch;
  scratch.set_env("TAMSEL_HANDOFF_CHILD", std::nullopt);
  EXPECT_FALSE(is_handoff_child());
  scratch.set_env("TAMSEL_HANDOFF_CHILD", "");
  EXPECT_TRUE(is_handoff_child());

  scratch.set_env("TAMSEL_UNDER_WRAPPER", "0");
  EXPECT_FALSE(is_under_wrapper());
  scratch.set_env("TAMSEL_UNDER_WRAPPER", "1");
  EXPECT_TRUE(is_under_wrapper());
}

TEST(HandoffTarget, OnlyAnExecutableRegularFile) {
  test::ScratchHome scratch;
  auto file = [&](const char* name, mode_t mode) {
    auto path = scratch.root() / name;
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  };
  auto exe = file("tamsel", 0755);
  EXPECT_EQ(usable_handoff_target(exe), exe);
  EXPECT_EQ(usable_handoff_target(file("plain", 0644)), std::nullopt);
  EXPECT_EQ(usable_handoff_target(scratch.root() / "missing"), std::nullopt);
  EXPECT_EQ(usable_handoff_target(scratch.root()), std::nullopt);  // a directory
  EXPECT_EQ(usable_handoff_target(std::nullopt), std::nullopt);
}

TEST(LoopDeadline, TheSoonerOfBaseAndNextEpoch) {
  auto unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto now = std::chrono::steady_clock::now();

  EXPECT_EQ(compute_loop_deadline(now, now + 1s, std::nullopt), now + 1s);
  // An epoch two seconds ahead does not shorten a half-second wait.
  EXPECT_EQ(compute_loop_deadline(now, now + 500ms, unix_now() + 2), now + 500ms);
  // A due or passed epoch ends the wait now.
  EXPECT_EQ(compute_loop_deadline(now, now + 5s, unix_now()), now);
  EXPECT_EQ(compute_loop_deadline(now, now + 5s, unix_now() - 100), now);
  // An epoch between cuts the wait to whole seconds from now.
  auto cut = compute_loop_deadline(now, now + 60s, unix_now() + 3);
  EXPECT_GE(cut, now + 2s);
  EXPECT_LE(cut, now + 4s);
  // A far epoch cannot overflow the clock.
  EXPECT_EQ(compute_loop_deadline(now, now + 1s, INT64_MAX), now + 1s);
}

}  // namespace
}  // namespace tamsel
