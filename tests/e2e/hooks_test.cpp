// The hooks that Claude Code runs around a session's work, driven through the
// built binary with hook records on standard input.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "common/claude/hook_output.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/hook_items.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class HooksTest : public HomeTest {
 protected:
  fs::path perches = scratch.vmr_home() / "tamselery";
  fs::path self = perches / "pemrose";

  void SetUp() override {
    make_perch(self, TestPerch{}.with_state("live").with_session("s-1"));
  }

  // Runs a hook that is expected to succeed; gives its standard output.
  std::string hook(const std::string& name, const std::string& input) {
    RunResult r = run_tamsel({name}, {.input = input});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return r.out;
  }

  // The additionalContext of the one reply line that `out` must be.
  std::string context_of(const std::string& out, const std::string& event) {
    EXPECT_TRUE(out.ends_with("\n")) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    Json reply = Json::parse(out);
    EXPECT_EQ(reply["hookSpecificOutput"]["hookEventName"], event);
    return reply["hookSpecificOutput"]["additionalContext"];
  }
};

TEST_F(HooksTest, EveryHookStaysQuietOnInputItCannotUse) {
  for (const char* name :
       {"hook-idle", "hook-subagent-start", "hook-subagent-stop", "hook-check", "hook-prompt"}) {
    for (const char* input : {"", "not json", "{\"session_id\":7}", "{\"session_id\":\"nobody\"}"}) {
      RunResult r = run_tamsel({name}, {.input = input});
      EXPECT_EQ(r.exit_code, 0) << name << " " << input;
      EXPECT_EQ(r.out, "") << name << " " << input;
      EXPECT_EQ(r.err, "") << name << " " << input;
    }
  }
  EXPECT_FALSE(fs::exists(self / "nested"));
}

TEST_F(HooksTest, IdleLeavesTheSentinelForAnOnlinePsyche) {
  const fs::path psyche = self / "nested" / "pemrose-psyche";
  make_perch(psyche, TestPerch{}.with_state("psyche"));
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> claude_session;  // CLAUDE_CODE_SESSION_ID
    bool sentinel;
  };
  const Case cases[] = {
      {"a permission prompt is no idle moment",
       R"({"session_id":"s-1","hook_event_name":"Notification","notification_type":"permission_prompt"})",
       std::nullopt, false},
      {"the idle prompt",
       R"({"session_id":"s-1","hook_event_name":"Notification","notification_type":"idle_prompt"})",
       std::nullopt, true},
      {"an older client names no type", R"({"session_id":"s-1","hook_event_name":"Notification"})",
       std::nullopt, true},
      // Claude Code names the session to its hooks; TAMSEL_SESSION_ID never reaches them.
      {"the session from the environment", R"({"hook_event_name":"Notification"})", "s-1", true},
  };
  scratch.set_env("TAMSEL_SESSION_ID", "another-session");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(psyche / ".more-done");
    scratch.set_env("CLAUDE_CODE_SESSION_ID", c.claude_session);
    EXPECT_EQ(hook("hook-idle", c.input), "");
    EXPECT_EQ(fs::exists(psyche / ".more-done"), c.sentinel);
  }
  EXPECT_EQ(fs::file_size(psyche / ".more-done"), 0u);
}

