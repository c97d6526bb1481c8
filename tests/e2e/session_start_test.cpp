// The session-start hook and session resume, driven through the built binary
// run the way Claude Code runs them: as the child of a process named
// `claude`, which the perch records name as their parent_pid.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/messaging/spool.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/claude_host.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "tamsel/listener_rearm.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs plugin-session-start and session-resume under a ClaudeHost, so the binary has a parent
// process it treats as Claude Code, and checks three results: the export lines written to
// CLAUDE_ENV_FILE, the session_id in the self perch's info.json, and the hook reply on stdout.
// Records are made inside the host callback, once that process exists, so parent_pid can name it;
// that pid is what ties a perch to this session. A StandIn supplies live listener pids for the ids
// the records name, and rows in the psyche's spool show whether an echo commune was asked for.
// TAMSEL_SKIP_RESUME and agent_type show how a psyche's own runs are kept quiet.
constexpr const char* kPrior = "11111111-2222-3333-4444-555555555555";
// kPrior is the session a record holds before the hook and kNew the one the hook input announces;
// both are well-formed UUIDs, unlike the "not-a-uuid" case below.
constexpr const char* kNew = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class SessionStartTest : public HomeTest {
 protected:
  fs::path perches = scratch.vmr_home() / "tamselery";
  fs::path self = perches / "pemrose";
  // The listener that the records below name.
  const StandIn listener = StandIn::listener(
      {"pemrose", "aaa-listen", "ccc-other", "bbb-live-w1", "bbb-live-psyche", "eee-spine"});
  // SetUp points CLAUDE_ENV_FILE here; the hook writes its export lines into this file.
  fs::path env_file = scratch.root() / "claude-env";
  fs::path project = scratch.root() / "project";
  ClaudeHost host{scratch.root() / "host"};

  void SetUp() override {
    fs::create_directories(project);
    scratch.set_env("CLAUDE_ENV_FILE", env_file.string());
  }

  // Runs the hook under the stand-in; `perch` (when given) is made with the
  // stand-in as its Claude Code process first.
  RunResult start(const std::string& input, const std::optional<TestPerch>& perch = std::nullopt,
                  const std::vector<std::string>& args = {"plugin-session-start"}) {
    // The callback receives the host process's pid; the fourth argument carries extra environment
    // entries (TAMSEL_SKIP_RESUME below) and the project folder is the working directory.
    return host.run(
        args, input,
        [&](std::uint32_t claude) {
          if (perch) make_perch(self, TestPerch(*perch).with_parent_pid(claude));
        },
        {}, project);
  }

  // Both exports use the canonical path of the binary, LIVE with " live" appended; a
  // TAMSEL_SESSION_ID line follows only when the input carries a usable session id.
  std::string exports_for_binary() {
    const std::string bin = fs::canonical(tamsel_binary()).string();
    return "export TAMSEL=\"" + bin + "\"\nexport LIVE=\"" + bin + " live\"\n";
  }

  // Reads the session_id the hook left in the self perch's record.
  std::string session_of_self() { return Json::parse(read_file(self / "info.json"))["session_id"]; }

  fs::path psyche = self / "nested" / "pemrose-psyche";
  // An unreadable or missing psyche spool gives an empty list, which the tests read as "no echo
  // commune asked for".
  std::vector<SpoolRow> psyche_rows() {
    auto rows = peek_all_at(psyche);
    return rows ? *rows : std::vector<SpoolRow>{};
  }

  // The one hook reply line `out` must be; its additionalContext.
  static std::string context_of(const std::string& out) {
    // The reply must be exactly one line, with its only newline at the very end.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    Json reply = Json::parse(out);
    EXPECT_EQ(reply["hookSpecificOutput"]["hookEventName"], "SessionStart");
    return reply["hookSpecificOutput"]["additionalContext"];
  }
};

TEST_F(SessionStartTest, ExportsTheExecutableAndTheSessionAndRefreshesTheRecord) {
  RunResult r = start(
      std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})",
      TestPerch{}.with_state("listener").with_pid(listener.pid("pemrose")).with_session(kPrior));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The session export follows the executable exports, carrying the session from the input.
  EXPECT_EQ(read_file(env_file),
            exports_for_binary() + "export TAMSEL_SESSION_ID=\"" + kNew + "\"\n");
  // The record is refreshed from kPrior to the new session.
  EXPECT_EQ(session_of_self(), kNew);
  // An attached perch: no offer, only its active-perch block.
  EXPECT_TRUE(r.out.starts_with("<tamsel-active-perch id=\"pemrose\" live=\"false\">\n")) << r.out;
  EXPECT_EQ(r.out.find("vmr-live-auto-pick"), std::string::npos);
}

