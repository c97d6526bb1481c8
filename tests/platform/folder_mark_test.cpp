#include "platform/folder_mark.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/forked.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::platform {
namespace {

namespace fs = std::filesystem;

// In a process of its own: a folder that is not the one expected is not
// marked, the first that is stays the process's only mark whatever it marks
// later, and a plain descriptor of a folder is no mark. (A process that
// marked a folder before it forked keeps that one.)
TEST(FolderMark, TheFirstFolderMarkedStaysTheProcesssOnlyMark) {
  test::ScratchHome scratch;
  const fs::path a = scratch.root() / "a", b = scratch.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  EXPECT_TRUE(test::run_in_children(1, [&](int) {
    const auto id_a = folder_id(a), id_b = folder_id(b);
    const Fd plain(::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto before = folder_marks(current_pid());
    if (!id_a || !id_b || *id_a == *id_b || !plain || !before || before->size() > 1) return false;
    if (before->empty() && (mark_folder(a, *id_b) || !mark_folder(a, *id_a))) return false;
    const FolderId first = before->empty() ? *id_a : before->front();
    return mark_folder(b, *id_b) && folder_marks(current_pid()) == std::vector<FolderId>{first};
  }));
  // A process started without a standard stream never takes its mark for it.
  EXPECT_TRUE(test::run_in_children(1, [&](int) {
    const auto id_a = folder_id(a);
    const auto before = folder_marks(current_pid());
    if (!id_a || !before || !before->empty()) return false;
    ::close(STDIN_FILENO);
    if (!mark_folder(a, *id_a)) return false;
    return ::fcntl(STDIN_FILENO, F_GETFD) < 0 &&
           folder_marks(current_pid()) == std::vector<FolderId>{*id_a};
  }));
  EXPECT_EQ(folder_id(scratch.root() / "none"), std::nullopt);
}

}  // namespace
}  // namespace tamsel::platform
