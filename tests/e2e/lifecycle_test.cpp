// The lifecycle commands end to end: fork, the perch listings, signoff and
// live stop against real listeners, whoami and stop, the clean-up after a
// session, and all of them before a recorded process whose id another has
// taken, each run as the built binary in a scratch home.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "platform/process.hpp"
#include "support/agent_id.hpp"
#include "support/background.hpp"
#include "support/claude_host.hpp"
#include "support/fake_claude.hpp"
#include "support/git_repo.hpp"
#include "support/live_agents.hpp"
#include "support/other_user.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

// The fake's answer to a psyche's fresh session.
constexpr const char* kFreshSession =
    R"({"type":"result","result":"ready","session_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})";

// The binary runs in a working repository `work` with one commit.
class Lifecycle : public HomeTest {
 protected:
  void SetUp() override {
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
  }
  // Whatever a test started lives no longer than the test.
  void TearDown() override {
    for (const char* self : {"pemrose-2", "alpha", "pemrose"}) end_psyche_wrappers(self);
    end_spine("main-spine");
  }
  RunResult run(const std::vector<std::string>& args) const {
    return run_tamsel(args, {.cwd = work_});
  }
  // `poll <id> listen <flags...>` in the working repository, once registered.
  std::unique_ptr<Background> listen(const std::string& id, std::vector<std::string> flags = {}) {
    return listen_as(id, flags, work_);
  }
  std::unique_ptr<Background> listen_psyche(const std::string& self, const std::string& session) {
    return listen(self + "-psyche",
                  {"--psyche", "--parent", self, "--session-id", session, "--once"});
  }
  static fs::path agent(const std::string& id) { return psyche_dir() / "agents" / id; }
  static fs::path flat(const std::string& id) { return tamselery_dir() / id; }
  static fs::path psyche_perch(const std::string& self) {
    return tamselery_dir() / self / "nested" / (self + "-psyche");
  }
  static void publish_wrapper_session(const std::string& self, const std::string& uuid) {
    write_file(psyche_perch(self) / "wrapper-state.json",
               R"({"session_uuid":")" + uuid + R"(","gen":1,"last_fresh_launch_epoch":0})");
  }

  fs::path work_ = scratch.root() / "work";
};

TEST_F(Lifecycle, ForkCopiesTheContextThenHandsOverToTheStart) {
  ASSERT_TRUE(ensure_agent_worktree("pemrose"));
  const std::string slice = "<!-- vmr:source=direct vmr:routed_at=2026-01-01T00:00:00Z -->\n"
                            "where pemrose stands \xe2\x80\x94 bytes\r\n";
  write_file(agent("pemrose") / "live_context.md", slice);

  FakeClaude fake(scratch);
  fake.script("stdout", kFreshSession);

  RunResult forked = run({"live", "fork", "pemrose", "pemrose-2", "--period", "120"});
  EXPECT_EQ(read_file(agent("pemrose-2") / "live_context.md"), slice);
  EXPECT_EQ(git(agent("pemrose-2"), {"log", "-1", "--format=%s"}),
            "context-save: pemrose-2 live_context \u2014 fork");
  // Then the new id starts as a live agent, with its psyche.
  EXPECT_EQ(forked.exit_code, 0) << forked.err;
  const std::optional<std::uint32_t> pid = wrapper_pid("pemrose-2");
  ASSERT_TRUE(pid);
  EXPECT_EQ(forked.out, "FORKED:pemrose -> pemrose-2\nSTARTED:pemrose-2 psyche=pemrose-2-psyche gen=1 pid=" +
                            std::to_string(*pid) + "\n");
  EXPECT_EQ(wrapper_processes("pemrose-2"), std::vector<std::uint32_t>{*pid});
  EXPECT_TRUE(fs::exists(psyche_perch("pemrose-2") / "ready"));
  EXPECT_NE(read_file(agent("pemrose-2") / "sessions.log")
                .find(R"("session_uuid":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","trigger":"boot")"),
            std::string::npos);
}