TEST_F(SessionStartTest, InputItCannotUseOnlyExportsTheExecutable) {
  // Empty input, text that is not JSON, a missing, empty or numeric session_id, and one full of
  // shell quoting are all refused as a session, so only the executable exports are written and the
  // record keeps kPrior.
  for (const std::string input : {"", "not json", "{}", R"({"session_id":""})",
                                  R"({"session_id":7,"source":"startup"})",
                                  R"({"session_id":"a\"; rm -rf ~; \""})"}) {
    // Removed before each run so each comparison sees only that run's writes.
    fs::remove(env_file);
    RunResult r = start(input, TestPerch{}.with_pid(listener.pid("pemrose")).with_session(kPrior));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(env_file), exports_for_binary()) << input;
    EXPECT_EQ(session_of_self(), kPrior) << input;
    EXPECT_EQ(r.out.find("velmora-reorientation"), std::string::npos) << input;
  }
}

TEST_F(SessionStartTest, AClearedLiveAgentIsReorientedAndKeepsTheNewSession) {
  make_perch(psyche, TestPerch{}.with_state("psyche"));
  // The session's environment may still name the session that was cleared:
  // finding the agent by it must not undo the refresh.
  scratch.set_env("TAMSEL_SESSION_ID", kPrior);
  RunResult r =
      start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})",
            TestPerch{}.with_state("live").with_pid(listener.pid("pemrose")).with_session(kPrior));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string context = context_of(r.out);
  EXPECT_TRUE(context.starts_with("<velmora-reorientation id=\"pemrose\" live=\"true\">\n"))
      << context;
  EXPECT_EQ(session_of_self(), kNew);
  // Its psyche is asked to distil the session that the clear ended.
  const auto rows = psyche_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "pemrose");
  // The psyche is told which session to distil, that the result goes to the self, and that a clear
  // caused it.
  EXPECT_EQ(rows[0].body, std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPrior +
                              " forward_to_self=true source=clear");
  // Its listener runs (a monitor outlives the clear): how to arm it again
  // at the monitor's expiry.
  EXPECT_NE(context.find(rearm_on_expiry_line("pemrose")), std::string::npos) << context;
}

TEST_F(SessionStartTest, AClearedLiveAgentWhoseListenerIsGoneIsToldToArmItNow) {
  make_perch(psyche, TestPerch{}.with_state("psyche"));
  // No pid in the record: the live agent has no running listener.
  RunResult r = start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})",
                      TestPerch{}.with_state("live").with_session(kPrior));
  const std::string context = context_of(r.out);
  // The instruction to arm the listener comes last, directly before the closing tag, and the text
  // for a listener under a Monitor is left out.
  EXPECT_NE(context.find(rearm_line("pemrose") + "\n</velmora-reorientation>"), std::string::npos)
      << context;
  EXPECT_EQ(context.find("Your listener runs under a Monitor"), std::string::npos);
}

TEST_F(SessionStartTest, TheEchoCommuneOfACompactOrAMalformedPriorSession) {
  struct Case {
    const char* name;
    std::string stored;  // the record's session before the hook
    std::string input;
    std::string fire;  // the row the psyche gets; empty for none
    bool skipped;      // the skip line on stderr
  };
  const std::string with_new = std::string(R"({"session_id":")") + kNew;
  // A compact keeps the record's session, so stored kNew is the one distilled; a stored
  // "not-a-uuid" gives no row, only the skip line on stderr.
  const Case cases[] = {
      // A compact keeps the session: that one is distilled.
      {"compact", kNew, with_new + R"(","source":"compact"})",
       std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kNew +
           " forward_to_self=true source=compact",
       false},
      {"malformed prior", "not-a-uuid", with_new + R"(","source":"clear"})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The psyche perch lives under self, so removing self resets both for each case.
    fs::remove_all(self);
    make_perch(psyche, TestPerch{}.with_state("psyche"));
    RunResult r = start(
        c.input,
        TestPerch{}.with_state("live").with_pid(listener.pid("pemrose")).with_session(c.stored));
    EXPECT_TRUE(context_of(r.out).starts_with("<velmora-reorientation id=\"pemrose\" live=\"true\">"));
    EXPECT_EQ(r.err.find("[FIRE-EC] malformed prior_session, skipping\n") != std::string::npos,
              c.skipped)
        << r.err;
    const auto rows = psyche_rows();
    if (c.fire.empty()) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].body, c.fire);
    }
  }
}

