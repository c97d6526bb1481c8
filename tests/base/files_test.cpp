#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/file_facts.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::content;
using test::mode_of;

class FilesTest : public ::testing::Test {
 protected:
  test::ScratchHome scratch;
  fs::path dir = scratch.root() / "d";
  mode_t saved_umask = ::umask(0);  // the most open a umask can be
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { ::umask(saved_umask); }

  fs::path victim() {
    const fs::path path = scratch.root() / "victim";
    std::ofstream(path) << "precious";
    return path;
  }
};

TEST_F(FilesTest, WhatIsCreatedIsPrivateWhateverTheUmask) {
  ASSERT_FALSE(create_folders(dir / "a" / "b"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_FALSE(create_folders(dir / "a" / "b")) << "an existing folder is success";

  ASSERT_TRUE(write_file(dir / "w", "text"));
  ASSERT_TRUE(touch(dir / "t"));
  ASSERT_TRUE(create_exclusive(dir / "x"));
  ASSERT_TRUE(open_no_follow(dir / "o", O_WRONLY | O_CREAT));
  for (const char* name : {"w", "t", "x", "o"}) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  EXPECT_EQ(create_exclusive(dir / "x").error(), std::errc::file_exists);

  // A rewrite keeps the mode an existing file has.
  ::chmod((dir / "w").c_str(), 0644);
  ASSERT_TRUE(write_file(dir / "w", "new"));
  EXPECT_EQ(mode_of(dir / "w"), 0644u);
  EXPECT_EQ(content(dir / "w"), "new");
}

TEST_F(FilesTest, NothingIsWrittenOrReadThroughALink) {
  const fs::path target = victim();
  fs::create_symlink(target, dir / "link");
  EXPECT_FALSE(write_file(dir / "link", "overwritten"));
  EXPECT_FALSE(touch(dir / "link"));
  EXPECT_FALSE(open_no_follow(dir / "link", O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_FALSE(read_regular_file(dir / "link"));
  EXPECT_EQ(content(target), "precious");

  EXPECT_TRUE(exists_no_follow(dir / "link"));
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(exists_no_follow(dir / "dangling"));
  EXPECT_FALSE(exists_no_follow(dir / "nothing"));
}

// Below a base, a link in place of any folder, whatever it leads to, is
// refused and named, and nothing is made through it or beneath it; the base
// itself (reached here through a link) is the caller's and followed.
TEST_F(FilesTest, FoldersBelowABaseAreNeverEnteredThroughALink) {
  const fs::path base = scratch.root() / "base";
  fs::create_directory_symlink(dir, base);
  const fs::path elsewhere = scratch.root() / "elsewhere";
  const fs::path leaf = "a/b/c";
  for (const char* planted : {"a", "a/b", "a/b/c"}) {
    for (const fs::path& target : {elsewhere, scratch.root() / "gone"}) {
      SCOPED_TRACE(std::string(planted) + " -> " + target.native());
      fs::remove_all(dir / "a");
      fs::remove_all(elsewhere);
      fs::create_directories(elsewhere);
      fs::create_directories((dir / planted).parent_path());
      fs::create_symlink(target, dir / planted);
      fs::path link;
      EXPECT_EQ(no_link_below(base, leaf, &link), std::errc::too_many_symbolic_link_levels);
      EXPECT_EQ(link, base / planted);
      link.clear();
      EXPECT_EQ(create_folders_below(base, leaf, &link), std::errc::too_many_symbolic_link_levels);
      EXPECT_EQ(link, base / planted);
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_FALSE(fs::exists(scratch.root() / "gone"));
    }
  }
  EXPECT_EQ(link_refusal(base / "a"),
            (base / "a").native() + " is a symbolic link, which is not followed");

  fs::remove_all(dir / "a");
  EXPECT_EQ(no_link_below(base, leaf), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "a")) << "a look makes nothing";
  ASSERT_FALSE(create_folders_below(base, leaf));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
  EXPECT_FALSE(no_link_below(base, leaf));
  EXPECT_FALSE(create_folders_below(base, leaf)) << "an existing folder is success";
  std::ofstream(dir / "a" / "b" / "file") << "";
  EXPECT_FALSE(no_link_below(base, "a/b/file")) << "whatever stands last";
  EXPECT_EQ(create_folders_below(base, "a/b/file"), std::errc::not_a_directory);
  EXPECT_EQ(no_link_below(base, "a/b/file/d"), std::errc::not_a_directory);
  EXPECT_EQ(create_folders_below(base, "a/../x"), std::errc::invalid_argument);
}

// A link where a folder is to be made, leading round in a loop or to
// nothing, gives the reason of its own, not that something is there.
TEST_F(FilesTest, AFolderThatALinkStandsInTheWayOfSaysWhy) {
  fs::create_symlink(dir / "loop", dir / "loop");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(create_folders(dir / "loop"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(create_folders(dir / "dangling"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(FilesTest, OnlyRegularFilesAreReadOrRewritten) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir / "fifo").error(), std::errc::invalid_argument);
  EXPECT_FALSE(write_file(dir / "fifo", "x")) << "never blocks on a FIFO, never writes into one";
  EXPECT_EQ(read_regular_file(dir).error(), std::errc::is_a_directory);
  ASSERT_TRUE(write_file(dir / "plain", "text"));
  EXPECT_EQ(read_regular_file(dir / "plain"), "text");
}

TEST_F(FilesTest, AFolderOpenToOthersIsClosedAndAForeignOneRefused) {
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(keep_folder_private(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(keep_folder_private(dir), std::errc::operation_not_permitted);
  EXPECT_EQ(mode_of(dir), 0755u) << "left as it is";
}

TEST_F(FilesTest, WriteAllWritesEverythingAndFlushesFileAndFolder) {
  const std::string big(1 << 20, 'z');
  auto fd = create_exclusive(dir / "big");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), big));
  EXPECT_TRUE(flush_file(fd->get()));
  EXPECT_TRUE(flush_folder(dir));
  EXPECT_EQ(content(dir / "big"), big);
  EXPECT_FALSE(flush_folder(dir / "missing"));
}

}  // namespace
}  // namespace tamsel