TEST_F(Lifecycle, ForkRefusalsWriteNothing) {
  FakeClaude fake(scratch);  // what the start would run, so the fork's own refusals speak
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::string new_id;
  } cases[] = {
      {{"live", "fork", "../etc/passwd", "fresh"},
       "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match "
       "[A-Za-z0-9_-]{1,64})\n",
       "fresh"},
      {{"live", "fork", "ghost", "fresh"},
       "NO_CONTEXT:ghost (no agents/ghost/live_context.md \u2014 nothing to fork)\n", "fresh"},
  };
  for (const auto& c : cases) {
    RunResult refused = run(c.args);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.err);
    EXPECT_FALSE(fs::exists(agent(c.new_id)));
    EXPECT_FALSE(fs::exists(flat(c.new_id)));
  }
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "etc"));
}

// A live Self with its psyche and a worker, a listener Self, a stale perch
// and an orphaned directory.
TEST_F(Lifecycle, ListShowsEachPerchInItsGroup) {
  auto self = listen("pemrose", {"--live"});
  auto psyche = listen("pemrose-psyche", {"--psyche", "--parent", "pemrose"});
  auto other = listen("tarvik");
  const auto worker = StandIn::listener({"pemrose-w1"});
  make_perch(flat("pemrose") / "nested" / "pemrose-w1",
             TestPerch{}.with_pid(worker.pid()).with_state("working"));
  make_perch(flat("stale"), TestPerch{}.with_pid(std::to_string(dead_pid())));
  fs::create_directories(flat("orphan"));
  set_age(flat("orphan"), std::chrono::minutes(5));

  RunResult list = run({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "LIVE:pemrose\n"
            "  PSYCHE:pemrose-psyche\n"
            "  WORKING:pemrose-w1\n"
            "LISTENER:tarvik\n");
  EXPECT_EQ(list.err,
            "WARNING: 1 perch directory without a usable info.json (doctor --fix removes it)\n");
  EXPECT_FALSE(fs::exists(flat("stale") / "ready")) << "demoted by the listing";
  EXPECT_TRUE(fs::exists(flat("orphan")));

  RunResult all = run({"list", "--all"});
  EXPECT_EQ(all.out,
            "LIVE:pemrose\n"
            "  PSYCHE:pemrose-psyche\n"
            "  WORKING:pemrose-w1\n"
            "OFFLINE:stale\n"
            "LISTENER:tarvik\n");

  RunResult live = run({"live", "list", "--verbose"});
  EXPECT_EQ(live.exit_code, 0);
  EXPECT_TRUE(live.out.starts_with("LIVE:pemrose pending=0\n    {\"tamsel_id\":\"pemrose\","))
      << live.out;
  EXPECT_NE(live.out.find("\n  PSYCHE:pemrose-psyche pending=0\n      {\"tamsel_id\":"),
            std::string::npos);
  EXPECT_EQ(live.out.find("tarvik"), std::string::npos) << "a plain listener is no live agent";

  // --here: the projects in the records' history against this repository's.
  std::string record = read_file(flat("tarvik") / "info.json");
  record.pop_back();
  write_file(flat("tarvik") / "info.json",
             record + R"(,"project_history":[{"name":"work","branch":"main","first_seen":"t",)"
                      R"("last_seen":"t"}]})");
  EXPECT_EQ(run({"list", "--here"}).out, "LISTENER:tarvik\n");
}

// The psyche's real listener stands in for its wrapper here: it prints what
// the wrapper would read.
TEST_F(Lifecycle, SignoffSendsThePsycheItsEnvelopeAndStopsTheSelf) {
  auto self = listen("alpha", {"--live"});
  auto psyche = listen_psyche("alpha", "sess-psyche");
  publish_wrapper_session("alpha", "cafecafe-1111-2222-3333-444444444444");

  RunResult signed_off = run({"live", "signoff", "alpha", "-m", "good night, all"});
  EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_EQ(signed_off.out, "SIGNED_OFF:alpha psyche=yes\n");

  const std::string line = psyche->read_rest();
  EXPECT_TRUE(line.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << line;
  EXPECT_NE(line.find(" project=\"work\""), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("<br><br>FINAL COMMUNE:<br>good night, all</EVENT>\n")) << line;

  EXPECT_EQ(self->wait(), 128 + SIGKILL) << "the Self's listener is ended";
  EXPECT_FALSE(fs::exists(flat("alpha") / "ready"));
  EXPECT_TRUE(fs::exists(flat("alpha") / "info.json"));
  EXPECT_NE(read_file(agent("alpha") / "live_context.md").find("good night, all"),
            std::string::npos);
  EXPECT_NE(read_file(agent("alpha") / "sessions.log")
                .find(R"("session_uuid":"cafecafe-1111-2222-3333-444444444444","trigger":"signoff")"),
            std::string::npos);
}

// The same road with the psyche's real wrapper: it hears the envelope
// through its inner poll, runs its final turn and ends the generation.
TEST_F(Lifecycle, SignoffOfASelfWithALiveWrapperEndsBoth) {
  const AsClaudeCode session;  // the Self's, which its psyche's wrapper watches
  FakeClaude fake(scratch);
  fake.script("stdout", kFreshSession, 1);
  fake.script("stdout", "saved");
  auto self = listen("alpha", {"--live"});
  ASSERT_EQ(run({"live", "start", "alpha", "--period", "0"}).exit_code, 0);
  const std::uint32_t wrapper = wrapper_pid("alpha").value_or(0);

  RunResult signed_off = run({"live", "signoff", "alpha", "-m", "good night, all"});
  EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
  EXPECT_EQ(signed_off.out, "SIGNED_OFF:alpha psyche=yes\n");

  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(wrapper); }));
  ASSERT_EQ(fake.runs(), 2);
  const std::string final_turn = fake.input(2);
  EXPECT_NE(final_turn.find("Inbound init_signoff envelope"), std::string::npos) << final_turn;
  EXPECT_NE(final_turn.find("FINAL COMMUNE:\ngood night, all"), std::string::npos) << final_turn;
  EXPECT_FALSE(fs::exists(psyche_perch("alpha") / "ready"));
  EXPECT_EQ(self->wait(), 128 + SIGKILL) << "the Self's listener is ended";
  EXPECT_FALSE(fs::exists(flat("alpha") / "ready"));
  EXPECT_TRUE(fs::exists(flat("alpha") / "info.json"));
  EXPECT_NE(read_file(agent("alpha") / "sessions.log")
                .find(R"("session_uuid":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","trigger":"signoff")"),
            std::string::npos);
}