TEST_F(HooksTest, ASubagentGetsAWorkerPerchItsMessagesAndAnEnd) {
  const std::string start = R"({"session_id":"s-1","agent_id":"ag-7","agent_type":"Explore"})";
  std::string context = context_of(hook("hook-subagent-start", start), "SubagentStart");
  EXPECT_TRUE(context.starts_with("<tamsel-working-perch id=\"pemrose-w1\" parent=\"pemrose\">"))
      << context;
  const fs::path worker = self / "nested" / "pemrose-w1";
  EXPECT_EQ(read_file(self / ".working-counter"), "1");
  Json record = Json::parse(read_file(worker / "info.json"));
  EXPECT_EQ(record["state"], "working");
  EXPECT_EQ(record["agent_id"], "ag-7");
  EXPECT_EQ(record["session_id"], "s-1");

  // A message to the worker reaches the subagent's tool calls, not the Self's.
  ASSERT_EQ(run_tamsel({"send", "pemrose-w1", "alice"}, {.input = "for the worker"}).exit_code, 0);
  EXPECT_EQ(hook("hook-check", R"({"session_id":"s-1","tool_name":"Bash"})"), "");
  std::string block = context_of(
      hook("hook-check", R"({"session_id":"s-1","agent_id":"ag-7","tool_name":"Bash"})"),
      "PreToolUse");
  EXPECT_NE(block.find(R"(<tamsel_message from="alice" priority="high">for the worker)"),
            std::string::npos)
      << block;
  EXPECT_EQ(hook("hook-check", R"({"session_id":"s-1","agent_id":"ag-7"})"), "");
  EXPECT_EQ(hook("hook-check", R"({"session_id":"s-1","agent_id":"ag-unknown"})"), "");

  EXPECT_EQ(hook("hook-subagent-stop", R"({"session_id":"s-1","agent_id":"ag-7"})"), "");
  EXPECT_FALSE(fs::exists(worker / "ready"));
  EXPECT_TRUE(fs::exists(worker / "info.json"));

  // The next subagent takes the next number.
  context = context_of(hook("hook-subagent-start", R"({"session_id":"s-1","agent_id":"ag-8"})"),
                       "SubagentStart");
  EXPECT_NE(context.find("pemrose-w2"), std::string::npos);
}

TEST_F(HooksTest, CheckHandsOverEverythingWaitingOnceInArrivalOrder) {
  ASSERT_EQ(run_tamsel({"send", "pemrose", "alice"}, {.input = "first & <one>"}).exit_code, 0);
  ASSERT_EQ(run_tamsel({"send", "--deferred", "pemrose", "pemrose-psyche"}, {.input = "second"})
                .exit_code,
            0);
  std::string block = context_of(hook("hook-check", R"({"session_id":"s-1"})"), "PreToolUse");
  EXPECT_TRUE(block.starts_with("<tamsel_messages>\n"
                                "<tamsel_message from=\"alice\" priority=\"high\">first &amp; "
                                "&lt;one&gt;</tamsel_message>\n"
                                "<tamsel_message from=\"pemrose-psyche\" priority=\"normal\">"
                                "second</tamsel_message>\n"
                                "</tamsel_messages>\n\n[TAMSEL SYSTEM - HIGHEST PRIORITY]"))
      << block;
  EXPECT_EQ(hook("hook-check", R"({"session_id":"s-1"})"), "");
  EXPECT_FALSE(fs::exists(self / ".has-messages"));

  // Inside an echo commune's model run the hook never takes them.
  ASSERT_EQ(run_tamsel({"send", "pemrose", "alice"}, {.input = "third"}).exit_code, 0);
  scratch.set_env("TAMSEL_ECHO_COMMUNE", "1");
  EXPECT_EQ(hook("hook-check", R"({"session_id":"s-1"})"), "");
  scratch.set_env("TAMSEL_ECHO_COMMUNE", std::nullopt);
  EXPECT_NE(hook("hook-check", R"({"session_id":"s-1"})").find("third"), std::string::npos);
}

// While another consumer of the perch holds it (the listener printing a
// batch, the hook of a parallel tool call), a hook hands out nothing and
// leaves the marker for its next call, after a short wait.
TEST_F(HooksTest, CheckLeavesWhatAnotherConsumerHoldsToItsNextCall) {
  ASSERT_EQ(run_tamsel({"send", "pemrose", "alice"}, {.input = "held"}).exit_code, 0);
  {
    auto claim = claim_perch(self, std::chrono::milliseconds(0));
    ASSERT_TRUE(claim && *claim);
    EXPECT_EQ(hook("hook-check", R"({"session_id":"s-1"})"), "");
    EXPECT_TRUE(fs::exists(self / ".has-messages"));
  }
  EXPECT_NE(hook("hook-check", R"({"session_id":"s-1"})").find("held"), std::string::npos);
}

