// File drops as the psyche wrapper consumes them: a Self's project with its
// .claude folder, the drop event through the wrapper's own arm, the fake
// `claude` for the psyche's turns and the real tracked store for the
// slices.

#include <gtest/gtest.h>

#include "common/messaging/drop_file.hpp"
#include "common/perch/home.hpp"
#include "base/text_file.hpp"
#include "live/wrapper/control_arms.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/self_project.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBody =
    "<live-context>live-marker-aaa</live-context><project-context>project-marker-bbb</project-context>";

class WrapperDrop : public test::HomeTest {
 protected:
  void SetUp() override {
    test::record_self_in_project(app_, "pemrose");
    state.session_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    state.exe = test::tamsel_binary();
    state.log_path = scratch.root() / "wrapper.log";
    state.gen_start = std::chrono::system_clock::now() - 1min;
    fake.script("stdout", "taken");
    testing::internal::CaptureStderr();
  }
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  fs::path drop(const std::string& kind) const { return app_ / ".claude" / ("pemrose-" + kind + ".md"); }
  FileDropOutcome announce(const std::string& kind, const std::string& path) {
    WrapperDispatcher dispatcher(state);
    return handle_file_drop_arm(dispatcher, compose_file_drop_event(kind, path, "pemrose"));
  }
  std::string log() const { return read_text_file(state.log_path).value_or(""); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  fs::path app_ = scratch.root() / "app";
  test::FakeClaude fake{scratch};
  WrapperState state{test::id("pemrose")};
};

TEST_F(WrapperDrop, ACommuneIsRoutedIntoTheSlicesSharedAndDeleted) {
  test::write_file(drop("commune"), kBody);
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);

  EXPECT_FALSE(fs::exists(drop("commune")));
  const std::string live = test::read_file(psyche_dir() / "agents/pemrose/live_context.md");
  const std::string project = test::read_file(psyche_dir() / "projects/app/pemrose.md");
  EXPECT_TRUE(live.starts_with("<!-- vmr:source=direct")) << live;
  EXPECT_NE(live.find("live-marker-aaa"), std::string::npos);
  EXPECT_TRUE(project.starts_with("<!-- vmr:source=direct")) << project;
  EXPECT_NE(project.find("project-marker-bbb"), std::string::npos);
  EXPECT_EQ(project.find("&lt;"), std::string::npos);
  ASSERT_EQ(fake.runs(), 1);
  EXPECT_NE(fake.input(1).find("Inbound commune envelope at "), std::string::npos);
  EXPECT_NE(fake.input(1).find(kBody), std::string::npos) << fake.input(1);
  EXPECT_TRUE(logged("] [FILE-DROP] route_inbound_commune_body for pemrose (commune-inbound; "
                     "live=Written, project=Written)\n"))
      << log();
  EXPECT_TRUE(logged("] [FILE-DROP] consumed kind=commune path=" + drop("commune").string() +
                     " (deleted)\n"));
}

TEST_F(WrapperDrop, ACommuneStaysWhenItsTurnFailsAndIsRoutedAgainOnTheNextEvent) {
  test::write_file(drop("commune"), kBody);
  fake.script("exit", "1", 1);
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_TRUE(logged("] [FILE-DROP] retained kind=commune path=" + drop("commune").string() +
                     " exit=1 (will retry on next consume)\n"))
      << log();

  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_EQ(fake.runs(), 2);
}

TEST_F(WrapperDrop, ACommuneRewrittenDuringItsTurnIsTakenOnceMore) {
  test::write_file(drop("commune"), "<live-context>first</live-context>");
  fake.script("write-to", drop("commune").string(), 1);
  fake.script("write-text", "<live-context>second</live-context>", 1);
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  ASSERT_EQ(fake.runs(), 2);
  EXPECT_NE(fake.input(2).find("second"), std::string::npos);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_NE(test::read_file(psyche_dir() / "agents/pemrose/live_context.md").find("second"),
            std::string::npos);

  // Rewritten during both turns: kept for a later event.
  test::write_file(drop("commune"), "<live-context>third</live-context>");
  fake.script("write-to", drop("commune").string());
  fake.script("write-text", "<live-context>fourth</live-context>", 3);
  fake.script("write-text", "<live-context>fifth</live-context>", 4);
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  EXPECT_EQ(fake.runs(), 4);
  EXPECT_EQ(test::read_file(drop("commune")), "<live-context>fifth</live-context>");
  EXPECT_TRUE(logged("] [FILE-DROP] retained kind=commune path=" + drop("commune").string() +
                     " (changed during its turn)\n"))
      << log();
}