TEST_F(Lifecycle, SignoffWithoutAListeningPsycheSpoolsTheEnvelope) {
  make_perch(psyche_perch("alpha"), TestPerch{}.with_state("psyche"));
  make_perch(flat("alpha"), TestPerch{}.with_state("live"));
  publish_wrapper_session("alpha", "u-1");
  RunResult signed_off = run({"signoff", "alpha"});
  EXPECT_EQ(signed_off.out, "SIGNED_OFF:alpha psyche=yes\n");

  auto drained = run({"poll", "alpha-psyche", "listen", "--psyche", "--parent", "alpha", "--once"});
  EXPECT_TRUE(drained.out.starts_with("<EVENT type=\"init_signoff\"")) << drained.out;
  EXPECT_EQ(drained.out.find("FINAL COMMUNE"), std::string::npos);

  RunResult stash = run({"stash", "alpha", "false"});
  EXPECT_EQ(stash.out, "SIGNED_OFF:alpha psyche=no\n");
  RunResult bad = run({"live", "signoff", "al/pha"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "INVALID_ID:al/pha\n");
}

TEST_F(Lifecycle, LiveStopEndsThePsychesGenerationAndLeavesTheSelf) {
  auto self = listen("alpha", {"--live"});
  auto psyche = listen_psyche("alpha", "sess-psyche");
  publish_wrapper_session("alpha", "u-2");

  RunResult stopped = run({"live", "stop", "alpha"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "STOPPED:alpha\n");
  const std::string line = psyche->read_rest();
  EXPECT_TRUE(line.starts_with("<EVENT type=\"init_signoff\"")) << line;
  EXPECT_EQ(line.find("FINAL COMMUNE"), std::string::npos);
  EXPECT_TRUE(fs::exists(flat("alpha") / "ready"));
  EXPECT_EQ(self->wait(std::chrono::milliseconds(0)), std::nullopt) << "the Self still listens";

  RunResult not_live = run({"live", "stop", "tarvik"});
  EXPECT_EQ(not_live.exit_code, 1);
  EXPECT_EQ(not_live.err, "NOT_LIVE:tarvik (no psyche perch is up)\n");
  EXPECT_EQ(run({"live", "stop"}).exit_code, 2);
}

TEST_F(Lifecycle, WhoamiNamesThePerchOfTheCallingSession) {
  make_perch(flat("alpha"), TestPerch{}.with_session("sess-a"));
  make_perch(flat("beta"), TestPerch{}.with_state("live").with_session("sess-b"));
  make_perch(flat("gamma"), TestPerch{}.with_session("sess-g").not_ready());
  make_perch(psyche_perch("beta"), TestPerch{}.with_state("psyche").with_session("sess-p"));
  const struct {
    std::optional<std::string> claude_session, tamsel_session;
    std::string out;
  } cases[] = {
      {std::nullopt, "sess-b", "beta\n"},
      {"sess-a", "sess-b", "alpha\n"},  // Claude Code's own variable first
      {std::nullopt, "sess-g", ""},     // offline: no active perch
      {std::nullopt, "sess-p", ""},     // a psyche's session is not a Self's
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    scratch.set_env("CLAUDE_CODE_SESSION_ID", c.claude_session);
    scratch.set_env("TAMSEL_SESSION_ID", c.tamsel_session);
    RunResult who = run({"whoami"});
    EXPECT_EQ(who.out, c.out) << c.tamsel_session.value_or("-");
    EXPECT_EQ(who.exit_code, c.out.empty() ? 1 : 0);
    EXPECT_EQ(who.err, c.out.empty() ? "NO_PERCH: no active perch belongs to this session\n" : "");
  }
  const std::string before = read_file(flat("alpha") / "info.json");

  // Without a session it is the perch whose Claude Code process we run under.
  scratch.set_env("CLAUDE_CODE_SESSION_ID", std::nullopt);
  scratch.set_env("TAMSEL_SESSION_ID", std::nullopt);
  ClaudeHost host(scratch.root() / "host");
  RunResult hosted = host.run({"whoami"}, "", [&](std::uint32_t claude) {
    make_perch(flat("delta"), TestPerch{}.with_parent_pid(claude).with_session("old"));
  });
  EXPECT_EQ(hosted.exit_code, 0) << hosted.err;
  EXPECT_EQ(hosted.out, "delta\n");
  EXPECT_EQ(read_file(flat("alpha") / "info.json"), before) << "whoami writes no record";
  EXPECT_NE(read_file(flat("delta") / "info.json").find(R"("session_id":"old")"), std::string::npos);
}

TEST_F(Lifecycle, StopEndsTheListenerAndKeepsTheRecord) {
  auto self = listen("alpha", {"--live"});
  RunResult stopped = run({"stop", "alpha"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "STOPPED:alpha\n");
  EXPECT_EQ(self->wait(), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(flat("alpha") / "ready"));
  EXPECT_TRUE(fs::exists(flat("alpha") / "info.json"));

  make_perch(psyche_perch("alpha"), TestPerch{}.with_state("psyche"));
  make_perch(flat("alpha") / "nested" / "alpha-w1", TestPerch{}.with_state("working"));
  fs::create_directories(scratch.root() / "elsewhere");
  make_perch(scratch.root() / "elsewhere" / "linked");
  fs::create_directory_symlink(scratch.root() / "elsewhere" / "linked", flat("linked"));
  const struct {
    std::string id, err;
  } refused[] = {
      {"al/pha", "INVALID_ID:al/pha\n"},
      {"..", "INVALID_ID:..\n"},
      {"alpha-psyche", "STOP_INVALID:alpha-psyche is a psyche: its generation ends with `live stop alpha`\n"},
      {"alpha-w1", "STOP_INVALID:alpha-w1 is a worker: it goes offline when its subagent stops\n"},
      {"nobody", "NO_PERCH:nobody\n"},
      {"linked", "PERCH_REFUSED: " + flat("linked").native() +
                     " is a symbolic link, which is not followed\n"},
  };
  for (const auto& c : refused) {
    RunResult r = run({"stop", c.id});
    EXPECT_EQ(r.exit_code, 1) << c.id;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(fs::exists(psyche_perch("alpha") / "ready"));
  EXPECT_TRUE(fs::exists(flat("alpha") / "nested" / "alpha-w1" / "ready"));
  EXPECT_TRUE(fs::exists(scratch.root() / "elsewhere" / "linked" / "ready"));
  EXPECT_FALSE(fs::exists(flat("nobody")));
}

TEST_F(Lifecycle, StopAllTakesEveryFlatPerchDownAndStopAloneTheSessionsOwn) {
  auto self = listen("alpha", {"--live"});
  make_perch(flat("beta"), TestPerch{}.with_session("sess-b"));  // its pid names no process
  make_perch(flat("gamma"), TestPerch{}.not_ready());
  make_perch(flat("delta-spine"), TestPerch{}.with_state("spine"));
  make_perch(psyche_perch("alpha"), TestPerch{}.with_state("psyche"));

  // Under a Claude Code process of its own: no perch was made under it.
  ClaudeHost host(scratch.root() / "host");
  RunResult own = host.run({"stop"}, "");
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_TRUE(own.err.starts_with("STOP_INVALID: no perch belongs to this session")) << own.err;
  scratch.set_env("TAMSEL_SESSION_ID", "sess-b");
  own = run({"stop"});
  EXPECT_EQ(own.out, "STOPPED:beta\n");
  EXPECT_FALSE(fs::exists(flat("beta") / "ready"));
  make_perch(flat("beta"));

  RunResult all = run({"stop", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "STOPPED:alpha\nSTOPPED:beta\nSTOPPED:delta-spine\n");
  EXPECT_EQ(self->wait(), 128 + SIGKILL);
  for (const char* id : {"alpha", "beta", "delta-spine"}) {
    EXPECT_FALSE(fs::exists(flat(id) / "ready")) << id;
    EXPECT_TRUE(fs::exists(flat(id) / "info.json")) << id;
  }
  EXPECT_TRUE(fs::exists(psyche_perch("alpha") / "ready")) << "the psyche follows its Self itself";

  RunResult none = run({"stop", "--all"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "no perches to stop\n");
}

// Two listeners of one id, as when a listener is armed again beside one
// that runs: the newer takes the registration and the record, and whichever
// ends first, the record names the one left, and `stop` ends it.
TEST_F(Lifecycle, TheRecordNamesTheListenerThatRunsAndStopEndsEveryOne) {
  auto record_pid = [&](const std::string& id) {
    return nlohmann::json::parse(read_file(flat(id) / "info.json"))["pid"];
  };
  for (const bool newer_ends_first : {true, false}) {
    SCOPED_TRACE(newer_ends_first ? "the newer ends first" : "the older ends first");
    auto older = listen("dup");
    auto newer = listen("dup");
    EXPECT_EQ(record_pid("dup"), newer->pid());
    Background& ends = newer_ends_first ? *newer : *older;
    Background& stays = newer_ends_first ? *older : *newer;
    ends.signal(SIGTERM);
    ASSERT_TRUE(ends.wait());
    // The one left registers again once the other has gone, and names
    // itself in the record.
    EXPECT_TRUE(eventually([&] {
      return lookup_agent(test::id("dup"), tamselery_dir()).value_or(Registration{}).pid ==
                 static_cast<std::uint32_t>(stays.pid()) &&
             record_pid("dup") == stays.pid();
    })) << read_file(flat("dup") / "info.json");

    RunResult stopped = run({"stop", "dup"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "STOPPED:dup\n");
    EXPECT_EQ(stays.wait(), 128 + SIGKILL);
    EXPECT_EQ(record_pid("dup"), "BUSY");
  }

  // A listener that gave its registration away, and one typed with an
  // option before its id, on a perch already taken offline: `stop --all`
  // ends both, the record naming neither.
  auto gave_away = listen("zedc");
  Background typed({"poll", "--live", "zedc", "listen", "--timeout", "100"});
  ASSERT_TRUE(eventually([&] {
    return lookup_agent(test::id("zedc"), tamselery_dir()).value_or(Registration{}).pid ==
           static_cast<std::uint32_t>(typed.pid());
  }));
  write_file(flat("zedc") / "info.json",
             perch_record("zedc", TestPerch{}.with_state("live").with_pid("\"BUSY\"")));
  fs::remove(flat("zedc") / "ready");
  RunResult all = run({"stop", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "STOPPED:zedc\n");
  EXPECT_EQ(gave_away->wait(), 128 + SIGKILL);
  EXPECT_EQ(typed.wait(), 128 + SIGKILL);
}

// A listener that `stop` may not end (it leads the process group that
// `stop` runs in): `stop` says which one still runs and fails, and the
// perch stays up, as its listener does.
TEST_F(Lifecycle, StopNamesTheListenerItCouldNotEnd) {
  const fs::path said = scratch.root() / "said";
  const std::string script =
      "(i=0; until [ -e \"$1/grp/ready\" ] || [ $i -ge 2400 ]; do sleep 0.05; i=$((i+1)); done; "
      "\"$2\" stop grp >\"$3\" 2>&1; echo $? >>\"$3\") & exec \"$2\" poll grp listen";
  Background leader(Background::Program{"/bin/sh"},
                    {"-c", script, "sh", tamselery_dir().string(), tamsel_binary().string(),
                     said.string()});
  ASSERT_TRUE(eventually([&] { return read_file(said).ends_with("\n1\n"); })) << read_file(said);
  EXPECT_EQ(read_file(said),
            fmt::format("STOP_FAILED:grp listener {0} still runs (refusing to end process {0}: it "
                        "is this process or its group)\n1\n",
                        leader.pid()));
  EXPECT_EQ(leader.wait(std::chrono::milliseconds(0)), std::nullopt) << "it still runs";
  EXPECT_TRUE(fs::exists(flat("grp") / "ready"));
}

// A listener of the same id in another home, whose pid this home's record
// and registration name (as once this home's listener has died and its pid
// has gone to that one): none of the commands that end this home's
// listeners ends it, and each still ends this home's own.
TEST_F(Lifecycle, OnlyThisHomesListenersEndWhateverItsRecordNames) {
  const fs::path other = scratch.root() / "other-home";
  scratch.set_env("VMR_HOME", other.string());
  auto theirs = listen("pem");
  scratch.set_env("VMR_HOME", scratch.vmr_home().string());
  const auto their_pid = static_cast<std::uint32_t>(theirs->pid());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"stop", "pem"},
                                               {"stop", "--all"},
                                               {"live", "signoff", "pem", "false"},
                                               {"cleanup-session", "sess-1"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto ours = listen("pem", {"--session-id", "sess-1"});
    auto record = nlohmann::json::parse(read_file(flat("pem") / "info.json"));
    record["pid"] = their_pid;
    write_file(flat("pem") / "info.json", record.dump());
    ASSERT_TRUE(register_agent(test::id("pem"), "127.0.0.1:1", their_pid, tamselery_dir()));

    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ours->wait(), 128 + SIGKILL);
    EXPECT_EQ(theirs->wait(std::chrono::milliseconds(0)), std::nullopt) << "theirs still runs";
    EXPECT_FALSE(fs::exists(flat("pem") / "ready"));
    EXPECT_EQ(nlohmann::json::parse(read_file(flat("pem") / "info.json"))["pid"], "BUSY");
  }
  EXPECT_EQ(lookup_agent(test::id("pem"), other / "tamselery").value_or(Registration{}).pid,
            their_pid);
  EXPECT_TRUE(fs::exists(other / "tamselery" / "pem" / "ready"));
}

TEST_F(Lifecycle, RebootSaysItIsNotAvailable) {
  make_perch(flat("alpha"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"reboot"}, {"reboot", "alpha"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("NOT_AVAILABLE: reboot is not available in this build")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
  EXPECT_TRUE(fs::exists(flat("alpha") / "ready"));
}

TEST_F(Lifecycle, CleanupSessionTouchesOnlyTheNamedSession) {
  auto one = listen("one", {"--session-id", "sess-1"});
  auto two = listen("two", {"--session-id", "sess-2"});
  auto psyche = listen("alpha-psyche", {"--psyche", "--parent", "alpha", "--session-id", "sess-1"});

  RunResult cleaned = run({"cleanup-session", "sess-1"});
  EXPECT_EQ(cleaned.exit_code, 0);
  EXPECT_EQ(cleaned.out, "");
  EXPECT_EQ(cleaned.err, "\x1b[36m\u2716 CLEANED:one (session cleanup)\x1b[0m\n");
  EXPECT_EQ(one->wait(), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(flat("one") / "ready"));
  EXPECT_TRUE(fs::exists(flat("one") / "info.json"));
  EXPECT_TRUE(fs::exists(flat("two") / "ready"));
  EXPECT_TRUE(fs::exists(psyche_perch("alpha") / "ready"));
  EXPECT_EQ(two->wait(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(psyche->wait(std::chrono::milliseconds(0)), std::nullopt);

  RunResult empty = run_tamsel({"cleanup-session", ""});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "INVALID_SESSION: empty session id\n");
}

// A listener killed so that its record stays, a spine record and a psyche
// wrapper's pid file: each names an id that another process has taken (an
// unrelated program; the psyche's poll, which names its Self only after
// --parent; a listener of the Self's own words but of another user). Every
// command that signals a recorded process or judges it alive leaves that
// process alone and takes the agent for gone.
TEST_F(Lifecycle, NoCommandSignalsOrTrustsAProcessThatTookARecordedId) {
  Background unrelated(Background::Program{"/bin/sleep"}, {"600"});
  const auto taken = static_cast<std::uint32_t>(unrelated.pid());
  auto taken_alive = [&] { return platform::is_process_alive(taken); };
  // The record as the dead process left it, its pid now another's, and its
  // perch up.
  auto name_taken_pid = [&](const fs::path& perch, std::uint32_t pid) {
    auto record = nlohmann::json::parse(read_file(perch / "info.json"));
    record["pid"] = pid;
    write_file(perch / "info.json", record.dump());
    write_file(perch / "ready", "");
  };
  const fs::path psyche = psyche_perch("pemrose");
  const fs::path pid_file = status_dir() / ".psyche-wrapper-pemrose.pid";

  auto listener = listen("pemrose", {"--live", "--session-id", "sess-1"});
  listener->signal(SIGKILL);
  ASSERT_TRUE(listener->wait());
  listener.reset();

  const StandIn psyche_poll = StandIn::with_words(
      {"poll", "pemrose-psyche", "listen", "--psyche", "--parent", "pemrose", "--once"});
  const OtherUserStandIn other_user({"poll", "pemrose", "listen", "--live"});
  std::vector<std::pair<std::string, std::uint32_t>> takers{
      {"a sleep", taken}, {"the psyche's poll", psyche_poll.number()}};
  if (other_user.why_not().empty()) {
    takers.emplace_back("another user's listener", other_user.number());
  } else {
    std::printf("no process of another user takes the id: %s\n", other_user.why_not().c_str());
  }
  for (const auto& [taker, pid] : takers) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"stop", "pemrose"},
                                                 {"stop", "--all"},
                                                 {"live", "signoff", "pemrose", "false"},
                                                 {"cleanup-session", "sess-1"}}) {
      name_taken_pid(flat("pemrose"), pid);
      RunResult r = run_tamsel(args);
      EXPECT_EQ(r.exit_code, 0) << taker << ", " << args[0] << ": " << r.err;
      EXPECT_TRUE(platform::is_process_alive(pid)) << taker << ", " << args[0] << " " << args[1];
      EXPECT_FALSE(fs::exists(flat("pemrose") / "ready"))
          << taker << ": the agent is taken for gone";
    }
  }

  make_perch(flat("main-spine"), TestPerch{}.with_state("spine"));
  name_taken_pid(flat("main-spine"), taken);
  EXPECT_EQ(run_tamsel({"stop", "main-spine"}).out, "STOPPED:main-spine\n");
  EXPECT_TRUE(taken_alive());

  // A spine record and a wrapper pid file naming it: the boot starts a spine
  // of its own, whose touch reports the psyche's wrapper dead to its Self.
  name_taken_pid(flat("main-spine"), taken);
  make_perch(psyche, TestPerch{}.with_state("psyche"));
  write_file(pid_file, std::to_string(taken));
  RunResult booted = run_tamsel({"live", "boot-spine", "main"});
  EXPECT_EQ(booted.exit_code, 0) << booted.err;
  EXPECT_TRUE(booted.out.starts_with("STARTED:main-spine touch=main-touch pid=")) << booted.out;
  EXPECT_TRUE(eventually([] {
    for (const SpoolRow& row : peek_all_at(flat("pemrose")).value_or(std::vector<SpoolRow>{})) {
      if (row.body.starts_with("PSYCHE_DEAD: pemrose-psyche\n")) return true;
    }
    return false;
  }));

  const std::string doctor = run_tamsel({"doctor"}).out;
  EXPECT_NE(doctor.find("pid:.psyche-wrapper-pemrose.pid"), std::string::npos) << doctor;
  EXPECT_NE(doctor.find("dead pid " + std::to_string(taken) + "\n"), std::string::npos) << doctor;

  // Neither a start nor a revive takes the wrapper for alive.
  FakeClaude fake(scratch);
  fake.script("stdout", kFreshSession);
  RunResult started = run({"live", "start", "pemrose", "--period", "0"});
  EXPECT_TRUE(started.out.starts_with("STARTED:pemrose psyche=pemrose-psyche gen=1 ")) << started.err;
  end_psyche_wrappers("pemrose");
  write_file(pid_file, std::to_string(taken));
  RunResult revived = run({"live", "revive", "pemrose", "--period", "0"});
  EXPECT_TRUE(revived.out.starts_with("REVIVED:pemrose psyche=pemrose-psyche gen=2 "))
      << revived.err;

  EXPECT_TRUE(taken_alive());
}

}  // namespace
}  // namespace tamsel::test
