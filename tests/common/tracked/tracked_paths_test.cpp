#include "common/tracked/tracked_paths.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::HomeTest;

TEST_F(HomeTest, TrackedStorePathsCreateOnlyThePsycheFolder) {
  const fs::path tracked = scratch.vmr_home() / "psyches" / "tracked";
  EXPECT_EQ(seed_path(), tracked / "seed");
  EXPECT_EQ(agent_worktree_path("pemrose").value(), tracked / "agents" / "pemrose");
  EXPECT_EQ(project_worktree_path("my_app.v2").value(), tracked / "projects" / "my_app.v2");
  EXPECT_EQ(tracked_agent_info_path("pemrose").value(),
            tracked / "agents" / "pemrose" / "info.json");
  EXPECT_EQ(echo_input_path(1713600000), tracked / "echo-input-1713600000.jsonl");
  EXPECT_EQ(echo_input_path(-5), tracked / "echo-input--5.jsonl");

  std::vector<fs::path> made;
  for (const auto& e : fs::recursive_directory_iterator(scratch.vmr_home()))
    made.push_back(e.path());
  EXPECT_EQ(made, (std::vector<fs::path>{scratch.vmr_home() / "psyches", tracked}));
}

TEST_F(HomeTest, TrackedStoreRefusesNamesThatAreNoSingleComponent) {
  for (const char* name : {"", ".", "..", "a/b", "../../etc"}) {
    SCOPED_TRACE(name);
    const auto agent = agent_worktree_path(name);
    ASSERT_FALSE(agent.has_value());
    EXPECT_EQ(agent.error().message, std::string("INVALID_ID:") + name);
    EXPECT_FALSE(project_worktree_path(name).has_value());
    EXPECT_FALSE(tracked_agent_info_path(name).has_value());
  }
}

TEST(TrackedPaths, BranchNamesArePrefixedVerbatim) {
  EXPECT_EQ(agent_branch("pemrose"), "a-pemrose");
  EXPECT_EQ(project_branch("foo"), "p-foo");
  EXPECT_EQ(project_branch("my_app.v2"), "p-my_app.v2");
}

}  // namespace
}  // namespace tamsel
