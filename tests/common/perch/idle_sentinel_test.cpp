/*
 * Tests write_more_done_sentinel. Given a self id, it leaves an empty .more-done file in that
 * self's nested psyche perch when every check in the table below passes. The self's record must be
 * live and have a session, the psyche perch must be in the psyche state, and TAMSEL_ECHO_COMMUNE
 * must be unset or empty. The fixture builds both perches with make_perch under tamselery_dir. It
 * also names the flat psyche location so the tests can check the sentinel never appears there.
 */
#include "common/perch/idle_sentinel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/perch/home.hpp"
#include "platform/file_times.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::TestPerch;

class IdleSentinel : public test::HomeTest {
 protected:
  // These paths are computed when the fixture is built, from the home that HomeTest provides.
  fs::path self = tamselery_dir() / "pemrose";
  fs::path psyche = self / "nested" / "pemrose-psyche";
  fs::path nested_sentinel = psyche / ".more-done";
  fs::path flat_sentinel = tamselery_dir() / "pemrose-psyche" / ".more-done";

  // The default arguments give a self that meets the state and session conditions.
  void live_self(const std::string& session = "s-1", const std::string& state = "live") {
    test::make_perch(self, TestPerch{}.with_state(state).with_session(session));
  }
  void psyche_online() { test::make_perch(psyche, TestPerch{}.with_state("psyche")); }
};

TEST_F(IdleSentinel, ALiveSelfWithAnOnlinePsycheLeavesAnEmptyNestedSentinel) {
  live_self();
  psyche_online();
  write_more_done_sentinel("pemrose");
  ASSERT_TRUE(fs::exists(nested_sentinel));
  EXPECT_EQ(fs::file_size(nested_sentinel), 0u);
  EXPECT_FALSE(fs::exists(flat_sentinel));
}

TEST_F(IdleSentinel, EachUnmetConditionLeavesNoSentinel) {
  struct Case {
    const char* what;
    const char* echo_commune;  // nullptr: unset
    std::string state;
    std::string session;
    bool psyche_ready;
    bool written;
  };
  const Case cases[] = {
      {"all met", nullptr, "live", "s-1", true, true},
      {"inside an echo commune", "1", "live", "s-1", true, false},
      {"empty echo commune flag counts as unset", "", "live", "s-1", true, true},
      {"listener, not live", nullptr, "listener", "s-1", true, false},
      {"no session", nullptr, "live", "", true, false},
      {"psyche offline", nullptr, "live", "s-1", false, false},
  };
  for (const auto& c : cases) {
    // The tree is wiped on each row, so no perch or sentinel from an earlier row carries over.
    fs::remove_all(tamselery_dir());
    scratch.set_env("TAMSEL_ECHO_COMMUNE",
                    c.echo_commune ? std::optional<std::string>(c.echo_commune) : std::nullopt);
    live_self(c.session, c.state);
    if (c.psyche_ready) psyche_online();
    write_more_done_sentinel("pemrose");
    EXPECT_EQ(fs::exists(nested_sentinel), c.written) << c.what;
    EXPECT_FALSE(fs::exists(flat_sentinel)) << c.what;
  }
}

TEST_F(IdleSentinel, NoRecordOrABadIdEndsQuietly) {
  psyche_online();
  // Without info.json the self has no record, so the call must return without writing. The invalid
  // ids below must likewise end without a crash.
  fs::remove(self / "info.json");
  write_more_done_sentinel("pemrose");
  EXPECT_FALSE(fs::exists(nested_sentinel));
  write_more_done_sentinel("../pemrose");
  write_more_done_sentinel("");
}

TEST_F(IdleSentinel, AnExistingSentinelIsTruncatedInPlace) {
  live_self();
  psyche_online();
  std::ofstream(nested_sentinel) << "left over";
  struct stat before{};
  ASSERT_EQ(::stat(nested_sentinel.c_str(), &before), 0);
  // Records the creation time before the call so it can be compared afterwards.
  auto born = platform::file_times(nested_sentinel);
  ASSERT_TRUE(born);
  // The existing file must be emptied in place, not replaced. Both the inode and the birth time
  // check this.
  write_more_done_sentinel("pemrose");
  struct stat after{};
  ASSERT_EQ(::stat(nested_sentinel.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, so the same creation time
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(platform::file_times(nested_sentinel)->born, born->born);
}

}  // namespace
}  // namespace tamsel
