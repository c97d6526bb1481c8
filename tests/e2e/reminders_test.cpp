// Reminders end to end: alarms set with `new-alarm` and fired by a real
// listener, the version sentinel, and the Stop hook's one-time blocks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/perch/alarms.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/registry.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "support/background.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the built binary end to end for alarms, the last-seen-version sentinel and the Stop hook,
// with every file kept under `scratch`. Alarms are set by separate `new-alarm` processes and
// checked by reading each id's JSON list back with load_with_mtime. listen() starts a real `poll
// <id> listen` process in the background and waits until the registry names its pid, so alarms and
// events can be checked against a listener that is known to be registered. The Stop hook tests
// feed hook JSON on stdin and parse the single reply line the binary prints.
class Reminders : public HomeTest {
 protected:
  // Unsets VMR_OVERRIDE_PKG_VERSION before every test so a value from the surrounding environment
  // cannot reach the spawned binaries; the Stop hook test compares against fixed version strings.
  void SetUp() override { scratch.set_env("VMR_OVERRIDE_PKG_VERSION", std::nullopt); }

  // One list per id, at `<vmr home>/pulses/<self>.json`; the refusal test counts a lock file
  // beside it in the same folder.
  fs::path alarms(const std::string& self) const {
    return scratch.vmr_home() / "pulses" / (self + ".json");
  }

  // Returns the listener even when registration never shows up; in that case the EXPECT marks the
  // test failed and prints the listener's stderr, and the test goes on with it.
  std::unique_ptr<Background> listen(const std::string& id, std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"poll", id, "listen"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto listener = std::make_unique<Background>(args);
    EXPECT_TRUE(eventually([&] {
      // value_or lets a missing registry entry be compared instead of dereferenced, so polling
      // simply continues until the entry appears with this listener's pid.
      return lookup_agent(test::id(id), tamselery_dir()).value_or(Registration{}).pid ==
             static_cast<std::uint32_t>(listener->pid());
    })) << listener->err();
    return listener;
  }
};

TEST_F(Reminders, NewAlarmAppendsToTheSelfsList) {
  // Bracketing the command with before and after lets the test check "+30m" without knowing the
  // exact second: the stored epoch must lie between before + 1800 and after + 1800, since 30
  // minutes is 1800 seconds.
  const std::int64_t before = now_epoch();
  RunResult set = run_tamsel({"new-alarm", "pem", "+30m", "Review", "PR"});
  const std::int64_t after = now_epoch();
  ASSERT_EQ(set.exit_code, 0) << set.err;
  AlarmList entries = load_with_mtime(alarms("pem")).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GE(entries[0].epoch, before + 1800);
  EXPECT_LE(entries[0].epoch, after + 1800);
  // Pins the file byte for byte: a two-space indented array, "epoch" before "message", no trailing
  // newline, and the positional words "Review" and "PR" joined by one space.
  EXPECT_EQ(*read_text_file(alarms("pem")),
            "[\n  {\n    \"epoch\": " + std::to_string(entries[0].epoch) +
                ",\n    \"message\": \"Review PR\"\n  }\n]");
  EXPECT_EQ(set.out, "alarm set for pem at " + format_local_iso(entries[0].epoch) + "\n");

  const fs::path body = scratch.root() / "body.txt";
  std::ofstream(body) << "from a file\n";
  // A body may also come from --message-file or from stdin; entries[1] and entries[2] show that
  // the trailing newline of the file and of the pipe is not kept, and that each new entry is
  // appended after the earlier ones.
  ASSERT_EQ(run_tamsel({"new-alarm", "pem", "2030-01-02T03:04:05Z", "--message-file", body}).exit_code, 0);
  ASSERT_EQ(run_tamsel({"new-alarm", "pem", "+1h"}, {.input = "piped\n"}).exit_code, 0);
  entries = load_with_mtime(alarms("pem")).entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], (AlarmEntry{*parse_rfc3339("2030-01-02T03:04:05Z"), "from a file"}));
  EXPECT_EQ(entries[2].message, "piped");
}

