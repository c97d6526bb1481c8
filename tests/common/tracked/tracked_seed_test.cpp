#include "common/tracked/tracked_seed.hpp"

#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

// The bootstrap commit's inputs are all fixed, so its hash is too.
constexpr const char* kBootstrap = "a5944c14184742a46ba9fcbbe34815194dfcc41a";

using TrackedSeed = TrackedTest;

TEST_F(TrackedSeed, ColdCallMakesTheBootstrapSeed) {
  auto made = ensure_seed();
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(*made, seed());
  EXPECT_EQ(git(seed(), {"show-ref"}), std::string(kBootstrap) + " refs/heads/main");
  EXPECT_EQ(git(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git(seed(), {"log", "--all", "--format=%H|%s|%an|%ae|%at|%ct"}),
            std::string(kBootstrap) +
                "|init: tracked seed|vmr-bootstrap|vmr-bootstrap@tracked.invalid|"
                "0|0");
  EXPECT_EQ(git(seed(), {"config", "--get", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(git(seed(), {"config", "--get", "core.autocrlf"}), "false");
  EXPECT_EQ(git(seed(), {"config", "--get", "core.eol"}), "lf");

  auto again = ensure_seed();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, seed());
  EXPECT_EQ(git(seed(), {"rev-list", "--all", "--count"}), "1");
}

TEST_F(TrackedSeed, HalfMadeSeedIsFinished) {
  fs::create_directories(seed());
  git(seed().parent_path(), {"init", "-q", "--bare", "seed"});
  ASSERT_TRUE(fs::exists(seed() / "HEAD"));
  ASSERT_TRUE(ensure_seed());
  EXPECT_EQ(git(seed(), {"rev-parse", "refs/heads/main"}), kBootstrap);
  EXPECT_EQ(git(seed(), {"config", "--get", "gc.worktreePruneExpire"}), "never");
}

TEST_F(TrackedSeed, MissingGitIsReportedOncePerProcess) {
  const fs::path empty = scratch.root() / "nobin";
  fs::create_directories(empty);
  scratch.set_env("PATH", empty.string());
  testing::internal::CaptureStderr();
  auto first = ensure_seed();
  auto second = ensure_seed();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), TrackedError::git_unavailable());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TrackedError::git_unavailable());
  EXPECT_EQ(err,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)\n");
}

}  // namespace
}  // namespace tamsel::test
