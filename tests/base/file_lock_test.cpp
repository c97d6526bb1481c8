#include "base/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FileLockTest : public test::HomeTest {
 protected:
  fs::path target() const { return scratch.root() / "perch" / ".take"; }
  void SetUp() override { fs::create_directories(target().parent_path()); }
};

// Each open of the lock file is a holder of its own, in one process as in
// two: a wait meets a holder that lets go, and gives up on one that does not.
TEST_F(FileLockTest, AWaitGetsTheLockOnceItsHolderLetsGoAndNotBefore) {
  auto held = FileLock::acquire(target());
  ASSERT_TRUE(held);
  auto refused = FileLock::try_acquire(target(), milliseconds(0));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  std::optional<FileLock> holder(std::move(*held));
  std::thread lets_go([&] {
    std::this_thread::sleep_for(milliseconds(20));
    holder.reset();
  });
  auto waited = FileLock::try_acquire(target(), milliseconds(60000));
  lets_go.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  auto after = FileLock::try_acquire(target(), milliseconds(0));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after) << "the waiter holds it now";
}

// A lock file that is no regular file is refused at once: a link is not
// followed to where it points, and a FIFO is neither waited on nor taken
// for a lock (a writer holds it open here, so that a lock that opens it
// the blocking way gets it and is seen taking it, rather than hanging the
// test).
TEST_F(FileLockTest, ALockFileThatIsNoRegularFileIsRefusedAtOnce) {
  const fs::path lock = scratch.root() / "perch" / ".take.lock";
  const fs::path elsewhere = scratch.root() / "elsewhere";
  const struct {
    const char* what;
    void (*plant)(const fs::path& lock, const fs::path& elsewhere);
  } cases[] = {
      {"a link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    c.plant(lock, elsewhere);
    const Fd writer(::open(lock.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_FALSE(FileLock::try_acquire(target(), milliseconds(0))) << c.what;
    EXPECT_FALSE(FileLock::acquire(target())) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere)) << c.what;
    fs::remove(lock);
  }
}

// A folder's own lock adds nothing to the folder, holds one holder at a
// time, and is never taken through a link.
TEST_F(FileLockTest, AFoldersLockIsTakenOnTheFolderItself) {
  const fs::path folder = target().parent_path();
  auto held = FileLock::try_acquire_folder(folder, milliseconds(0));
  ASSERT_TRUE(held);
  ASSERT_TRUE(*held);
  auto refused = FileLock::try_acquire_folder(folder, milliseconds(0));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(fs::is_empty(folder));
  held->reset();
  auto after = FileLock::try_acquire_folder(folder, milliseconds(0));
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);

  const fs::path link = scratch.root() / "link";
  fs::create_directory_symlink(folder, link);
  EXPECT_FALSE(FileLock::try_acquire_folder(link, milliseconds(0)));
  EXPECT_FALSE(FileLock::try_acquire_folder(scratch.root() / "missing", milliseconds(0)));
}

}  // namespace
}  // namespace tamsel
