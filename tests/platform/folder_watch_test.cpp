/*
 * Tests FolderWatch. Folders are given numbers in the order they are added, and take() gathers the
 * changes seen so far. A change is a write-open closed, a new file or a rename; plain reads are
 * not changes. The watch's descriptor is readable only while changes are waiting, and removing a
 * watched folder sets lost.
 */
#include "platform/folder_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace tamsel::platform {
namespace {

namespace fs = std::filesystem;

using Seen = std::vector<std::pair<std::size_t, std::string>>;

// One action can produce several changes for the same entry in a row, so consecutive repeats of a
// (folder, name) pair are collapsed into one.
Seen seen(const FolderWatch::News& news) {
  Seen out;
  for (const auto& change : news.changes) {
    if (out.empty() || out.back() != std::pair(change.folder, change.name)) {
      out.emplace_back(change.folder, change.name);
    }
  }
  return out;
}

// A zero-timeout poll: true only when changes are already waiting on the watch's descriptor.
bool readable(const FolderWatch& watch) {
  pollfd p{watch.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(FolderWatch, TellsWhatHappensToTheEntriesOfItsFolders) {
  test::ScratchHome scratch;
  const fs::path a = scratch.root() / "a";
  const fs::path b = scratch.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "old") << "x";

  auto watch = FolderWatch::open();
  ASSERT_TRUE(watch);
  // Numbers start at 0 and follow the order of adding; adding a folder again keeps its number, and
  // a missing folder is refused.
  EXPECT_EQ(watch->add(a), 0u);
  EXPECT_EQ(watch->add(b), 1u);
  EXPECT_EQ(watch->add(a), 0u) << "the same folder keeps its number";
  EXPECT_FALSE(watch->add(scratch.root() / "missing"));
  EXPECT_FALSE(readable(*watch));
  EXPECT_TRUE(seen(watch->take()).empty());

  // A file opened for writing and closed unchanged is news too: a marker
  // that is there already is set that way.
  ::close(::open((a / "old").c_str(), O_WRONLY));
  std::ofstream(b / "new") << "y";
  EXPECT_TRUE(readable(*watch));
  EXPECT_EQ(seen(watch->take()), (Seen{{0, "old"}, {1, "new"}}));
  // take() drained everything, so the descriptor is no longer readable.
  EXPECT_FALSE(readable(*watch));

  // Reading is no news.
  std::ifstream(a / "old").get();
  EXPECT_TRUE(seen(watch->take()).empty());

  fs::rename(a / "old", b / "moved");
  // Only the arrival in b is reported; the rename out of a gives no change in the result.
  EXPECT_EQ(seen(watch->take()), (Seen{{1, "moved"}}));

  fs::remove_all(b);
  FolderWatch::News gone = watch->take();
  EXPECT_TRUE(gone.lost) << "a folder that went takes its watch with it";
}

}  // namespace
}  // namespace tamsel::platform