TEST_F(WrapperDrop, APathOutsideTheRuleIsRejectedAndLeftAlone) {
  const fs::path outside = scratch.root() / "secret-commune.md";
  test::write_file(outside, "do not read");
  fs::create_directories(app_ / ".claude");
  fs::create_symlink(outside, drop("commune"));
  test::write_file(app_ / ".claude" / "mallory-commune.md", kBody);
  const std::string dotdot = (app_ / "x" / ".." / ".claude" / "pemrose-commune.md").string();
  const fs::path folder = drop("signoff");
  fs::create_directories(folder);

  for (const auto& [kind, path] :
       std::vector<std::pair<std::string, std::string>>{{"commune", drop("commune").string()},
                                                        {"commune", (app_ / ".claude/mallory-commune.md").string()},
                                                        {"commune", dotdot},
                                                        {"signoff", folder.string()}}) {
    EXPECT_EQ(announce(kind, path), FileDropOutcome::Continue) << path;
    EXPECT_TRUE(logged("] [FILE-DROP] rejected kind=" + kind + " path=" + path + " (")) << log();
  }
  EXPECT_EQ(fake.runs(), 0);
  EXPECT_TRUE(fs::is_symlink(drop("commune")));
  EXPECT_EQ(test::read_file(outside), "do not read");
  EXPECT_TRUE(fs::exists(app_ / ".claude" / "mallory-commune.md"));
  EXPECT_FALSE(fs::exists(psyche_dir() / "agents"));
}

TEST_F(WrapperDrop, ASignoffOfThisGenerationEndsItThroughTheFinalSession) {
  test::write_file(drop("signoff"), "final words");
  EXPECT_EQ(announce("signoff", drop("signoff").string()), FileDropOutcome::BreakLoop);
  ASSERT_EQ(fake.runs(), 1);
  EXPECT_NE(fake.input(1).find("Inbound init_signoff envelope at "), std::string::npos);
  EXPECT_NE(fake.input(1).find("FINAL COMMUNE:\nfinal words"), std::string::npos) << fake.input(1);
  EXPECT_FALSE(fs::exists(drop("signoff")));
  EXPECT_TRUE(logged("normal-flow (mtime >= gen_start); routing via final_session for graceful shutdown"));
  EXPECT_TRUE(logged("] Final psyche invocation complete, wrapper exiting\n"));
  EXPECT_FALSE(logged("init-stale"));

  // Rewritten while the final session ran: kept, even though it ended.
  test::write_file(drop("signoff"), "final words");
  fake.script("write-to", drop("signoff").string());
  fake.script("write-text", "later words");
  EXPECT_EQ(announce("signoff", drop("signoff").string()), FileDropOutcome::BreakLoop);
  EXPECT_EQ(test::read_file(drop("signoff")), "later words");
}

TEST_F(WrapperDrop, ASignoffFromBeforeThisWrapperIsOnlyShared) {
  state.gen_start = std::chrono::system_clock::now() + 1min;
  test::write_file(drop("signoff"), "old words");
  state.cli_binary = "no-such-claude";
  EXPECT_EQ(announce("signoff", drop("signoff").string()), FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(drop("signoff")));
  EXPECT_TRUE(logged("init-stale (mtime < gen_start); sharing with Psyche, NOT tearing down"));
  EXPECT_TRUE(logged(" exit=-1 (will retry on next consume)\n"));

  state.cli_binary = "claude";
  EXPECT_EQ(announce("signoff", drop("signoff").string()), FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(drop("signoff")));
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_FALSE(logged("normal-flow"));
}

TEST_F(WrapperDrop, GoneBlankOrUnreadableDropsNeedNoTurn) {
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  EXPECT_TRUE(logged("] [FILE-DROP] dropped kind=commune path=" + drop("commune").string() +
                     " (file gone"));
  test::write_file(drop("signoff"), "   \n\n   ");
  EXPECT_EQ(announce("signoff", drop("signoff").string()), FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(drop("signoff")));
  EXPECT_TRUE(logged("skipped kind=signoff path=" + drop("signoff").string() +
                     " (empty body - no LLM round-trip)"));
  test::write_file(drop("commune"), "bad \xff bytes");
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  EXPECT_TRUE(fs::exists(drop("commune")));
  EXPECT_TRUE(logged("; retaining\n")) << log();
  EXPECT_EQ(fake.runs(), 0);
  EXPECT_FALSE(logged("[PSYCHE]"));

  // An empty commune is shared all the same.
  test::write_file(drop("commune"), "");
  EXPECT_EQ(announce("commune", drop("commune").string()), FileDropOutcome::Continue);
  EXPECT_EQ(fake.runs(), 1);
  EXPECT_FALSE(fs::exists(drop("commune")));
}

}  // namespace
}  // namespace tamsel::wrapper