TEST_F(SessionStartTest, ACompactedListenerIsReorientedWithoutADistillation) {
  RunResult r = start(
      std::string(R"({"session_id":")") + kNew + R"(","source":"compact"})",
      TestPerch{}.with_state("listener").with_pid(listener.pid("pemrose")).with_session(kPrior));
  EXPECT_TRUE(context_of(r.out).starts_with("<velmora-reorientation id=\"pemrose\" live=\"false\">"));
  // A listener state gets reoriented, yet no nested folder is made: no psyche is asked for
  // anything.
  EXPECT_FALSE(fs::exists(self / "nested"));

  // A psyche's own session (its wrapper marks every turn) hears nothing.
  scratch.set_env("TAMSEL_SKIP_RESUME", "1");
  r = start(
      std::string(R"({"session_id":")") + kNew + R"(","source":"compact"})",
      TestPerch{}.with_state("listener").with_pid(listener.pid("pemrose")).with_session(kPrior));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(SessionStartTest, AClearWithoutAPerchOrOfAnAgentSessionGoesOn) {
  // No perch for this host: the hook prints nothing.
  RunResult none = start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})");
  EXPECT_EQ(none.out, "");
  RunResult agent = start(
      std::string(R"({"session_id":")") + kNew + R"(","source":"clear","agent_type":"psyche"})",
      TestPerch{}.with_state("live").with_pid(listener.pid("pemrose")).with_session(kPrior));
  // An input with agent_type is not reoriented, but the perch's active-perch block is still
  // printed.
  EXPECT_EQ(agent.out.find("velmora-reorientation"), std::string::npos);
  EXPECT_TRUE(agent.out.starts_with("<tamsel-active-perch id=\"pemrose\" live=\"true\">"))
      << agent.out;
}

TEST_F(SessionStartTest, AFreshSessionWithoutAPerchIsOfferedAnAgentToPick) {
  RunResult r = start(R"({"session_id":"s-1","source":"startup"})");
  EXPECT_EQ(r.exit_code, 0);
  const std::string context = context_of(r.out);
  const std::string open = "<vmr-live-auto-pick>\n";
  const std::string close = "\n</vmr-live-auto-pick>";
  ASSERT_TRUE(context.starts_with(open) && context.ends_with(close)) << context;
  // The offer is JSON between the two tags; the test reads its kind and the first option's label.
  Json spec = Json::parse(context.substr(open.size(), context.size() - open.size() - close.size()));
  EXPECT_EQ(spec["kind"], "prompt-new");
  EXPECT_EQ(spec["options"][0]["label"], "project-bug-handler");

  // A psyche's own Claude Code runs (its wrapper marks them) hear nothing.
  RunResult psyche_run = host.run({"plugin-session-start"}, R"({"session_id":"s-2","source":"startup"})",
                                  {}, {"TAMSEL_SKIP_RESUME=1"}, project);
  EXPECT_EQ(psyche_run.exit_code, 0);
  EXPECT_EQ(psyche_run.out, "");
}

TEST_F(SessionStartTest, AnOfferAndTheBlocksOfResumeGoOutAsOneReply) {
  // A perch that names no Claude Code process is reported to every session,
  // yet attaches to none: the offer still comes, and the block joins it.
  make_perch(perches / "aaa-listen", TestPerch{}.with_pid(listener.pid("aaa-listen")));
  RunResult r = start(R"({"session_id":"s-1","source":"startup"})");
  const std::string context = context_of(r.out);
  EXPECT_TRUE(context.starts_with("<vmr-live-auto-pick>\n")) << context;
  // The offer closes first and the active-perch block follows right after it, inside the same
  // reply.
  EXPECT_NE(context.find("</vmr-live-auto-pick>\n<tamsel-active-perch id=\"aaa-listen\" live=\"false\">"),
            std::string::npos)
      << context;
}

TEST_F(SessionStartTest, AClearOfAPsychesOwnSessionIsNotReoriented) {
  RunResult r = host.run(
      {"plugin-session-start"}, std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})",
      [&](std::uint32_t claude) {
        make_perch(self, TestPerch{}
                             .with_state("live")
                             .with_pid(listener.pid("pemrose"))
                             .with_session(kPrior)
                             .with_parent_pid(claude));
        make_perch(psyche, TestPerch{}.with_state("psyche"));
      },
      {"TAMSEL_SKIP_RESUME="}, project);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(psyche_rows().empty());
}

