#include "common/messaging/hook_part.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // A file's name may hold any byte but "/" and NUL: blanks, line feeds,
  // the escape's own "%", bytes that are no UTF-8.
  for (const HookPart& part :
       {HookPart{{42, {}}, 9120, 20010, "s-1", false}, HookPart{{42, {}}, 9120, 20010, "s-1", true},
        HookPart{{0, "17-3.msg"}, 1, 1, "-"}, HookPart{{0, "1000 a.msg"}, 9000, 20010, "s-1"},
        HookPart{{0, "1000\nb\r%41 %.msg"}, 0, 5, "s-1", true},
        HookPart{{0, "\xC3\xA9\xFF\t.msg"}, 0, 5, "s-1"}}) {
    ASSERT_TRUE(keep_hook_part(perch(), part));
    EXPECT_EQ(read_hook_part(perch()), part) << part.message.file;
    EXPECT_EQ(test::read_file(file()).find('\n'), test::read_file(file()).size() - 1);
  }
  // As written before the turns: a part comes next.
  std::ofstream(file(), std::ios::trunc) << "file 17-3.msg 4 9 s-1\n";
  EXPECT_EQ(read_hook_part(perch()), (HookPart{{0, "17-3.msg"}, 4, 9, "s-1", false}));
  drop_hook_part(perch());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_hook_part(perch()), std::nullopt);
}

TEST_F(HookPartTest, ARecordThatDoesNotReadIsNone) {
  for (const char* text :
       {"", "row 42 9120 20010 s-1", "row 42 9120 20010 s-1 7\n", "row 42 9120 20010\n",
        "row -4 10 20 s-1\n", "row x 10 20 s-1\n", "row 42 -1 20 s-1\n", "page 42 10 20 s-1\n",
        "file  10 20 s-1\n", "row 42 30 20 s-1\n", "row 42 10 20 s/1\n", "row 42 10 20 \n",
        "row 42 10 20 s-1 soon\n", "row 42 10 20 s-1 part \n", "file a%4 10 20 s-1\n",
        "file a%zz.msg 10 20 s-1\n", "file %2 10 20 s-1\n"}) {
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
    drop_hook_part(perch());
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
// perch the record is left as it is.
TEST_F(HookPartTest, ARestartGoesBackToTheFirstPart) {
  EXPECT_TRUE(restart_hook_part(perch()));
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(keep_hook_part(perch(), HookPart{{42, {}}, 9120, 20010, "s-1", true}));
  EXPECT_TRUE(restart_hook_part(perch()));
  EXPECT_EQ(read_hook_part(perch()), (HookPart{{42, {}}, 0, 20010, "s-1", false}));
  ASSERT_TRUE(keep_hook_part(perch(), HookPart{{42, {}}, 9120, 20010, "s-1", true}));
  {
    auto claim = claim_perch(perch(), std::chrono::milliseconds(0));
    ASSERT_TRUE(claim && *claim);
    EXPECT_FALSE(restart_hook_part(perch()));
  }
  EXPECT_EQ(read_hook_part(perch()), (HookPart{{42, {}}, 9120, 20010, "s-1", true}));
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