TEST_F(Reminders, NewAlarmRefusalsWriteNothing) {
  ASSERT_EQ(run_tamsel({"new-alarm", "pem", "+30m", "keep me"}).exit_code, 0);
  // Snapshot of the list after one good alarm; each refusal below must leave it unchanged.
  const std::string kept = *read_text_file(alarms("pem"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must exit 1, print exactly this one stderr line and nothing on stdout: an
  // unparseable time, no body, a body shaped like a rewritten path, a relative offset reported as
  // out of range, and an id that would leave the pulses folder.
  const Case cases[] = {
      {{"new-alarm", "pem", "bad", "x"},
       "NEW-ALARM-INVALID: unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) "
       "or relative (+30m, +2h, +1h30m)\n"},
      {{"new-alarm", "pem", "+30m"},
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or "
       "pipe on stdin.\n"},
      {{"new-alarm", "pem", "+30m", "/c/Users/me/wbt-plan"},
       "NEW-ALARM-INVALID: the message reads like a path the shell rewrote (/c/Users/me/wbt-plan); "
       "pass it with --message-file or on stdin\n"},
      {{"new-alarm", "pem", "+153722867280912931m", "x"},
       "NEW-ALARM-INVALID: time spec '+153722867280912931m' is out of range\n"},
      {{"new-alarm", "../pem", "+30m", "x"}, "INVALID_ID:../pem\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_tamsel(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(*read_text_file(alarms("pem")), kept);
  // Counted after all the refusals, so any file that a refused call created in pulses would raise
  // the count above two.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.vmr_home() / "pulses"),
                          fs::directory_iterator()),
            2)
      << "pem.json and its lock, nothing for ../pem";
}

TEST_F(Reminders, AListenerFiresAnAlarmAtItsTimeAndKeepsTheRest) {
  // Two seconds ahead, passed as an absolute UTC time, so the listener is already waiting when the
  // alarm falls due and has to wake on its own.
  const std::int64_t due = now_epoch() + 2;
  ASSERT_EQ(run_tamsel({"new-alarm", "pem", "+30m", "later"}).exit_code, 0);
  ASSERT_EQ(run_tamsel({"new-alarm", "pem", format_iso_utc(due), "soon"}).exit_code, 0);
  // The "+30m" alarm is first in the list; it is the one expected to survive the firing.
  const AlarmEntry later = load_with_mtime(alarms("pem")).entries.front();

  // A step of a minute: only the alarm's time can end the wait well before it.
  auto pem = listen("pem", {"--timeout", "60000"});
  std::optional<std::string> line = pem->read_line(30s);
  ASSERT_TRUE(line) << pem->err();
  // After `fired=` comes the firing time; the 25 characters read at head.size() fit an RFC 3339
  // stamp with an offset, e.g. 2026-03-29T15:30:00+02:00 is 19 + 6 = 25 characters.
  const std::string head = "<EVENT type=\"msg\" from=\"pem\">TIMED PULSE (target=" +
                           format_local_iso(due) + "; fired=";
  ASSERT_TRUE(line->starts_with(head)) << *line;
  ASSERT_TRUE(line->ends_with("): soon</EVENT>")) << *line;
  auto fired = parse_rfc3339(line->substr(head.size(), 25));
  ASSERT_TRUE(fired) << *line;
  EXPECT_GE(*fired, due);
  EXPECT_LT(*fired, due + 30) << "woken by the alarm, not by the end of the step";
  // The list is rewritten without the fired alarm, leaving exactly the later one.
  EXPECT_EQ(load_with_mtime(alarms("pem")).entries, AlarmList{later});
}

TEST_F(Reminders, AlarmsSetWhileTheListenerDrainsAreNeverLost) {
  // A 20 ms step (60000 is a minute above) keeps the listener waking and draining the list again
  // and again while the setters write to it.
  auto pem = listen("pem", {"--timeout", "20"});
  // 8 setters × 12 alarms = 96 alarms: each even i is due at once ("+0m") and each odd i waits 30
  // minutes, so 48 must be printed and 48 must stay in the file.
  constexpr int kSetters = 8, kEach = 12;
  std::set<std::string> due_now, for_later;
  std::mutex mutex;
  std::vector<std::thread> setters;
  for (int s = 0; s < kSetters; ++s) {
    setters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const bool now = i % 2 == 0;
        const std::string message = "alarm-" + std::to_string(s) + "-" + std::to_string(i);
        RunResult r = run_tamsel({"new-alarm", "pem", now ? "+0m" : "+30m", message});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The mutex guards only the two sets; run_tamsel runs outside it, so the setter processes
        // really do overlap.
        std::lock_guard lock(mutex);
        (now ? due_now : for_later).insert(message);
      }
    });
  }
  for (std::thread& t : setters) t.join();

  std::map<std::string, int> printed;
  // Reads exactly as many lines as alarms were due; a lost alarm shows up as 30 s of silence.
  for (std::size_t n = 0; n < due_now.size(); ++n) {
    std::optional<std::string> line = pem->read_line(30s);
    ASSERT_TRUE(line) << "after " << n << " lines: " << pem->err();
    const std::size_t colon = line->find("): ");
    ASSERT_NE(colon, std::string::npos) << *line;
    // The message is the text between "): " and the closing tag, e.g. in "...): alarm-3-4</EVENT>"
    // it starts at colon + 3 and the last 8 characters are dropped; counting in a map, not a set,
    // exposes an alarm printed twice.
    ++printed[line->substr(colon + 3, line->size() - colon - 3 - std::string("</EVENT>").size())];
  }
  std::set<std::string> printed_once;
  for (const auto& [message, times] : printed) {
    EXPECT_EQ(times, 1) << message;
    printed_once.insert(message);
  }
  EXPECT_EQ(printed_once, due_now);
  std::set<std::string> waiting;
  for (const AlarmEntry& e : load_with_mtime(alarms("pem")).entries) waiting.insert(e.message);
  // Together with the printed set: nothing lost, nothing fired twice, and no later alarm fired
  // early or removed.
  EXPECT_EQ(waiting, for_later);
}

