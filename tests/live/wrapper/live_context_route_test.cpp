/*
 * Tests route_live_context_md_if_changed. It reads live_context.md in the self's agent worktree
 * and routes the project-context slice to the project file when the self's project resolves. It
 * returns a kind, two flags and a further member. If the project slice is missing while a project
 * resolves and the prompt held the exact CURRENT_PROJECT_CONTEXT token, it asks the dispatcher for
 * one corrective resume turn and routes again. A flag on WrapperState stops routing when one is
 * already in progress, and each decision is logged to the wrapper log.
 */
#include "live/wrapper/live_context_route.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"
#include "support/self_project.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using Kind = RouteLiveCtxOutcome::Kind;

// kBoth holds both envelopes; kLiveOnly lacks the project one and drives the missing-slice paths.
constexpr const char* kBoth =
    "<live-context>live-aaa</live-context>\n<project-context>project-bbb</project-context>\n";
constexpr const char* kLiveOnly = "<live-context>live-only</live-context>\n";

// A corrective turn that writes `rewrite` (when set) into the file.
struct Respawn : ResumeRespawnDispatcher {
  fs::path file;
  std::optional<std::string> rewrite;
  std::vector<std::string> messages;
  TurnResult resume(std::string_view message) override {
    messages.emplace_back(message);
    if (rewrite) test::write_file(file, *rewrite);
    return {"ok", 0};
  }
};

class LiveContextRoute : public test::HomeTest {
 protected:
  void SetUp() override {
    state.log_path = scratch.root() / "wrapper.log";
    respawn.file = *ensure_agent_worktree("pemrose") / "live_context.md";
    // Captured in SetUp and dropped in TearDown, so the router's stderr lines stay out of test
    // output.
    testing::internal::CaptureStderr();  // the router's decision lines
  }
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  void in_project() { test::record_self_in_project(scratch.root() / "test_project", "pemrose"); }
  std::string log() { return read_text_file(state.log_path).value_or(""); }
  RouteLiveCtxOutcome route(const std::optional<std::string>& prompt) {
    return route_live_context_md_if_changed(state, prompt, respawn);
  }
  fs::path project_file() { return psyche_dir() / "projects" / "test_project" / "pemrose.md"; }

  WrapperState state{test::id("pemrose")};
  Respawn respawn;
};

TEST_F(LiveContextRoute, BothEnvelopesAreRoutedWithoutACorrection) {
  in_project();
  test::write_file(respawn.file, kBoth);
  EXPECT_EQ(route(std::nullopt), (RouteLiveCtxOutcome{Kind::Routed, true, true, {}}));
  EXPECT_TRUE(respawn.messages.empty());
  EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] route for pemrose live=Written project=Written"),
            std::string::npos)
      << log();
  // The project slice lands in psyche_dir/projects/test_project/pemrose.md, and the in-progress
  // flag is cleared afterwards.
  EXPECT_NE(test::read_file(project_file()).find("project-bbb"), std::string::npos);
  EXPECT_FALSE(state.live_ctx_route_in_flight);

  // What the router left behind holds no project slice: never routed again.
  EXPECT_EQ(route(std::nullopt).kind, Kind::SkippedNoProjectSlice);
  EXPECT_TRUE(respawn.messages.empty());
}

TEST_F(LiveContextRoute, AMissingProjectEnvelopeEarnsOneCorrectiveTurn) {
  in_project();
  // The prompt holds the token and a project resolves, so a missing project slice earns a
  // correction.
  const std::string prompt = "...\nCURRENT_PROJECT_CONTEXT (name=test_project):\n...";
  struct Case {
    const char* name;
    std::optional<std::string> rewrite;
    RouteLiveCtxOutcome outcome;
    const char* logged;
  };
  const Case cases[] = {
      {"rewritten with both", std::string(kBoth), {Kind::Respawned, true, true, {}},
       "[LIVE-CONTEXT-POST-WRITE] route (after respawn) for pemrose live=Written project=Written"},
      {"still live only", std::string(kLiveOnly), {Kind::MalformedRetryExhausted, false, false, {}},
       "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id=pemrose\n"},
  };
  for (const Case& c : cases) {
    // Each case starts from live-only text with no recorded messages. Exactly one corrective turn
    // is sent whether or not the rewrite fixes the file; if it stays malformed, both flags come
    // back false.
    test::write_file(respawn.file, kLiveOnly);
    respawn.messages.clear();
    respawn.rewrite = c.rewrite;
    EXPECT_EQ(route(prompt), c.outcome) << c.name;
    ASSERT_EQ(respawn.messages.size(), 1u) << c.name;
    EXPECT_NE(respawn.messages[0].find("did not honor the two-slice envelope contract"),
              std::string::npos);
    EXPECT_NE(log().find("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id=pemrose"),
              std::string::npos);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
}

TEST_F(LiveContextRoute, NoCorrectionWithoutTheTokenOrAProject) {
  const std::string skipped = "[LIVE-CONTEXT-POST-WRITE] skip no-project-slice self_id=pemrose ";
  test::write_file(respawn.file, kLiveOnly);
  // No project resolves: even the token earns nothing, and a project slice
  // finds no project to go to.
  EXPECT_EQ(route("CURRENT_PROJECT_CONTEXT").kind, Kind::SkippedNoProjectSlice);
  EXPECT_NE(log().find(skipped + "project_resolves=false prompt_had_project_ctx=true"),
            std::string::npos)
      << log();
  test::write_file(respawn.file, kBoth);
  // Without a project, both envelopes are still routed, but the first flag is false.
  EXPECT_EQ(route(std::nullopt), (RouteLiveCtxOutcome{Kind::Routed, false, true, {}}));

  in_project();
  // An absent prompt, the token in lower case, and unrelated text all leave untagged text skipped
  // with no correction.
  for (const std::optional<std::string>& prompt :
       {std::optional<std::string>(), std::optional<std::string>("current_project_context"),
        std::optional<std::string>("no project block")}) {
    test::write_file(respawn.file, "plain text without tags\n");
    EXPECT_EQ(route(prompt).kind, Kind::SkippedNoProjectSlice) << prompt.value_or("(none)");
  }
  EXPECT_NE(log().find(skipped + "project_resolves=true prompt_had_project_ctx=false"),
            std::string::npos);
  EXPECT_TRUE(respawn.messages.empty());

  // An empty project envelope still counts as a project slice.
  test::write_file(respawn.file, "<live-context>l</live-context><project-context></project-context>");
  EXPECT_EQ(route(std::nullopt).kind, Kind::Routed);  // an empty project slice is one
}

TEST_F(LiveContextRoute, TheGuardAndAMissingFile) {
  // A missing file is reported first, even when the prompt holds the token.
  EXPECT_EQ(route("CURRENT_PROJECT_CONTEXT").kind, Kind::SkippedNoFile);
  EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id=pemrose"), std::string::npos);

  test::write_file(respawn.file, kBoth);
  // With the flag already set, routing is skipped, the flag stays set and the file is not touched.
  state.live_ctx_route_in_flight = true;
  EXPECT_EQ(route(std::nullopt).kind, Kind::SkippedReentrancyGuard);
  EXPECT_TRUE(state.live_ctx_route_in_flight);
  EXPECT_NE(log().find("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id=pemrose"),
            std::string::npos);
  EXPECT_EQ(test::read_file(respawn.file), kBoth);  // untouched
}

}  // namespace
}  // namespace tamsel::wrapper
