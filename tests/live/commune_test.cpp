/*
 * Covers commune_result and the `live commune` command, which deliver a brief to an agent's
 * psyche. The psyche counts as online when its perch has a ready file and either its own pid or
 * its parent pid is alive; an online psyche is sent the brief over its listener, and in every
 * other case the brief goes to the perch's spool. A delivered brief also writes an epoch cursor
 * beside the agent's folder and a roster under the working directory's .claude folder, and every
 * failure leaves neither. Each test switches into a project folder of its own and switches back
 * afterwards.
 */
#include "live/commune.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/perch/agent_ids.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/listener.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "common/perch/types.hpp"
#include "support/agent_id.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Every test works in a project folder of its own, where the roster lands.
class CommuneTest : public test::HomeTest {
 protected:
  // The roster is written relative to the current directory, so each test moves into its own
  // project folder and TearDown restores the old directory so later tests are unaffected.
  void SetUp() override {
    fs::create_directories(project());
    old_cwd_ = fs::current_path();
    fs::current_path(project());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path project() { return scratch.root() / "project"; }
  // The psyche's perch sits two levels below the agent's folder, and the tests expect it to be
  // found there.
  static fs::path psyche_perch() { return tamselery_dir() / "tarvik" / "nested" / "tarvik-psyche"; }
  // Writes the psyche's info.json with the given pid and optional parent pid; pid 0 with no ready
  // file stands for an offline psyche.
  static void psyche_record(std::uint32_t pid, std::optional<std::uint32_t> parent_pid) {
    fs::create_directories(psyche_perch());
    InfoJson record = InfoJson::create("tarvik-psyche", "listen", pid, "", PerchState::Psyche,
                                       parent_pid, std::nullopt);
    ASSERT_TRUE(write_info_json(psyche_perch() / "info.json", record));
  }
  static fs::path cursor() { return tamselery_dir() / "tarvik" / ".last-commune-epoch"; }
  fs::path roster() { return project() / ".claude" / "LIVE_AGENT_IDS.json"; }

 private:
  fs::path old_cwd_;
};

TEST_F(CommuneTest, AnOfflinePsycheGetsItInItsSpool) {
  fs::create_directories(tamselery_dir() / "tarvik");
  // No ready file exists here, so the psyche is offline whatever its pids say.
  psyche_record(0, 0);  // no ready file: offline
  // The brief is trimmed: "\n  the brief\n\n" arrives as "the brief" inside a commune EVENT
  // envelope.
  auto outcome = commune_result("tarvik", "\n  the brief\n\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (CommuneOutcome{"tarvik-psyche", false, DeliveryRoute::Spooled}));

  std::vector<SpoolRow> rows = *peek_all_at(psyche_perch());
  ASSERT_EQ(rows.size(), 1u);
  // A commune carries no sender, so the spooled row's from_id is empty.
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_TRUE(rows[0].body.starts_with(R"(<EVENT type="commune" timestamp=")"));
  EXPECT_TRUE(rows[0].body.ends_with(">the brief</EVENT>"));

  std::string epoch = *read_text_file(cursor());
  // The cursor holds the delivery's epoch in seconds, so it must be positive.
  EXPECT_GT(std::stoll(epoch), 0);
  agent_ids::AgentIdsFile ids = agent_ids::read_from(roster());
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "tarvik");
  // The roster records the agent with an activity stamp ending in "Z", and last_used stays empty.
  EXPECT_TRUE(ids.ids[0].last_active.ends_with("Z"));
  EXPECT_EQ(ids.last_used, "");
}

TEST_F(CommuneTest, AnOnlinePsycheGetsItOverItsListener) {
  const auto listener = test::StandIn::listener({"tarvik-psyche"});
  psyche_record(listener.number(), std::nullopt);
  std::ofstream(psyche_perch() / "ready");
  // Starts listening for a single payload before the commune so the direct send has a receiver.
  auto received = test::listen_once("tarvik-psyche");
  auto outcome = commune_result("tarvik", "live brief");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (CommuneOutcome{"tarvik-psyche", true, DeliveryRoute::Direct}));
  std::optional<std::string> payload = received.get();
  ASSERT_TRUE(payload);
  Message message = parse_payload(*payload);
  EXPECT_EQ(message.from, "");
  EXPECT_TRUE(message.body.ends_with(">live brief</EVENT>"));
  // A brief sent directly is not also spooled.
  EXPECT_TRUE(peek_all_at(psyche_perch())->empty());
}

TEST_F(CommuneTest, ADeadPsycheWithALiveOwnerIsStillOnline) {
  const auto claude = test::StandIn::claude();
  psyche_record(test::dead_pid(), claude.number());
  std::ofstream(psyche_perch() / "ready");
  auto outcome = commune_result("tarvik", "brief");
  ASSERT_TRUE(outcome);
  // Nobody listens: direct delivery spools it all the same.
  EXPECT_EQ(*outcome, (CommuneOutcome{"tarvik-psyche", true, DeliveryRoute::Spooled}));
  EXPECT_EQ(peek_all_at(psyche_perch())->size(), 1u);

  // With both pids dead the psyche is offline again.
  psyche_record(test::dead_pid(), test::dead_pid());
  EXPECT_FALSE(commune_result("tarvik", "brief")->online);
}

TEST_F(CommuneTest, FailuresLeaveNoTrace) {
  auto none = commune_result("tarvik", "brief");
  ASSERT_FALSE(none);
  // With no perch the call fails before anything is written.
  EXPECT_EQ(none.error().message,
            "NO_PERCH:tarvik-psyche has no perch (start a live session first)");

  psyche_record(0, 0);
  // A body of white space alone trims to nothing and is refused.
  auto empty = commune_result("tarvik", " \n\t\n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty commune body");

  auto invalid = commune_result("../tarvik", "brief");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "INVALID_ID:../tarvik");

