#include "common/perch/ancestry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/perch/spawn.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

TEST(RecordedIds, ReadOnlyWholeNonNegativeIntegersThatFit) {
  test::ScratchHome scratch;
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {R"({"pid":12345})", 12345},
      {" \n{\"pid\": 0}\t", 0},
      {R"({"pid":4294967295})", 4294967295u},
      {R"({"pid":4294967296})", std::nullopt},  // past 32 bits: no pid, not a cut-down one
      {R"({"pid":"BUSY"})", std::nullopt},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":12.5})", std::nullopt},
      {R"({"pid":12.0})", std::nullopt},
      {R"({"pid":1e3})", std::nullopt},
      {R"({"pid":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([{"pid":1}])", std::nullopt},
      {R"({"pid":1} x)", std::nullopt},
      {"{not json", std::nullopt},
      {"{\"pid\":1,\"s\":\"\xff\"}", std::nullopt},
  };
  auto perch = scratch.root() / "perch";
  fs::create_directories(perch);
  for (const auto& c : cases) {
    std::ofstream(perch / "info.json", std::ios::trunc) << c.text;
    EXPECT_EQ(get_pid_from_info(perch), c.pid) << c.text;
  }
  EXPECT_EQ(get_pid_from_info(scratch.root() / "missing"), std::nullopt);
}

TEST(RecordedIds, ParentPidNeedsNoValidPerchRecord) {
  test::ScratchHome scratch;
  std::ofstream(scratch.root() / "info.json") << R"({"parent_pid":4242,"pid":"BUSY"})";
  EXPECT_EQ(get_parent_pid_from_info(scratch.root()), 4242u);
  EXPECT_EQ(get_pid_from_info(scratch.root()), std::nullopt);
}

// A perch whose record names `pid` as its listener and `claude` as its
// Claude Code process.
fs::path perch_naming(const fs::path& dir, const std::string& pid, std::uint32_t claude) {
  fs::create_directories(dir);
  std::ofstream(dir / "info.json", std::ios::trunc)
      << R"({"pid":)" << pid << R"(,"parent_pid":)" << claude << "}";
  return dir;
}

TEST(RecordedProcesses, OnlyTheProcessTheRecordMeansIsTrustedOrEnded) {
  using namespace std::chrono_literals;
  test::ScratchHome scratch;
  auto listener = test::StandIn::listener({"me", "me-spine"});
  auto claude = test::StandIn::claude();
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  const fs::path root = scratch.root();

  const fs::path mine = perch_naming(root / "me", listener.pid("me"), claude.number());
  EXPECT_TRUE(listener_alive(mine));
  EXPECT_TRUE(claude_alive(mine));
  EXPECT_TRUE(perch_served(mine));
  EXPECT_TRUE(
      listener_alive(perch_naming(root / "me-spine", listener.pid("me-spine"), claude.number())))
      << "a spine's perch takes a listener too";

  // Its ids taken by a process of another program, or the listener's by one
  // started with other words: none is the one recorded.
  for (const auto& [name, pid] :
       {std::pair{"me", std::to_string(unrelated.pid())}, std::pair{"you", listener.pid("me")}}) {
    const fs::path other = perch_naming(root / "other" / name, pid, listener.number("me"));
    EXPECT_FALSE(listener_alive(other)) << name;
    EXPECT_FALSE(claude_alive(other)) << name << ": this program is no Claude Code";
  }
  EXPECT_FALSE(claude_alive(perch_naming(root / "sleep", "0", static_cast<std::uint32_t>(unrelated.pid()))));
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(unrelated.pid())))
      << "the sleep was left alone";
  EXPECT_TRUE(listener_alive(mine));

  // The clock stepped forward after the record was written: by the clock as
  // it now is, both started minutes after it. Still the ones recorded.
  test::set_age(mine / "info.json", 10min);
  EXPECT_TRUE(listener_alive(mine));
  EXPECT_TRUE(claude_alive(mine));

  // Both started two days after a record: other processes.
  test::set_age(mine / "info.json", 48h);
  EXPECT_FALSE(listener_alive(mine));
  EXPECT_FALSE(claude_alive(mine));
  EXPECT_FALSE(perch_served(mine));
}

TEST(Liveness, SelfLivesAndNoIdsDoNot) {
  EXPECT_TRUE(is_process_alive(platform::current_pid()));
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(4294967295u));
}

// Under a real process chain: this test program, started by a shell that a
// `claude` script started, finds the script's process.
TEST(ParentPid, FindsAFakeClaudeAncestor) {
  if (std::getenv("TAMSEL_PARENT_PROBE")) {
    auto found = get_parent_pid();
    std::printf("ancestor=%u\n", found ? *found : 0u);
    return;
  }
  test::ScratchHome scratch;
  auto claude = scratch.root() / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  fs::create_symlink(fs::path(TAMSEL_FIXTURES) / "claude-ancestor", claude);
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  ChildOptions options;
  options.set_env = {{"TAMSEL_PARENT_PROBE", "1"}};
  auto run = run_program(claude.string(),
                         {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?", self->string(),
                          "--gtest_filter=ParentPid.FindsAFakeClaudeAncestor"},
                         options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
  std::string claude_pid = run->out.substr(0, run->out.find('\n'));
  EXPECT_NE(run->out.find("ancestor=" + claude_pid + "\n"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace tamsel