TEST_F(SessionStartTest, ResumeReportsEveryPerchOfThisClaudeProcess) {
  init_repo(project);
  commit_file(project, "README", "app\n", "first");
  RunResult r = host.run(
      {"session-resume"}, "",
      [&](std::uint32_t claude) {
        // Only aaa-listen and bbb-live are reported: ccc-other names another parent, ddd-dead has
        // no pid, the nested worker and psyche name no parent, and eee-spine is a spine.
        make_perch(perches / "aaa-listen",
                   TestPerch{}.with_parent_pid(claude).with_pid(listener.pid("aaa-listen")));
        make_perch(perches / "bbb-live",
                   TestPerch{}.with_state("live").with_parent_pid(claude).with_pid("\"BUSY\""));
        make_perch(
            perches / "ccc-other",
            TestPerch{}.with_parent_pid(claude + 100000).with_pid(listener.pid("ccc-other")));
        make_perch(perches / "ddd-dead", TestPerch{}.with_parent_pid(claude));
        make_perch(perches / "bbb-live" / "nested" / "bbb-live-w1",
                   TestPerch{}.with_state("working").with_pid(listener.pid("bbb-live-w1")));
        make_perch(perches / "bbb-live" / "nested" / "bbb-live-psyche",
                   TestPerch{}.with_state("psyche").with_pid(listener.pid("bbb-live-psyche")));
        make_perch(perches / "eee-spine",
                   TestPerch{}.with_state("spine").with_pid(listener.pid("eee-spine")));
      },
      {}, project);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string listening = "<tamsel-active-perch id=\"aaa-listen\" live=\"false\">\n";
  const std::string live = "<tamsel-active-perch id=\"bbb-live\" live=\"true\">\n";
  const std::string orphan = "<tamsel_orphan_warning id=\"bbb-live\">\n";
  ASSERT_NE(r.out.find(listening), std::string::npos) << r.out;
  ASSERT_NE(r.out.find(live), std::string::npos) << r.out;
  // The live agent's listener is gone: its warning follows its block at once.
  EXPECT_NE(r.out.find("</tamsel-active-perch>\n" + orphan), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(live), r.out.find(orphan));
  for (const char* absent : {"ccc-other", "ddd-dead", "bbb-live-w1", "bbb-live-psyche", "eee-spine"}) {
    EXPECT_EQ(r.out.find(std::string("id=\"") + absent + "\""), std::string::npos) << absent;
  }
  // Resume also writes the project's roster, version 2, listing only the live agent bbb-live with
  // an empty last_used.
  Json roster = Json::parse(read_file(project / ".claude" / "LIVE_AGENT_IDS.json"));
  EXPECT_EQ(roster["version"], 2);
  ASSERT_EQ(roster["ids"].size(), 1u);
  EXPECT_EQ(roster["ids"][0]["id"], "bbb-live");
  EXPECT_EQ(roster["last_used"], "");
}

TEST_F(SessionStartTest, ResumeOfALiveAgentQuotesItsStoredContext) {
  init_repo(project);
  commit_file(project, "README", "app\n", "first");
  // The psyche-download below needs the agent's worktree and its stored live context in place.
  ASSERT_TRUE(ensure_agent_worktree("pemrose"));
  write_file(scratch.vmr_home() / "psyches" / "tracked" / "agents" / "pemrose" / "live_context.md",
             "## Status\nrunning\n\n## Pulse Log (gen1)\npulse\n");
  RunResult download = run_tamsel({"live", "psyche-download", "pemrose"}, {.cwd = project});
  ASSERT_EQ(download.exit_code, 0) << download.err;
  // The expected quote is what psyche-download prints before the Pulse Log heading.
  const std::string payload = download.out.substr(0, download.out.find("## Pulse Log"));
  ASSERT_TRUE(payload.ends_with("running\n\n")) << download.out;

  RunResult r = start("", TestPerch{}.with_state("live").with_pid(listener.pid("pemrose")),
                      {"session-resume"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The quote drops the payload's final "\n\n", so the text ending in "running" runs straight into
  // the closing tag, and it follows the active-perch block directly.
  const std::string block = "</tamsel-active-perch>\n<psyche-context id=\"pemrose\">\n" +
                            payload.substr(0, payload.size() - 2) + "</psyche-context>\n";
  EXPECT_TRUE(r.out.starts_with("<tamsel-active-perch id=\"pemrose\" live=\"true\">\n")) << r.out;
  EXPECT_NE(r.out.find(block), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("</psyche-context>\n")) << r.out;  // its listener lives
}

}  // namespace
}  // namespace tamsel::test
