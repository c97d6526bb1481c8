// A message in parts moves on under faults, through the built binary: no
// step repeats without end, what waits behind it is held back one reply at
// most, a held claim delays and never drops, a perch taken offline strands
// nothing, and the temporaries of a writer that died do not pile up. The
// faults are made with strace (a call made to fail or to end the process),
// a full disk, a lock held by the test, a file replaced under the hooks.

#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_lock.hpp"
#include "base/sqlite.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/hook_owed.hpp"
#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
#include "common/messaging/waiting.hpp"
#include "support/background.hpp"
#include "support/hook_items.hpp"
#include "support/perch_tree.hpp"
#include "support/proc_scan.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kTool = R"({"session_id":"s-1"})";
constexpr const char* kStop =
    R"({"session_id":"s-1","hook_event_name":"Stop","stop_hook_active":true})";
const std::string kUnlinks = "unlink,unlinkat";

class HookStepsTest : public HomeTest {
 protected:
  fs::path self = scratch.vmr_home() / "tamselery" / "pemrose";

  void SetUp() override {
    make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
    // The primer of a plugin new on this machine, out of the way.
    ASSERT_NE(run_tamsel({"hook-subagent-stop"}, {.input = kStop}).out, "");
  }

  static bool strace_missing() { return ::access("/usr/bin/strace", X_OK) != 0; }

  // An inbox file `name` of `body` from `from`, announced; its path.
  fs::path filed(const std::string& name, const std::string& from, const std::string& body) {
    fs::create_directories(self / "inbox");
    const fs::path file = self / "inbox" / name;
    std::ofstream(file, std::ios::binary) << compose_payload(from, body);
    set_has_messages_at(self);
    return file;
  }

  // What a tool call's hook shows, run as `options` say (with `inject`
  // under strace).
  struct Call {
    std::string context;
    std::vector<HookItem> items;
    std::string err;
  };
  Call check(RunOptions options = {}, const std::string& inject = {}) {
    options.input = kTool;
    RunResult r = inject.empty() ? run_tamsel({"hook-check"}, options)
                                 : run_tamsel_injected({"hook-check"}, inject, options).value();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Call call{{}, {}, r.err};
    if (!r.out.empty()) {
      call.context = Json::parse(r.out)["hookSpecificOutput"]["additionalContext"];
      call.items = hook_items(call.context);
    }
    return call;
  }
  // The parts and bodies a call shows, in order: "1 of 3", "URGENT".
  std::vector<std::string> shown(RunOptions options = {}, const std::string& inject = {}) {
    std::vector<std::string> out;
    for (const HookItem& item : check(std::move(options), inject).items) {
      out.push_back(item.part.empty() ? item.body : item.part);
    }
    return out;
  }
  // The reason of the Stop hook's block, empty when it lets the turn end.
  std::string stop(RunOptions options = {}, const std::string& inject = {}) {
    options.input = kStop;
    RunResult r = inject.empty() ? run_tamsel({"hook-subagent-stop"}, options)
                                 : run_tamsel_injected({"hook-subagent-stop"}, inject, options).value();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return {};
    const Json reply = Json::parse(r.out);
    EXPECT_EQ(reply["decision"], "block");
    const std::string reason = reply["reason"];
    EXPECT_EQ(reason.find("<tamsel_message"), std::string::npos) << "no part goes as a reason";
    return reason;
  }
  // Calls until one shows nothing, the messages they complete in order,
  // joined by `joined` (which may hold the parts of calls before).
  std::vector<std::string> rest(HookBodies joined = {}) {
    constexpr int most = 300;
    std::vector<std::string> whole;
    for (int calls = 0; calls < most; ++calls) {
      const Call call = check();
      if (call.context.empty()) break;
      for (std::string& body : joined.add(call.context)) whole.push_back(std::move(body));
    }
    return whole;
  }
  void expect_nothing_waits() {
    EXPECT_EQ(pending_count_at(self).value_or(-1), 0);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(self / "inbox") || fs::is_empty(self / "inbox", ec));
    for (const std::string_view name : {kHookPartFile, kHookPartRestartFile, kHookOwedFile,
                                        std::string_view(".has-messages"), kTakenMarker}) {
      EXPECT_FALSE(fs::exists(self / name)) << name;
    }
  }
  std::vector<std::string> temporaries_of(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(self)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with(std::string(name) + ".tmp.")) found.push_back(file);
    }
    return found;
  }
  // Some process other than this one has `path` open.
  static bool opened_elsewhere(const fs::path& path) {
    for (const std::uint32_t pid : all_pids()) {
      if (pid == static_cast<std::uint32_t>(::getpid())) continue;
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == path) return true;
      }
    }
    return false;
  }
};

const std::string kLong(20010, 'x');  // three parts

