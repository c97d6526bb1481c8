/*
 * Tests the cadence rules that decide whether an echo fires. They cover which of two sentinel
 * copies counts as fresher, how old a sentinel is, what fire_decision returns with its remaining
 * window, and how that remainder becomes a pulse override in whole seconds. The Cadence fixture
 * works in a scratch home and skips itself when the file system reports no birth times, because
 * the window is counted from a sentinel's creation. Its create() helper removes and rewrites the
 * file after a short sleep, so each file is born strictly after earlier ones.
 */
#include "live/wrapper/echo_cadence.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/file_times.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FireDecision::Kind;

class Cadence : public test::HomeTest {
 protected:
  // The probe file only checks the file system; if it reports no birth time, every test in the
  // fixture is skipped instead of failing.
  void SetUp() override {
    test::write_file(probe_, "");
    if (!platform::file_times(probe_)->born) GTEST_SKIP() << "no birth times on this file system";
  }
  // A new file, created strictly after anything made before.
  static void create(const fs::path& path) {
    // The 5 ms sleep keeps birth times apart so the tests can order files. Removing the file first
    // makes the write a new creation, not an overwrite of an existing file.
    std::this_thread::sleep_for(5ms);
    fs::remove(path);
    test::write_file(path, "");
  }
  fs::path probe_ = scratch.root() / "probe";
  fs::path nested_ = scratch.root() / "nested" / ".more-done";
  fs::path flat_ = scratch.root() / "flat" / ".more-done";
};

TEST_F(Cadence, TheFresherCopyIsTheOneWrittenLast) {
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), std::nullopt);
  create(nested_);
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), nested_);
  create(flat_);
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), flat_);
  // Writing into the older copy makes it the fresher one, though it was created first.
  std::this_thread::sleep_for(5ms);
  test::write_file(nested_, "touched");
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), nested_);
  // Equal times go to the nested copy.
  const platform::FileTime when = platform::file_times(nested_)->modified;
  ASSERT_TRUE(platform::set_modified_time(flat_, when));
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), nested_);
  ASSERT_TRUE(platform::set_modified_time(flat_, when + 1s));
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), flat_);
  fs::remove(nested_);
  EXPECT_EQ(pick_fresher_more_done(nested_, flat_), flat_);
}

TEST_F(Cadence, TheWindowCountsFromCreationNotFromTheLastWrite) {
  create(nested_);
  // The modification time is pushed back a day, yet the sentinel stays fresh, since its age comes
  // from its birth time.
  ASSERT_TRUE(platform::set_modified_time(nested_, std::chrono::system_clock::now() - 24h));
  EXPECT_EQ(fire_decision(nested_, 900s).kind, Kind::SkipSentinelFresh);
}

TEST_F(Cadence, ASentinelFiresOnceItHasOutlivedTheWindow) {
  // A missing sentinel is skipped even with a zero window.
  EXPECT_EQ(fire_decision(nested_, 900s).kind, Kind::SkipNoSentinel);
  EXPECT_EQ(fire_decision(nested_, 0s).kind, Kind::SkipNoSentinel);
  EXPECT_FALSE(should_fire(nested_, 0s));

  create(nested_);
  const auto age = sentinel_age(nested_);
  ASSERT_TRUE(age);
  EXPECT_LT(*age, 5s);
  const FireDecision fresh = fire_decision(nested_, 900s);
  EXPECT_EQ(fresh.kind, Kind::SkipSentinelFresh);
  EXPECT_GT(fresh.remaining, 0s);
  EXPECT_LE(fresh.remaining, 900s);
  EXPECT_FALSE(should_fire(nested_, 900s));
  // With a 900 s window a just-made sentinel is fresh with 0 < remaining <= 900 s; a zero window
  // lets any existing sentinel fire.
  EXPECT_TRUE(should_fire(nested_, 0s));

  fs::remove(nested_);
  EXPECT_FALSE(should_fire(nested_, 0s));
  create(nested_);
  EXPECT_FALSE(should_fire(nested_, 900s));
  EXPECT_TRUE(should_fire(nested_, 0s));
}

TEST(CadencePulse, TheRestOfTheWindowRoundedUpAndNeverBelowAMinute) {
  struct Case {
    Age remaining;
    std::uint64_t secs;
  };
  const Case cases[] = {{0s, 60},    {1s, 60},    {59900ms, 60}, {60s, 60},
                        {300s, 300}, {299001ms, 300}, {900s, 900}};
  for (const Case& c : cases) {
    EXPECT_EQ(pulse_override_secs(c.remaining), c.secs)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.remaining).count();
  }
}

TEST(CadencePulse, DecisionsReadByName) {
  // Only SkipSentinelFresh adds its remaining seconds to the name.
  EXPECT_EQ(to_string(FireDecision{Kind::Fire, {}}), "Fire");
  EXPECT_EQ(to_string(FireDecision{Kind::SkipNoSentinel, {}}), "SkipNoSentinel");
  EXPECT_EQ(to_string(FireDecision{Kind::SkipSentinelFresh, 300s}),
            "SkipSentinelFresh { remaining: 300s }");
}

}  // namespace
}  // namespace tamsel::wrapper