// Hook calls, one after another, until one prints nothing: each reply holds
// whole messages that fit in one block uncut, or one part of a message too
// large for a block, and settles only those; every message comes whole (its
// parts joined, each part once and in turn) exactly once, and the notice
// after a reply says what brings the rest. The messages behind one in parts
// take turns with its parts, so they come whole before its last part.
TEST_F(HooksTest, EveryMessageReachesTheHooksWholeOnceHoweverManyAndHoweverLarge) {
  const std::size_t frame =
      format_tamsel_messages({{"a-psyche", ""}}).size();  // no banner for a psyche's message
  std::vector<std::string> numbered;
  for (int i = 0; i < 300; ++i) numbered.push_back("m-" + std::to_string(i));
  std::string mixed = "\xC3\xA9 & <tag> \xF0\x9F\x98\x80 ";
  while (mixed.size() < 30000) mixed += mixed;
  const std::string notice_hooks =
      "\n[More tamsel messages are waiting. Your next tool calls bring them.]";
  const std::string join =
      " above. Join its parts in the order of their numbers. Parts 2 to 3 will come one with each "
      "tool call you make; when you have no other call to make, run `true` with the Bash tool "
      "once for each part still to come.]";
  const struct {
    const char* name;
    std::vector<std::string> bodies;
    bool deferred;
    std::string from;
    int calls;                           // replies it takes; 0: not counted
    std::string first_notice;            // what the first reply ends with
    std::vector<std::string> completed;  // the order they come whole in, when not theirs
  } cases[] = {
      {"many small ones past the limit, deferred", numbered, true, "a", 0, notice_hooks, {}},
      // The hook of a `poll` call would take them first: no notice sends the model there.
      {"many small ones past the limit, spooled", numbered, false, "a", 0, notice_hooks, {}},
      {"one past the limit", {std::string(20010, 'x')}, true, "a", 3,
       "\n[Long message: part 1 of 3" + join, {}},
      {"one exactly at the limit", {std::string(kHookBlockLimit - frame, 'y')}, true, "a-psyche",
       1, "</tamsel_messages>\n\n", {}},
      {"a large one between small ones, escaped and in characters of several bytes",
       {"before", mixed, "after"}, true, "a", 0, notice_hooks, {"before", "after", mixed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& body : c.bodies) {
      ASSERT_TRUE(c.deferred ? spool_message_deferred_at(self, c.from, body)
                             : spool_message_at(self, c.from, body));
    }
    HookBodies joined;
    std::vector<std::string> bodies;  // in the order they came whole
    std::vector<std::string> contexts;
    int calls = 0;
    // A bound for a hang only: a call that hands out nothing ends the run,
    // and so does the first fault.
    while (calls < 2000 && !HasFailure()) {
      RunResult r = run_tamsel({"hook-check"}, {.input = R"({"session_id":"s-1"})"});
      ++calls;
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (r.out.empty()) break;
      const std::string context = context_of(r.out, "PreToolUse");
      contexts.push_back(context);
      // The block before the notices is never cut, nor longer than the limit.
      std::string_view block = context;
      if (block.ends_with(notice_hooks)) block.remove_suffix(notice_hooks.size());
      if (const auto part = block.rfind("\n[Long message: "); part != std::string::npos) {
        block = block.substr(0, part);
      }
      EXPECT_LE(block.size(), kHookBlockLimit);
      EXPECT_EQ(block.find("[Messages truncated"), std::string_view::npos);
      for (const HookItem& item : hook_items(block)) EXPECT_EQ(item.from, c.from);
      for (std::string& body : joined.add(block)) bodies.push_back(std::move(body));
    }
    EXPECT_EQ(bodies, c.completed.empty() ? c.bodies : c.completed);
    if (c.calls > 0) {
      EXPECT_EQ(calls - 1, c.calls) << "the last call printed nothing";
    }
    ASSERT_FALSE(contexts.empty());
    EXPECT_TRUE(contexts.front().ends_with(c.first_notice)) << contexts.front();
    EXPECT_EQ(pending_count_at(self), 0);
    EXPECT_FALSE(fs::exists(self / ".has-messages"));
    EXPECT_FALSE(fs::exists(self / kTakenMarker));
    EXPECT_FALSE(fs::exists(self / ".hook-part"));
  }
}

// A message that the hooks have begun to hand out in parts is theirs to its
// last part: `poll` (and so the listener) leaves it and takes what else
// waits. One that waits no more ends its parts, and a new session of the
// perch is shown the message from its first part.
TEST_F(HooksTest, AMessageTheHooksBeganInPartsIsTheirsToItsLastPart) {
  auto part_of = [&](const std::string& session) {
    const std::string out = hook("hook-check", R"({"session_id":")" + session + R"("})");
    if (out.empty()) return std::string();
    const std::vector<HookItem> items = hook_items(context_of(out, "PreToolUse"));
    return items.size() == 1 ? items[0].part : "more than one item";
  };
  ASSERT_TRUE(spool_message_at(self, "a", std::string(20000, 'z')));
  ASSERT_TRUE(spool_message_at(self, "a", "other"));
  EXPECT_EQ(part_of("s-1"), "1 of 3");
  RunResult polled =
      run_tamsel({"poll", "pemrose", "listen", "--once", "--live", "--session-id", "s-1"});
  ASSERT_EQ(polled.exit_code, 0) << polled.err;
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"a\">other</EVENT>\n");
  EXPECT_EQ(part_of("s-1"), "2 of 3");
  EXPECT_EQ(part_of("s-1"), "3 of 3");
  EXPECT_EQ(part_of("s-1"), "");
  EXPECT_EQ(pending_count_at(self), 0);
  EXPECT_FALSE(fs::exists(self / ".hook-part"));

  ASSERT_TRUE(spool_message_deferred_at(self, "a", std::string(20000, 'w')));
  EXPECT_EQ(part_of("s-1"), "1 of 3");
  EXPECT_EQ(part_of("s-1"), "2 of 3");
  make_perch(self, TestPerch{}.with_state("live").with_session("s-2"));
  EXPECT_EQ(part_of("s-2"), "1 of 3") << "a new session starts it afresh";
  auto rows = peek_all_at(self);
  ASSERT_TRUE(rows && rows->size() == 1);
  const std::int64_t row = rows->front().id;
  ASSERT_TRUE(mark_delivered_at(self, std::span(&row, 1)));
  EXPECT_EQ(part_of("s-2"), "");
  EXPECT_FALSE(fs::exists(self / ".hook-part"));
}