TEST_F(Reminders, VersionRemindSetsTheSentinelBack) {
  const fs::path sentinel = scratch.vmr_home() / "last-seen-version.json";
  // A malformed version is refused before any file is written.
  RunResult bad = run_tamsel({"version-remind", "not-a-version"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
  EXPECT_FALSE(fs::exists(sentinel));
  RunResult good = run_tamsel({"version-remind", "1.10.9"});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out, "");
  // The sentinel is compact JSON with no trailing newline, and success prints nothing.
  EXPECT_EQ(*read_text_file(sentinel), R"({"version":"1.10.9"})");
}

TEST_F(Reminders, TheStopHookHandsEachReminderOutOnce) {
  const std::string stop = R"({"session_id":"s-1","hook_event_name":"Stop","stop_hook_active":false})";
  // Checks that the reply is exactly one newline-terminated line and that it blocks, then returns
  // its reason; a failed EXPECT is only recorded, so parsing still goes ahead.
  auto reason_of = [](const std::string& out) {
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    auto reply = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(reply["decision"], "block");
    return reply["reason"].get<std::string>();
  };
  // Inside an echo commune's model run or a psyche's turn, and for a
  // subagent's stop: nothing.
  for (const char* quiet : {"TAMSEL_ECHO_COMMUNE", "TAMSEL_SKIP_RESUME"}) {
    scratch.set_env(quiet, "1");
    EXPECT_EQ(run_tamsel({"hook-subagent-stop"}, {.input = stop}).out, "") << quiet;
    scratch.set_env(quiet, std::nullopt);
  }
  // Only hook_event_name "Stop" counts: SubagentStop, a lowercase "stop" and a missing event name
  // all give empty output.
  for (const char* other :
       {R"({"session_id":"s-1","hook_event_name":"SubagentStop","agent_id":"a1"})",
        R"({"session_id":"s-1","hook_event_name":"stop"})", R"({"session_id":"s-1"})"}) {
    EXPECT_EQ(run_tamsel({"hook-subagent-stop"}, {.input = other}).out, "") << other;
  }
  // None of the quiet runs wrote the sentinel, so the first real Stop below still finds no
  // last-seen version.
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "last-seen-version.json"));

  // With no sentinel, the first Stop blocks with the primer for the running version, and an
  // identical second Stop prints nothing.
  RunResult first = run_tamsel({"hook-subagent-stop"}, {.input = stop});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_TRUE(reason_of(first.out).starts_with("<vmr-primer>\n  <version>1.11.21</version>"));
  EXPECT_EQ(run_tamsel({"hook-subagent-stop"}, {.input = stop}).out, "");

  const fs::path plugin = scratch.root() / "plugin";
  fs::create_directories(plugin);
  // Changelog headings carry each version's date; CLAUDE_PLUGIN_ROOT points the binary at this
  // folder.
  std::ofstream(plugin / "CHANGELOG.md") << "## [1.11.21] - 2026-06-02\n- new\n## [1.11.20] - 2026-06-01\n";
  scratch.set_env("CLAUDE_PLUGIN_ROOT", plugin.string());
  // Setting the sentinel back to 1.11.20 makes the next Stop report the change from 1.11.20 to
  // 1.11.21, with both dates taken from the changelog headings.
  ASSERT_EQ(run_tamsel({"version-remind", "1.11.20"}).exit_code, 0);
  RunResult update = run_tamsel({"hook-subagent-stop"}, {.input = stop});
  EXPECT_TRUE(reason_of(update.out).starts_with(
      "<vmr-version-changelog>\n  <old>1.11.20</old>\n  <new>1.11.21</new>\n"
      "  <old_date>2026-06-01</old_date>\n  <new_date>2026-06-02</new_date>\n"
      "  <step_count>1</step_count>\n"));
  // Once the update has been reported, the Stop hook is silent again.
  EXPECT_EQ(run_tamsel({"hook-subagent-stop"}, {.input = stop}).out, "");
}

}  // namespace
}  // namespace tamsel::test
