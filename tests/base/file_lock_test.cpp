#include "base/file_lock.hpp"

#include <gtest/gtest.h>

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

// A lock file that is a link is refused, not followed to where it points.
TEST_F(FileLockTest, ALockFileThatIsALinkIsRefused) {
  const fs::path elsewhere = scratch.root() / "elsewhere";
  fs::create_symlink(elsewhere, scratch.root() / "perch" / ".take.lock");
  EXPECT_FALSE(FileLock::try_acquire(target(), milliseconds(0)));
  EXPECT_FALSE(FileLock::acquire(target()));
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace tamsel