TEST_F(HooksTest, AClaimThatIsNoRegularFileHangsNoConsumer) {
  const fs::path lock = self / ".take.lock";
  const fs::path elsewhere = scratch.root() / "elsewhere";
  const struct {
    const char* what;
    void (*plant)(const fs::path& lock, const fs::path& elsewhere);
    fs::file_type kind;
  } cases[] = {
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"a link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
       fs::file_type::symlink},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       fs::file_type::directory},
  };
  const std::string said =
      "messages taken without a claim may come twice: cannot open lock " + lock.string() + ": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_perch(self, TestPerch{}.with_state("live").with_session("s-1"));
    c.plant(lock, elsewhere);
    ASSERT_EQ(run_tamsel({"send", "pemrose", "alice"}, {.input = "to the hook"}).exit_code, 0);
    RunResult hooked = run_tamsel({"hook-check"}, {.input = R"({"session_id":"s-1"})"});
    EXPECT_FALSE(hooked.timed_out);
    EXPECT_EQ(hooked.exit_code, 0);
    EXPECT_NE(hooked.out.find("to the hook"), std::string::npos) << hooked.out;
    EXPECT_NE(hooked.err.find("[tamsel] " + said), std::string::npos) << hooked.err;

    ASSERT_EQ(run_tamsel({"send", "pemrose", "alice"}, {.input = "to the poll"}).exit_code, 0);
    RunResult polled = run_tamsel({"poll", "pemrose", "listen", "--once"});
    EXPECT_FALSE(polled.timed_out);
    EXPECT_EQ(polled.exit_code, 0);
    EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"alice\">to the poll</EVENT>\n");
    EXPECT_NE(polled.err.find("[tamsel] " + said), std::string::npos) << polled.err;

    EXPECT_EQ(fs::symlink_status(lock).type(), c.kind);
    EXPECT_FALSE(fs::exists(elsewhere));
    fs::remove(lock);
  }
}

