/*
 * Tests how the home root and its folders are found and made. vmr_home picks its root from
 * VMR_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME and then HOME, resolves links on the way, and
 * creates the root with private permissions. Each folder helper creates only its own folder and
 * refuses a symbolic link planted in its place. process_home tells which home a running process
 * uses from the root that process marks. The failures here end the process with exit code 1, and
 * the tests check the message each one gives. Each test uses the HomeTest fixture, whose scratch
 * member sets or clears environment variables between calls and provides a scratch root to build
 * under.
 */
#include "common/perch/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/background.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::HomeTest;

// One row of the fallback table. A nullopt variable is unset, while an empty string is set but
// empty; the rows show both are passed over.
struct RootCase {
  const char* name;
  std::optional<std::string> vmr_home, localappdata, userprofile, xdg_data_home, home;
  std::string expected;  // relative to the scratch root
};

TEST_F(HomeTest, RootFallsBackThroughTheVariablesInOrder) {
  const std::string r = scratch.root().string();
  // Its row expects VMR_HOME to be skipped exactly as an empty one is, falling through to
  // LOCALAPPDATA.
  const std::string bad_utf8 = "\xFF\xFE";
  // Trace of the "USERPROFILE" row: VMR_HOME is unset and LOCALAPPDATA is empty, so the root
  // becomes u/AppData/Local/vmr even though XDG_DATA_HOME and HOME are set. XDG_DATA_HOME gives
  // x/vmr only when both Windows variables are unusable, and HOME is used last.
  const RootCase cases[] = {
      {"VMR_HOME verbatim", r + "/v/deep", r + "/l", r + "/u", r + "/x", r + "/h", "v/deep"},
      {"empty VMR_HOME", "", r + "/l", r + "/u", r + "/x", r + "/h", "l/vmr"},
      {"non-UTF-8 VMR_HOME", bad_utf8, r + "/l", std::nullopt, std::nullopt, r + "/h", "l/vmr"},
      {"USERPROFILE", std::nullopt, "", r + "/u", r + "/x", r + "/h", "u/AppData/Local/vmr"},
      {"empty USERPROFILE", std::nullopt, std::nullopt, "", r + "/x", r + "/h", "x/vmr"},
      {"HOME last", std::nullopt, std::nullopt, std::nullopt, "", r + "/h", "h/.local/share/vmr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five variables are written on every row, so no value from the previous row leaks into
    // this one.
    scratch.set_env("VMR_HOME", c.vmr_home);
    scratch.set_env("LOCALAPPDATA", c.localappdata);
    scratch.set_env("USERPROFILE", c.userprofile);
    scratch.set_env("XDG_DATA_HOME", c.xdg_data_home);
    scratch.set_env("HOME", c.home);
    const fs::path root = vmr_home();
    EXPECT_EQ(root, scratch.root() / c.expected);
    struct stat st;
    // vmr_home must make the directory as well as name it.
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 0077 masks the group and other permission bits, and every one of them must be clear.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "a root the program creates is private";
  }
}

TEST_F(HomeTest, VmrHomeIsTakenVerbatimAndReadOnEveryCall) {
  // The value is given with a trailing slash. Comparing native() checks the exact text, so the
  // slash must be gone from the result.
  scratch.set_env("VMR_HOME", (scratch.root() / "r1/").string());
  EXPECT_EQ(vmr_home().native(), (scratch.root() / "r1").native());
  EXPECT_EQ(tamselery_dir().native(), (scratch.root() / "r1/tamselery").native());

  // Changing VMR_HOME between calls must change the answer, so the root is not remembered from the
  // first call.
  scratch.set_env("VMR_HOME", (scratch.root() / "r2").string());
  EXPECT_EQ(tamselery_dir(), scratch.root() / "r2" / "tamselery");
  // The helper creates its folder under the new root, which here did not exist before.
  EXPECT_TRUE(fs::is_directory(scratch.root() / "r2" / "tamselery"));
}

// The links above the root and in its place are the user's layout: the
// root comes back resolved, whichever variable names it, and what is made
// lies in the real folder. A link moved to another folder is followed there.
TEST_F(HomeTest, ARootReachedThroughALinkComesBackResolved) {
  const fs::path real = scratch.root() / "real";
  const fs::path link = scratch.root() / "link";
  // real/other exists so that the row going through other/.. has a real folder to step out of.
  fs::create_directories(real / "other");
  fs::create_directory_symlink(real, link);
  // Each row gives the variable to set, its value through the link, and the resolved root
  // expected. The other/../side row shows that ".." is applied after the link is followed. The
  // deep/vmr row needs resolution of a path whose tail does not exist yet.
  const struct {
    const char* variable;
    fs::path value;
    fs::path root;
  } cases[] = {
      {"VMR_HOME", link, real},
      {"VMR_HOME", link / "deep" / "vmr", real / "deep" / "vmr"},
      {"VMR_HOME", link / "other" / ".." / "side", real / "side"},
      {"XDG_DATA_HOME", link, real / "vmr"},
      {"HOME", link / "user", real / "user" / ".local" / "share" / "vmr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.native());
    // Only the row's own variable among these three is set; the other two are cleared.
    for (const char* name : {"VMR_HOME", "XDG_DATA_HOME", "HOME"}) {
      scratch.set_env(name, name == std::string_view(c.variable)
                                ? std::optional<std::string>(c.value.native())
                                : std::nullopt);
    }
    // On the first row for a missing tail, nothing has been created yet when vmr_home_path is
    // called.
    EXPECT_EQ(vmr_home_path(), c.root) << "resolved before it is made";
    EXPECT_EQ(vmr_home(), c.root);
    EXPECT_EQ(tamselery_dir(), c.root / "tamselery");
    EXPECT_TRUE(fs::is_directory(c.root / "tamselery"));
    // Creating the root must not change the path that vmr_home_path reports.
    EXPECT_EQ(vmr_home_path(), c.root);
  }

  const fs::path moved = scratch.root() / "moved";
  fs::create_directories(moved);
  scratch.set_env("VMR_HOME", link.native());
  EXPECT_EQ(vmr_home(), real);
  // Repointing the same link to another folder makes the next call follow it there, so resolution
  // happens on every call.
  fs::remove(link);
  fs::create_directory_symlink(moved, link);
  EXPECT_EQ(vmr_home(), moved);
}

// Pairs a folder helper with the path it must return, relative to the home root.
struct Folder {
  const char* name;
  std::function<fs::path()> helper;
  const char* relative;
};

// psyche_dir is the only entry whose relative path has two components, which the count check
// relies on.
const Folder kFolders[] = {
    {"tamselery", tamselery_dir, "tamselery"},
    {"psyche", psyche_dir, "psyches/tracked"},
    {"status", status_dir, "status"},
    {"bin", bin_dir, "bin"},
    {"pulse", pulse_dir, "pulses"},
};

// A process of ours tells the home it uses by the root it marks, not by its
// words: one that marks this home, through a link or not, uses this home;
// one that marks another uses that one; one that marks none, another
// program, and a process that is gone cannot be told.
TEST_F(HomeTest, AProcessUsesTheHomeItMarks) {
  const fs::path here = vmr_home();
  const fs::path elsewhere = scratch.root() / "elsewhere", link = scratch.root() / "link";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(here, link);
  // Starts the TAMSEL_STAND_IN program through /usr/bin/env with VMR_HOME set to root. When marks
  // is false, TAMSEL_STAND_IN_UNMARKED=1 is put first so env sets it as well. The helper waits for
  // the child's first line, so the cases are judged only after the child has reported.
  auto stand_in = [](const fs::path& root, bool marks) {
    std::vector<std::string> words{"VMR_HOME=" + root.string(), TAMSEL_STAND_IN, "poll", "me"};
    if (!marks) words.insert(words.begin(), "TAMSEL_STAND_IN_UNMARKED=1");
    auto process = std::make_unique<test::Background>(test::Background::Program{"/usr/bin/env"},
                                                      words);
    EXPECT_EQ(process->read_line(), marks ? "marked" : "unmarked");
    return process;
  };
  auto ours = stand_in(here, true), through_link = stand_in(link, true),
       theirs = stand_in(elsewhere, true), unmarked = stand_in(here, false);
  // A program that is not ours, kept alive long enough to be asked about.
  test::Background sleeper(test::Background::Program{"/bin/sleep"}, {"60"});
  const struct {
    const char* what;
    pid_t pid;
    ProcessHome home;
  } cases[] = {
      {"marks this home", ours->pid(), ProcessHome::This},
      {"marks it through a link", through_link->pid(), ProcessHome::This},
      {"marks another home", theirs->pid(), ProcessHome::Another},
      {"marks none", unmarked->pid(), ProcessHome::Untold},
      {"another program", sleeper.pid(), ProcessHome::Untold},
      {"gone", static_cast<pid_t>(test::dead_pid()), ProcessHome::Untold},
  };
  // process_home judges every pid against this folder.
  const auto home = this_home_folder();
  ASSERT_TRUE(home);
  for (const auto& c : cases) {
    // Each pid is passed as an unsigned 32-bit value. dead_pid supplies one with no running
    // process behind it.
    EXPECT_EQ(process_home(static_cast<std::uint32_t>(c.pid), *home), c.home) << c.what;
  }
}

TEST_F(HomeTest, EachFolderHelperCreatesOnlyItsOwnFolder) {
  const fs::path home = scratch.vmr_home();
  for (const auto& f : kFolders) {
    SCOPED_TRACE(f.name);
    // The home is wiped before each helper, so the count below sees only what that one helper
    // made.
    fs::remove_all(home);
    EXPECT_EQ(f.helper(), home / f.relative);
    EXPECT_TRUE(fs::is_directory(home / f.relative));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(home)) ++entries;
    // The recursive count excludes the home itself. That gives one entry per folder, and two for
    // psyches/tracked, where psyches and tracked are both made.
    EXPECT_EQ(entries, f.relative == std::string("psyches/tracked") ? 2 : 1);
  }
}

TEST_F(HomeTest, SomethingThatIsNoFolderIsLeftAlone) {
  fs::create_directories(scratch.vmr_home());
  // A regular file takes the place of the bin folder; bin_dir must still return the path and leave
  // the file as it is.
  std::ofstream(scratch.vmr_home() / "bin") << "plain";
  EXPECT_EQ(bin_dir(), scratch.vmr_home() / "bin");
  EXPECT_TRUE(fs::is_regular_file(scratch.vmr_home() / "bin"));
}

using HomeDeathTest = HomeTest;

TEST_F(HomeDeathTest, NoUsableVariableEndsTheProcess) {
  // Four variables are unset and HOME is set but empty, so none of the five is usable.
  for (const char* name : {"VMR_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME"}) {
    scratch.set_env(name, std::nullopt);
  }
  scratch.set_env("HOME", "");
  EXPECT_EXIT(vmr_home(), ::testing::ExitedWithCode(1),
              "^LOCALAPPDATA or USERPROFILE must be set on Windows: ");
}

// The failure names the root and the real reason: a link in its place that
// leads round in a loop or to nothing says so, not that something is there.
TEST_F(HomeDeathTest, ARootThatCannotBeCreatedEndsTheProcessNamingItsSource) {
  // These make three roots that cannot be created. file is a regular file, so file/vmr cannot be
  // made; loop is a link to itself; dangling links to a missing gone.
  const fs::path file = scratch.root() / "file";
  std::ofstream(file) << "x";
  fs::create_symlink(scratch.root() / "loop", scratch.root() / "loop");
  fs::create_symlink(scratch.root() / "gone", scratch.root() / "dangling");
  const struct {
    fs::path root;
    std::string reason;
  } cases[] = {
      {file / "vmr", "Not a directory"},
      {scratch.root() / "loop", "Too many levels of symbolic links"},
      {scratch.root() / "dangling",
       "a symbolic link to " + (scratch.root() / "gone").native() + ", which is not there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    scratch.set_env("VMR_HOME", c.root.native());
    EXPECT_EXIT(vmr_home(), ::testing::ExitedWithCode(1),
                "^Failed to create VMR_HOME directory: " + c.root.native() + ": " + c.reason);
  }
  // Following the dangling link must not create the folder it points at.
  EXPECT_FALSE(fs::exists(scratch.root() / "gone"));

  scratch.set_env("VMR_HOME", std::nullopt);
  // With VMR_HOME unset, the root derived from LOCALAPPDATA lies inside a file. The message then
  // says "vmr home" instead of "VMR_HOME", which tells the two sources apart.
  scratch.set_env("LOCALAPPDATA", file.string());
  EXPECT_EXIT(tamselery_dir(), ::testing::ExitedWithCode(1),
              "^Failed to create vmr home directory: ");
}

TEST_F(HomeDeathTest, AFolderThatCannotBeCreatedEndsTheProcessWithItsMessage) {
  const fs::path home = scratch.vmr_home();
  fs::create_directories(home);
  // Because psyches is a file, tracked cannot be made below it, and the message names the full
  // path that failed.
  std::ofstream(home / "psyches") << "a file where a folder belongs";
  EXPECT_EXIT(psyche_dir(), ::testing::ExitedWithCode(1),
              "^Failed to create psyche directory: " + (home / "psyches" / "tracked").native() +
                  ": Not a directory");
}

// A link in place of a folder of the root, or of one on its way, was
// planted in the store: whether it leads to a folder or to nothing, it is
// refused and named, and nothing is made or looked for through it.
TEST_F(HomeDeathTest, ALinkInPlaceOfAFolderEndsTheProcessNamingIt) {
  const fs::path home = scratch.vmr_home();
  const fs::path elsewhere = scratch.root() / "elsewhere";
  const struct {
    std::function<fs::path()> helper;
    const char* what;
    const char* planted;
  } cases[] = {
      {tamselery_dir, "tamselery directory", "tamselery"},
      {psyche_dir, "psyche directory", "psyches"},
      {psyche_dir, "psyche directory", "psyches/tracked"},
      {status_dir, "status directory", "status"},
      {bin_dir, "bin dir", "bin"},
      {pulse_dir, "pulse directory", "pulses"},
      {logs_dir, "logs directory", "logs"},
  };
  for (const auto& c : cases) {
    // Each planted link is tried twice: once pointing at an existing empty folder and once
    // pointing at nothing.
    for (const fs::path& target : {elsewhere, scratch.root() / "gone"}) {
      SCOPED_TRACE(std::string(c.planted) + " -> " + target.native());
      fs::remove_all(home);
      fs::remove_all(elsewhere);
      fs::create_directories(elsewhere);
      // Only the parent of the planted name is made, so for psyches/tracked the psyches folder is
      // real and only tracked is a link.
      fs::create_directories((home / c.planted).parent_path());
      fs::create_symlink(target, home / c.planted);
      EXPECT_EXIT(c.helper(), ::testing::ExitedWithCode(1),
                  std::string("^Refusing the ") + c.what + ": " + (home / c.planted).native() +
                      " is a symbolic link, which is not followed");
      // elsewhere stays empty and gone is never created, so nothing was made through either link.
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_FALSE(fs::exists(scratch.root() / "gone"));
    }
  }
}

}  // namespace
}  // namespace tamsel