// A record that can be neither replaced nor removed (an immutable file,
// another user's in a folder of mode 1777): the message stops moving, the
// messages behind it still come, no part shows twice and no stop asks for
// a step that cannot be recorded. Once the record can be changed again the
// message goes on where it was.
TEST_F(HookStepsTest, ARecordThatCannotBeChangedRepeatsNothing) {
  if (strace_missing()) GTEST_SKIP() << "needs strace";
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", kLong));
  ASSERT_EQ(shown(), std::vector<std::string>{"1 of 3"});
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", "URGENT"));
  // Every rename after the one that holds the marker fails: each that would
  // put the record in place (and the one that lets the marker go, which
  // then sets it afresh). The end of a turn makes none but that one.
  const std::string refused = "rename:error=EPERM:when=2+";
  EXPECT_EQ(shown({}, refused), std::vector<std::string>{"URGENT"});
  for (int call = 0; call < 3; ++call) EXPECT_EQ(shown({}, refused), std::vector<std::string>{});
  for (int turn = 0; turn < 10; ++turn) EXPECT_EQ(stop({}, "rename:error=EPERM"), "") << turn;
  EXPECT_NE(stop().find("part 1 of 3 is out"), std::string::npos);
  EXPECT_EQ(shown(), std::vector<std::string>{"2 of 3"});
  EXPECT_EQ(shown(), std::vector<std::string>{"3 of 3"});
  expect_nothing_waits();
}

// A record that cannot be written at all (a full disk): the message in
// parts waits, never shown, and what waits behind it comes at once.
TEST_F(HookStepsTest, ARecordThatCannotBeWrittenHoldsNothingBack) {
  // In the inbox, whose files settle on a full disk too.
  filed("1000-1.msg", "pemrose-psyche", kLong);
  filed("2000-1.msg", "alice", "URGENT");
  const Call first = check({.full_disk = true});
  ASSERT_EQ(first.items.size(), 1u) << first.context;
  EXPECT_EQ(first.items[0].body, "URGENT");
  EXPECT_EQ(first.items[0].priority, "high");
  EXPECT_NE(first.err.find("the record of its parts cannot be kept"), std::string::npos)
      << first.err;
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(shown({.full_disk = true}), std::vector<std::string>{});
  }
  EXPECT_EQ(stop({.full_disk = true}), "");
  EXPECT_EQ(rest(), std::vector<std::string>{kLong});
  expect_nothing_waits();
}

// A long message whose inbox file cannot be deleted comes whole once: the
// hooks say once why it could not be settled, never show it to the session
// again, and settle it at a later call.
TEST_F(HookStepsTest, AMessageThatCannotBeSettledIsNotShownAgain) {
  if (strace_missing()) GTEST_SKIP() << "needs strace";
  const fs::path file = filed("1000-1.msg", "alice", kLong);
  const RunOptions kept{.touching = {file}};
  const std::string refused = kUnlinks + ":error=EACCES";
  std::string said;
  for (const char* part : {"1 of 3", "2 of 3", "3 of 3"}) {
    const Call call = check(kept, refused);
    ASSERT_EQ(call.items.size(), 1u) << call.context;
    EXPECT_EQ(call.items[0].part, part);
    said += call.err;
  }
  for (int call = 0; call < 3; ++call) {
    const Call again = check(kept, refused);
    EXPECT_EQ(again.context, "");
    said += again.err;
    EXPECT_EQ(stop(kept, refused), "");
  }
  std::size_t times = 0;
  for (std::size_t at = 0; (at = said.find("could not be settled", at)) != std::string::npos; ++at) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << said;
  EXPECT_EQ(check().context, "");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(check().context, "");
  expect_nothing_waits();
}

// The same with a long message behind it: the reply of the last part says
// that more waits, and the end of the turn asks for it, though the record
// of the message seen whole stays until its settle goes through.
TEST_F(HookStepsTest, WhatTheLastPartLeftIsAskedForThoughItCouldNotBeSettled) {
  if (strace_missing()) GTEST_SKIP() << "needs strace";
  const fs::path file = filed("1000-1.msg", "alice", kLong);
  ASSERT_TRUE(spool_message_deferred_at(self, "bob", kLong + "b"));
  const RunOptions kept{.touching = {file}};
  const std::string refused = kUnlinks + ":error=EACCES";
  for (const char* part : {"1 of 3", "2 of 3", "3 of 3"}) {
    const Call call = check(kept, refused);
    ASSERT_EQ(call.items.size(), 1u) << call.context;
    EXPECT_EQ(call.items[0].part, part);
  }
  EXPECT_NE(stop(kept, refused).find("[tamsel: more tamsel messages are waiting for you"),
            std::string::npos);
  EXPECT_EQ(stop(kept, refused), "") << "asked once for the step";
  EXPECT_EQ(rest(), std::vector<std::string>{kLong + "b"});
  EXPECT_FALSE(fs::exists(file));
  expect_nothing_waits();
}