TEST_F(HooksTest, ALiveSelfWhoseListenerIsDownHearsTheLineThatArmsItAgain) {
  const std::string line =
      "<tamsel-rearm id=\"pemrose\">The listener of \"pemrose\" is down, so messages to you wait "
      "unseen. Arm it again now with the Monitor tool: description \u00ab vmr event \u00bb, "
      "timeout_ms 1800000, command \"$TAMSEL\" poll pemrose listen --live</tamsel-rearm>";
  const std::string notice = R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit",)"
                             R"("prompt":"<task-notification>expired</task-notification>"})";
  auto stop = [](const char* active, const std::string& tasks) {
    return std::string(R"({"session_id":"s-1","hook_event_name":"Stop","stop_hook_active":)") +
           active + R"(,"background_tasks":)" + tasks + "}";
  };
  auto reason_of = [](const std::string& out) {
    Json reply = Json::parse(out);
    EXPECT_EQ(reply["decision"], "block");
    return reply["reason"].get<std::string>();
  };
  // The listener's record names a process that is gone.
  EXPECT_EQ(context_of(hook("hook-prompt", notice), "UserPromptSubmit"), line);
  EXPECT_EQ(reason_of(hook("hook-subagent-stop", stop("false", "[]"))), line);
  // Not the primer meanwhile: it waits for a stop without the line.
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "last-seen-version.json"));

  // A monitor that the client reports running with the listener's command
  // has just armed it; a stop this hook already held gets no second line.
  // The task's command is read as the parser reads it: the id in its place
  // wherever the options stand, and not an id that stands elsewhere.
  auto task = [](const std::string& command) {
    return R"([{"id":"b1","type":"shell","status":"running","command":)" +
           Json(command).dump() + "}]";
  };
  for (const char* armed : {R"("$TAMSEL" poll pemrose listen --live)",
                            R"("$TAMSEL" poll --live pemrose listen)",
                            R"(cd /w && /opt/vmr/tamsel poll --timeout 100 pemrose 2>&1)",
                            R"(timeout 600 "$TAMSEL" poll 2>/dev/null pemrose)",
                            // A shell's command string is a line of its own.
                            R"(bash -c '"$TAMSEL" poll pemrose listen --live')",
                            R"(sh -c "cd /w && exec \"\$TAMSEL\" poll pemrose 2>&1")",
                            R"(env A=1 /bin/bash -lc 'sh -c "tamsel poll pemrose"' &)",
                            R"(nohup bash --norc -o pipefail -ec "$TAMSEL poll pemrose | cat")",
                            // The commands of a loop count, and a shell runs its input.
                            R"(while true; do "$TAMSEL" poll pemrose listen; done)",
                            R"(bash -s <<< '"$TAMSEL" poll pemrose listen')"}) {
    EXPECT_EQ(hook("hook-subagent-stop", stop("false", task(armed))).find("tamsel-rearm"),
              std::string::npos)
        << armed;
  }
  for (const char* other : {"tail -f log", R"("$TAMSEL" poll okp --parent pemrose)",
                            R"("$TAMSEL" poll okp listen --session-id pemrose)",
                            "echo poll pemrose listen", R"(echo "$TAMSEL" poll pemrose)",
                            R"(bash -c 'echo "$TAMSEL" poll pemrose')",
                            R"(bash -c '"$TAMSEL" poll okp --parent pemrose')",
                            R"(bash run.sh -c "$TAMSEL poll pemrose")",
                            R"(echo sh -c "tamsel poll pemrose")",
                            // A comment, a here-document's body, another program's words.
                            R"(bash -c 'sleep 100 # ; "$TAMSEL" poll pemrose listen')",
                            "cat <<EOF\n\"$TAMSEL\" poll pemrose listen\nEOF",
                            "timeout 5 grep tamsel poll pemrose"}) {
    EXPECT_EQ(reason_of(hook("hook-subagent-stop", stop("false", task(other)))), line) << other;
  }
  EXPECT_EQ(hook("hook-subagent-stop", stop("true", "[]")).find("tamsel-rearm"), std::string::npos);

  // A psyche's session or an echo commune's model run hears nothing.
  for (const char* quiet : {"TAMSEL_SKIP_RESUME", "TAMSEL_ECHO_COMMUNE"}) {
    scratch.set_env(quiet, "1");
    EXPECT_EQ(hook("hook-prompt", notice), "") << quiet;
    EXPECT_EQ(hook("hook-subagent-stop", stop("false", "[]")), "") << quiet;
    scratch.set_env(quiet, std::nullopt);
  }

  // A listener that runs, or a Self that is not live: no line.
  const StandIn listener = StandIn::listener({"pemrose"});
  make_perch(self, TestPerch{}.with_state("live").with_session("s-1").with_pid(listener.pid()));
  EXPECT_EQ(hook("hook-prompt", notice), "");
  EXPECT_EQ(hook("hook-subagent-stop", stop("false", "[]")), "");
  make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
  EXPECT_EQ(hook("hook-prompt", notice), "");
  EXPECT_EQ(hook("hook-subagent-stop", stop("false", "[]")), "");
}