  // None of the three failures may leave a cursor, a roster or a spool row.
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(roster()));
  EXPECT_TRUE(peek_all_at(psyche_perch())->empty());
}

TEST_F(CommuneTest, TheCommandReadsTheBriefFromStandardInput) {
  fs::create_directories(tamselery_dir() / "tarvik");
  psyche_record(0, 0);
  test::RunOptions options;
  options.input = "from stdin\n";
  options.cwd = project();
  test::RunResult r = test::run_tamsel({"live", "commune", "tarvik"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "commune spooled to tarvik-psyche\n");
  ASSERT_EQ(peek_all_at(psyche_perch())->size(), 1u);

  // Empty standard input fails the command with exit 1 and one error line.
  options.input = "";
  r = test::run_tamsel({"live", "commune", "tarvik"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "empty commune body\n");
}

// The command says what became of the brief: a spool that cannot be
// written fails the commune (exit 1, one line, no trace), and a brief too
// large for one frame waits in an online psyche's spool and is said to.
TEST_F(CommuneTest, TheCommandSaysWhatBecameOfTheBrief) {
  fs::create_directories(tamselery_dir() / "tarvik");
  psyche_record(0, 0);
  // A folder where the spool database should be makes the spool impossible to open, so the brief
  // can be neither sent nor queued.
  fs::create_directories(psyche_perch() / "spool.db");  // the spool cannot open
  test::RunOptions options;
  options.input = "brief";
  options.cwd = project();
  test::RunResult r = test::run_tamsel({"live", "commune", "tarvik"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Its one line comes last (a warning about the stamp may come first).
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with(
      "COMMUNE_FAILED: tarvik-psyche: the commune was neither delivered nor queued: "))
      << r.err;
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(roster()));
  fs::remove(psyche_perch() / "spool.db");

  // Online, with its listener registered.
  auto listener = Listener::bind(test::id("tarvik-psyche"), std::chrono::milliseconds(100));
  ASSERT_TRUE(listener) << listener.error().message;
  const auto stand_in = test::StandIn::listener({"tarvik-psyche"});
  psyche_record(stand_in.number(), std::nullopt);
  std::ofstream(psyche_perch() / "ready");
  // The brief alone fills a frame, so once its envelope is added it no longer fits in one and is
  // spooled even though the psyche is online.
  options.input = std::string(kMaxFramePayload, 'b');
  r = test::run_tamsel({"live", "commune", "tarvik"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "commune spooled to tarvik-psyche\n");
  const auto rows = peek_all_at(psyche_perch());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The spooled body exceeds kMaxFramePayload because it includes the envelope around the brief.
  EXPECT_GT(rows->front().body.size(), kMaxFramePayload);
}

}  // namespace
}  // namespace tamsel