// A message in parts that cannot be read this time, and one behind it
// whose mark fails (another connection holds the spool's write lock): the
// one behind comes (and may come again), and the end of a turn asks for
// the next step once, without a look at the spool.
TEST_F(HookStepsTest, AMessageThatDoesNotReadAsksForItsStepOnce) {
  if (strace_missing()) GTEST_SKIP() << "needs strace";
  const fs::path file = filed("1000-1.msg", "alice", kLong);
  ASSERT_EQ(shown(), std::vector<std::string>{"1 of 3"});
  ASSERT_TRUE(spool_message_deferred_at(self, "bob", "behind"));
  const RunOptions unread{.touching = {file}};
  const std::string refused = "openat:error=EACCES";
  {
    auto spool = sqlite::Database::open(self / "spool.db");
    ASSERT_TRUE(spool);
    ASSERT_TRUE(spool->exec("BEGIN EXCLUSIVE"));
    EXPECT_EQ(shown(unread, refused), std::vector<std::string>{"behind"});
    std::vector<std::string> asked;
    for (int turn = 0; turn < 3; ++turn) asked.push_back(stop(unread, refused));
    EXPECT_NE(asked[0].find("part 1 of 3 is out"), std::string::npos) << asked[0];
    EXPECT_EQ(asked[1], "");
    EXPECT_EQ(asked[2], "");
  }
  std::vector<std::string> next = shown();
  if (next == std::vector<std::string>{"behind"}) next = shown();  // at least once
  EXPECT_EQ(next, std::vector<std::string>{"2 of 3"});
  EXPECT_EQ(shown(), std::vector<std::string>{"3 of 3"});
  expect_nothing_waits();
}

// Long messages ahead, however many, hold back what waits behind them one
// reply at most, each judged by the room it takes once escaped; then each
// comes whole, once (followed to the end where it takes few calls: 4 x 200
// KB take some ninety).
TEST_F(HookStepsTest, LongMessagesAheadHoldBackOneReplyAtMost) {
  std::string big;
  while (big.size() < 200 * 1024) big += "line " + std::to_string(big.size()) + " & <more>\n";
  // 9,440 bytes that fit a reply by their size, and need two once escaped.
  std::string escaped(9340, 'e');
  escaped += std::string(100, '&');
  const struct {
    const char* what;
    int count;
    std::string body;
    bool to_the_end;
  } aheads[] = {{"4 x 200 KB", 4, big, false},
                {"6 x 20 KB", 6, kLong, true},
                {"8 x 9,440 B", 8, escaped, true}};
  for (const auto& ahead : aheads) {
    SCOPED_TRACE(ahead.what);
    fs::remove_all(self);
    make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
    std::vector<std::string> expected;
    for (int i = 0; i < ahead.count; ++i) {
      const std::string body = std::to_string(i) + ahead.body;
      ASSERT_TRUE(spool_message_deferred_at(self, "pemrose-psyche", body));
      expected.push_back(body);
    }
    ASSERT_TRUE(spool_message_deferred_at(self, "alice", "URGENT"));
    HookBodies joined;
    std::vector<std::string> whole;
    std::vector<std::string> first_calls;
    for (int call = 1; call <= 3; ++call) {
      const Call next = check();
      first_calls.push_back(next.items.size() == 1 ? next.items[0].part + next.items[0].body.substr(0, 6)
                                                   : std::to_string(next.items.size()) + " items");
      for (std::string& body : joined.add(next.context)) whole.push_back(std::move(body));
    }
    // The first long one's first part, what waits behind all of them, its
    // second part.
    EXPECT_EQ(first_calls[0].substr(0, 5), "1 of ");
    EXPECT_EQ(first_calls[1], "URGENT");
    EXPECT_EQ(first_calls[2].substr(0, 5), "2 of ");
    if (!ahead.to_the_end) continue;
    for (std::string& body : rest(std::move(joined))) whole.push_back(std::move(body));
    expected.insert(expected.begin(), "URGENT");
    EXPECT_EQ(whole, expected);
    expect_nothing_waits();
  }
}

