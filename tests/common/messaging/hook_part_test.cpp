#include "common/messaging/hook_part.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class HookPartTest : public test::HomeTest {
 protected:
  fs::path perch() const { return scratch.root() / "perch"; }
  fs::path file() const { return perch() / kHookPartFile; }
  void SetUp() override { fs::create_directories(perch()); }
};

TEST_F(HookPartTest, WhatIsKeptReadsBackUntilItIsDropped) {
  EXPECT_EQ(read_hook_part(perch()), std::nullopt);
  HookPart known{{42, {}}, 9120, 20010, "s-1", true};
  known.digest = hook_part_digest("body");
  known.shown = 1;
  known.count = 3;
  HookPart asked = known;
  asked.asked = true;
  HookPart seen = known;
  seen.whole = true;
  seen.shown = 3;
  seen.digest = 0;
  // A file's name may hold any byte but "/" and NUL: blanks, line feeds,
  // the escape's own "%", bytes that are no UTF-8.
  for (const HookPart& part :
       {HookPart{{42, {}}, 9120, 20010, "s-1", false}, known, asked, seen,
        HookPart{{0, "17-3.msg"}, 1, 1, "-"}, HookPart{{0, "1000 a.msg"}, 9000, 20010, "s-1"},
        HookPart{{0, "1000\nb\r%41 %.msg"}, 0, 5, "s-1", true},
        HookPart{{0, "\xC3\xA9\xFF\t.msg"}, 0, 5, "s-1"}}) {
    ASSERT_TRUE(keep_hook_part(perch(), part));
    EXPECT_EQ(read_hook_part(perch()), part) << part.message.file;
    EXPECT_EQ(test::read_file(file()).find('\n'), test::read_file(file()).size() - 1);
  }
  // As written by earlier builds: before the turns a part comes next, and
  // before the digest the message is known by its key and length alone.
  // Words a later build may add are passed over.
  const struct {
    const char* text;
    HookPart part;
  } earlier[] = {{"file 17-3.msg 4 9 s-1\n", HookPart{{0, "17-3.msg"}, 4, 9, "s-1", false}},
                 {"row 5 4 9 s-1 others\n", HookPart{{5, {}}, 4, 9, "s-1", true}},
                 {"row 5 4 9 s-1 part later=1 asked\n", [] {
                    HookPart part{{5, {}}, 4, 9, "s-1", false};
                    part.asked = true;
                    return part;
                  }()}};
  for (const auto& e : earlier) {
    std::ofstream(file(), std::ios::trunc) << e.text;
    EXPECT_EQ(read_hook_part(perch()), e.part) << e.text;
  }
  std::ofstream(perch() / kHookPartRestartFile);
  // A temporary of a writer that died, which no later write of the record
  // would take once it is dropped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const fs::path left = perch() / (std::string(kHookPartFile) + ".tmp." + std::to_string(dead) + ".0");
  std::ofstream(left) << "x";
  ASSERT_TRUE(drop_hook_part(perch()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(perch() / kHookPartRestartFile)) << "a restart asked for goes with it";
  EXPECT_FALSE(fs::exists(left)) << "a dead writer's temporary goes with it";
  EXPECT_EQ(read_hook_part(perch()), std::nullopt);
}

TEST_F(HookPartTest, ARecordThatDoesNotReadIsNone) {
  for (const char* text :
       {"", "row 42 9120 20010 s-1", "row 42 9120 20010 s-1 7\n", "row 42 9120 20010\n",
        "row -4 10 20 s-1\n", "row x 10 20 s-1\n", "row 42 -1 20 s-1\n", "page 42 10 20 s-1\n",
        "file  10 20 s-1\n", "row 42 30 20 s-1\n", "row 42 10 20 s/1\n", "row 42 10 20 \n",
        "row 42 10 20 s-1 soon\n", "row 42 10 20 s-1 part \n", "file a%4 10 20 s-1\n",
        "file a%zz.msg 10 20 s-1\n", "file %2 10 20 s-1\n", "row 42 10 20 s-1 part digest=12\n",
        "row 42 10 20 s-1 part digest=zz00000000000000\n", "row 42 10 20 s-1 part parts=3/2\n",
        "row 42 10 20 s-1 part parts=1\n", "row 42 10 20 s-1 part parts=/3\n"}) {
    std::ofstream(file(), std::ios::trunc) << text;
    EXPECT_EQ(read_hook_part(perch()), std::nullopt) << text;
  }
}

// What stands in the record's place and is no file is never read through
// or waited on, and the next record takes its place.
TEST_F(HookPartTest, SomethingElseInItsPlaceIsNoRecordAndMakesWay) {
  const fs::path elsewhere = scratch.root() / "elsewhere";
  std::ofstream(elsewhere) << "row 42 9120 20010 s-1\n";
  const struct {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
  } cases[] = {
      {"a link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  const HookPart part{{7, {}}, 3, 10, "s-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(file(), elsewhere);
    EXPECT_EQ(read_hook_part(perch()), std::nullopt);
    ASSERT_TRUE(keep_hook_part(perch(), part));
    EXPECT_EQ(read_hook_part(perch()), part);
    ASSERT_TRUE(drop_hook_part(perch()));
  }
  EXPECT_EQ(test::read_file(elsewhere), "row 42 9120 20010 s-1\n");
  // The folder is kept aside for a person to look at.
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(perch())) {
    aside +=
        entry.path().filename().string().starts_with(".hook-part.aside-") && entry.is_directory();
  }
  EXPECT_EQ(aside, 1u);
}

// After a compaction the message starts again from its first part, its
// record kept: it is still the hooks'. While another consumer holds the
// perch the restart is asked for, and the next hook that reads the record
// makes it before anything else.
TEST_F(HookPartTest, ARestartGoesBackToTheFirstPart) {
  EXPECT_TRUE(request_hook_part_restart(perch()));
  EXPECT_FALSE(fs::exists(file()));
  HookPart going{{42, {}}, 9120, 20010, "s-1", true};
  going.digest = 7;
  going.shown = 1;
  going.count = 3;
  going.asked = true;
  HookPart afresh = going;
  afresh.sent = 0;
  afresh.shown = 0;
  afresh.others_next = false;
  afresh.asked = false;
  ASSERT_TRUE(keep_hook_part(perch(), going));
  EXPECT_TRUE(request_hook_part_restart(perch()));
  EXPECT_EQ(read_hook_part(perch()), afresh);
  EXPECT_FALSE(fs::exists(perch() / kHookPartRestartFile));

  ASSERT_TRUE(keep_hook_part(perch(), going));
  {
    auto claim = claim_perch(perch(), std::chrono::milliseconds(0));
    ASSERT_TRUE(claim && *claim);
    EXPECT_TRUE(request_hook_part_restart(perch()));
    EXPECT_EQ(read_hook_part(perch()), going) << "the holder's record is left to it";
  }
  EXPECT_EQ(take_hook_part(perch()), afresh);
  EXPECT_EQ(read_hook_part(perch()), afresh);
  EXPECT_FALSE(fs::exists(perch() / kHookPartRestartFile));
  EXPECT_EQ(take_hook_part(perch()), afresh) << "made once";
}

TEST(HookPartSession, OnlyAPlainSessionIdIsWrittenDown) {
  EXPECT_EQ(hook_part_session("3f2a-9.b_C"), "3f2a-9.b_C");
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("a\nb"),
                                std::string(129, 'a'), std::string("\xC3\xA9")}) {
    EXPECT_EQ(hook_part_session(bad), "-") << bad;
  }
}

}  // namespace
}  // namespace tamsel