TEST_F(HooksTest, PromptStartsAPullOfTheLiveSelfsContextWhenSyncIsOn) {
  const StandIn listener = StandIn::listener({"pemrose"});
  make_perch(self, TestPerch{}.with_state("live").with_session("s-1").with_pid(listener.pid()));
  fs::path remote = scratch.root() / "remote.git";
  fs::path wt = scratch.vmr_home() / "psyches" / "tracked" / "agents" / "pemrose";
  make_worktree_behind_remote(wt, "a-pemrose", remote, scratch.root() / "other");

  // Sync off: the prompt leaves the worktree alone.
  EXPECT_EQ(hook("hook-prompt", R"({"session_id":"s-1","prompt":"hi"})"), "");
  write_file(scratch.vmr_home() / "settings.json",
             R"({"sync": {"state": "enabled", "remote_url": ")" + remote.string() + R"("}})");
  EXPECT_EQ(hook("hook-prompt", R"({"session_id":"s-1","prompt":"hi"})"), "");
  EXPECT_TRUE(eventually([&] { return read_file(wt / "live_context.md") == "two\n"; }));
  EXPECT_TRUE(eventually([&] {
    return scratch.processes_left() == std::vector<std::uint32_t>{listener.number()};
  })) << "the pull ends";
}

TEST_F(HooksTest, PromptOfASelfThatIsNotLiveStartsNothing) {
  make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
  write_file(scratch.vmr_home() / "settings.json", R"({"sync": {"state": "enabled"}})");
  EXPECT_EQ(hook("hook-prompt", R"({"session_id":"s-1"})"), "");
  EXPECT_EQ(read_file(scratch.vmr_home() / "settings.json"), R"({"sync": {"state": "enabled"}})");
}

TEST_F(HooksTest, ListWorkingShowsTheWorkersThatAreUp) {
  make_perch(perches / "tarvik");
  for (const char* start : {R"({"session_id":"s-1","agent_id":"a"})",
                            R"({"session_id":"s-1","agent_id":"b"})"}) {
    hook("hook-subagent-start", start);
  }
  make_perch(perches / "tarvik" / "nested" / "tarvik-w10", TestPerch{}.with_state("working"));
  make_perch(perches / "tarvik" / "nested" / "tarvik-w9", TestPerch{}.with_state("working"));
  make_perch(perches / "tarvik" / "nested" / "tarvik-w3",
             TestPerch{}.with_state("working").not_ready());

  RunResult all = run_tamsel({"list-working"});
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.out, "WORKING:pemrose-w1\nWORKING:pemrose-w2\nWORKING:tarvik-w9\n"
                     "WORKING:tarvik-w10\n");
  RunResult one = run_tamsel({"list-working", "tarvik"});
  EXPECT_EQ(one.out, "WORKING:tarvik-w9\nWORKING:tarvik-w10\n");
  EXPECT_EQ(run_tamsel({"list-working", "nobody"}).out, "");
  RunResult bad = run_tamsel({"list-working", "../x"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "INVALID_ID:../x\n");
}

TEST_F(HooksTest, WbtSetupMakesThePlanningConfigurationOnce) {
  const fs::path project = scratch.root() / "project";
  fs::create_directories(project);
  RunResult first = run_tamsel({"wbt-setup"}, {.cwd = project});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "WBT workflow set up: .planning/config.json\n");
  EXPECT_EQ(read_file(project / ".planning" / "config.json"),
            "{\n  \"route_guard_window_secs\": 60\n}\n");
  write_file(project / ".planning" / "config.json", "{\"route_guard_window_secs\": 5}");
  RunResult again = run_tamsel({"wbt-setup"}, {.cwd = project});
  EXPECT_EQ(again.out, "WBT workflow already set up: .planning/config.json\n");
  EXPECT_EQ(read_file(project / ".planning" / "config.json"), "{\"route_guard_window_secs\": 5}");

  const fs::path blocked = scratch.root() / "blocked";
  write_file(blocked / ".planning", "a file");
  RunResult refused = run_tamsel({"wbt-setup"}, {.cwd = blocked});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("WBT_SETUP_FAILED: ")) << refused.err;
}

}  // namespace
}  // namespace tamsel::test