// A claim that another consumer holds meanwhile delays the end of a turn's
// request and never drops it; a compaction whose restart meets the claim
// held leaves it to the next call, which makes it before it shows a part.
TEST_F(HookStepsTest, AHeldClaimDelaysAndNeverDrops) {
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", kLong));
  ASSERT_EQ(shown(), std::vector<std::string>{"1 of 3"});
  std::string asked;
  {
    auto claim = claim_perch(self, std::chrono::milliseconds(0));
    ASSERT_TRUE(claim && *claim);
    std::thread stopping([&] { asked = stop(); });
    const bool waits = eventually([&] { return opened_elsewhere(self / ".take.lock"); });
    claim->reset();
    stopping.join();
    ASSERT_TRUE(waits) << "the stop never came to the claim";
  }
  EXPECT_NE(asked.find("part 1 of 3 is out"), std::string::npos) << asked;
  ASSERT_EQ(shown(), std::vector<std::string>{"2 of 3"});
  {
    auto claim = claim_perch(self, std::chrono::milliseconds(0));
    ASSERT_TRUE(claim && *claim);
    RunResult compacted = run_tamsel(
        {"plugin-session-start"},
        {.input = R"({"session_id":"s-1","hook_event_name":"SessionStart","source":"compact"})"});
    EXPECT_EQ(compacted.exit_code, 0);
    EXPECT_EQ(compacted.err.find("not restarted"), std::string::npos) << compacted.err;
  }
  // A turn that ends before the next call asks for all of it again.
  const std::string again = stop();
  EXPECT_NE(again.find("its parts come with your next tool calls"), std::string::npos) << again;
  EXPECT_NE(again.find("until part 3 of 3 has come"), std::string::npos) << again;
  for (const char* part : {"1 of 3", "2 of 3", "3 of 3"}) {
    EXPECT_EQ(shown(), std::vector<std::string>{part});
  }
  expect_nothing_waits();
}

// The record knows its message beyond its name and size: an inbox file
// replaced by another of the same size between two parts starts again, and
// the new text comes whole, never mixed with the old.
TEST_F(HookStepsTest, AFileReplacedBetweenPartsStartsAgain) {
  const fs::path file = filed("1000-1.msg", "alice", std::string(20010, 'a'));
  const Call first = check();
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].part, "1 of 3");
  const std::string replaced(20010, 'b');
  std::ofstream(self / "inbox" / "new", std::ios::binary) << compose_payload("alice", replaced);
  fs::rename(self / "inbox" / "new", file);
  EXPECT_EQ(rest(), std::vector<std::string>{replaced});
  expect_nothing_waits();
}

// A hook killed between writing the record aside and putting it in place,
// again and again: the next writer of the record takes what they left.
TEST_F(HookStepsTest, TheTemporariesOfKilledWritersDoNotPileUp) {
  if (strace_missing()) GTEST_SKIP() << "needs strace";
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", kLong));
  // The second rename of a call puts the record in place; the first holds
  // the marker (or finds none where a call before was killed).
  for (int kill = 0; kill < 5; ++kill) {
    RunResult killed =
        run_tamsel_injected({"hook-check"}, "rename:signal=KILL:when=2", {.input = kTool}).value();
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  }
  // Each killed writer took what the one before it left.
  EXPECT_EQ(temporaries_of(kHookPartFile).size(), 1u);
  const Call next = check();
  EXPECT_EQ(temporaries_of(kHookPartFile), std::vector<std::string>{});
  HookBodies joined;
  EXPECT_EQ(joined.add(next.context), std::vector<std::string>{});
  EXPECT_EQ(rest(std::move(joined)), std::vector<std::string>{kLong});
  expect_nothing_waits();
}

// A perch taken offline strands nothing: what the hooks owe (a deferred
// message, the rest of one in parts) is handed out by the hooks once the
// perch is up again, with no other send.
TEST_F(HookStepsTest, AStopStrandsNothingTheHooksOwe) {
  std::unique_ptr<Background> listener;
  auto stop_perch = [&] {
    RunResult stopped = run_tamsel({"stop", "pemrose"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    if (listener) {
      EXPECT_TRUE(listener->wait());
    }
    listener.reset();
    EXPECT_FALSE(fs::exists(self / "ready"));
  };
  auto up_again = [&] {
    listener = std::make_unique<Background>(
        std::vector<std::string>{"poll", "pemrose", "listen", "--session-id", "s-1"});
    ASSERT_TRUE(eventually([&] { return fs::exists(self / "ready"); })) << listener->err();
  };
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", "deferred one"));
  stop_perch();
  up_again();
  EXPECT_EQ(shown(), std::vector<std::string>{"deferred one"});
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", kLong));
  EXPECT_EQ(shown(), std::vector<std::string>{"1 of 3"});
  stop_perch();
  up_again();
  // An idle Self is asked for the call that brings the rest, too.
  EXPECT_NE(stop().find("part 1 of 3 is out"), std::string::npos);
  EXPECT_EQ(shown(), std::vector<std::string>{"2 of 3"});
  EXPECT_EQ(shown(), std::vector<std::string>{"3 of 3"});
  stop_perch();
  expect_nothing_waits();
}

}  // namespace
}  // namespace tamsel::test
