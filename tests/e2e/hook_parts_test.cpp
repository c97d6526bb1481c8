// A message too long for one hook reply, handed out in parts through the
// built binary: whatever the name of its inbox file, whatever waits behind
// it, after the session's context is compacted or cleared, and once the
// Self's turn has ended (faults: hook_steps_test.cpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/messaging/frame.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
#include "support/hook_items.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class HookPartsTest : public HomeTest {
 protected:
  fs::path self = scratch.vmr_home() / "tamselery" / "pemrose";

  void SetUp() override { make_perch(self, TestPerch{}.with_state("live").with_session("s-1")); }

  // What one tool-use hook call of session s-1 shows, and its items.
  std::string context() {
    RunResult r = run_tamsel({"hook-check"}, {.input = R"({"session_id":"s-1"})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return {};
    return Json::parse(r.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }
  std::vector<HookItem> check() { return hook_items(context()); }

  // Calls until one shows nothing, their blocks joined by `joined`: the
  // messages whole, in the order they completed, and how many calls showed
  // something.
  std::pair<std::vector<std::string>, int> check_until_empty(HookBodies& joined) {
    std::vector<std::string> whole;
    int calls = 0;
    for (std::string block; calls < 100 && !(block = context()).empty(); ++calls) {
      for (std::string& body : joined.add(block)) whole.push_back(std::move(body));
    }
    return {whole, calls};
  }

  void expect_nothing_waits() {
    EXPECT_EQ(pending_count_at(self).value_or(-1), 0);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(self / "inbox") || fs::is_empty(self / "inbox", ec));
    EXPECT_FALSE(fs::exists(self / ".hook-part"));
    EXPECT_FALSE(fs::exists(self / ".has-messages"));
    EXPECT_FALSE(fs::exists(self / kTakenMarker));
  }
};

// The inbox takes any *.msg file in name order; the record of the hooks'
// parts names its file whatever bytes the name holds, so the message comes
// whole once and the file after it comes too.
TEST_F(HookPartsTest, AnInboxFileOfAnyNameComesWholeOnceAndSoDoesTheFileAfterIt) {
  const std::string large(20010, 'L');
  for (const std::string name : {"1000 a.msg", "1000\nb.msg", "1000%41.msg", "1000\t\xC3\xA9.msg"}) {
    SCOPED_TRACE(name);
    fs::create_directories(self / "inbox");
    std::ofstream(self / "inbox" / name, std::ios::binary) << compose_payload("alice", large);
    std::ofstream(self / "inbox" / "2000-1.msg", std::ios::binary)
        << compose_payload("bob", "small one");
    set_has_messages_at(self);
    HookBodies joined;
    const auto [whole, calls] = check_until_empty(joined);
    EXPECT_EQ(whole, (std::vector<std::string>{"small one", large}));
    EXPECT_EQ(calls, 4) << "three parts, and the small one between them";
    expect_nothing_waits();
  }
}

// A psyche's long message arrives first and an urgent one after it: the
// urgent one does not wait for the whole of the long one, and every part
// still comes once, in turn.
TEST_F(HookPartsTest, WhatWaitsBehindALongMessageComesBetweenItsParts) {
  std::string large;
  while (large.size() < 200 * 1024) large += "line " + std::to_string(large.size()) + " & <more>\n";
  ASSERT_TRUE(spool_message_at(self, "pemrose-psyche", large));
  ASSERT_TRUE(spool_message_at(self, "alice", "URGENT"));
  HookBodies joined;
  std::vector<std::string> whole;
  int urgent_at = 0;
  for (int call = 1; call <= 3 && urgent_at == 0; ++call) {
    const std::string block = context();
    for (const HookItem& item : hook_items(block)) {
      if (item.body == "URGENT") {
        EXPECT_EQ(item.priority, "high");
        urgent_at = call;
      }
    }
    for (std::string& body : joined.add(block)) whole.push_back(std::move(body));
  }
  EXPECT_EQ(urgent_at, 2) << "the first part, then what waits behind it";
  // One more message that comes meanwhile waits for one part at most.
  ASSERT_TRUE(spool_message_deferred_at(self, "bob", "meanwhile"));
  for (const char* next : {"2 of ", "meanwhile"}) {
    const std::string block = context();
    const std::vector<HookItem> items = hook_items(block);
    ASSERT_EQ(items.size(), 1u) << block;
    EXPECT_TRUE(items[0].part.starts_with(next) || items[0].body == next) << block;
    for (std::string& body : joined.add(block)) whole.push_back(std::move(body));
  }
  auto [rest, calls] = check_until_empty(joined);
  whole.insert(whole.end(), rest.begin(), rest.end());
  EXPECT_EQ(whole, (std::vector<std::string>{"URGENT", "meanwhile", large}));
  EXPECT_GT(calls, 10);
  expect_nothing_waits();
}

// Two long messages, and an urgent one behind both: the second long one is
// passed over while the first is in parts, so the urgent one does not wait
// for either; then the second goes in parts after the first.
TEST_F(HookPartsTest, ASecondLongMessageHoldsNothingBack) {
  const std::string first(60000, 'A'), second(20000, 'B');
  ASSERT_TRUE(spool_message_at(self, "pemrose-psyche", first));
  ASSERT_TRUE(spool_message_at(self, "pemrose-psyche", second));
  ASSERT_TRUE(spool_message_at(self, "alice", "URGENT"));
  HookBodies joined;
  std::vector<std::string> whole;
  std::vector<std::string> blocks;
  for (std::string block; blocks.size() < 100 && !(block = context()).empty();) {
    blocks.push_back(block);
    for (std::string& body : joined.add(block)) whole.push_back(std::move(body));
  }
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_NE(blocks[1].find(">URGENT</tamsel_message>"), std::string::npos) << blocks[1].substr(0, 300);
  EXPECT_EQ(whole, (std::vector<std::string>{"URGENT", first, second}));
  expect_nothing_waits();
}

// After a compaction or a clear the model has lost what it had of the
// earlier parts: the message starts again from its first part. A resumed
// session goes on where it was.
TEST_F(HookPartsTest, ACompactionOrAClearStartsTheMessageAgainAndAResumeGoesOn) {
  const struct {
    const char* source;
    std::string after;
  } cases[] = {{"compact", "1 of 3"}, {"clear", "1 of 3"}, {"resume", "3 of 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_TRUE(spool_message_deferred_at(self, "alice", std::string(20010, 'x')));
    auto part = [&] {
      const std::vector<HookItem> items = check();
      return items.size() == 1 ? items[0].part : "items: " + std::to_string(items.size());
    };
    EXPECT_EQ(part(), "1 of 3");
    EXPECT_EQ(part(), "2 of 3");
    RunResult started = run_tamsel(
        {"plugin-session-start"},
        {.input = R"({"session_id":"s-1","hook_event_name":"SessionStart","source":")" +
                  std::string(c.source) + R"("})"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(part(), c.after);
    while (!check().empty()) {
    }
    expect_nothing_waits();
  }
}

// Once the first part is out the message is the hooks' alone, and only a
// tool call's hook brings a part: when the Self's turn ends, its Stop hook
// asks for the call that brings the next, once a step, with the line that
// arms a listener that is down; a stop at a step it asked for already lets
// the turn end. What else waits for the hooks waits for the next tool call.
TEST_F(HookPartsTest, AnIdleSelfIsAskedOnceAStepForTheCallThatBringsTheNextPart) {
  auto stop = [](bool active) {
    RunResult r = run_tamsel(
        {"hook-subagent-stop"},
        {.input = std::string(R"({"session_id":"s-1","hook_event_name":"Stop","stop_hook_active":)") +
                  (active ? "true" : "false") + "}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return std::string();
    Json reply = Json::parse(r.out);
    EXPECT_EQ(reply["decision"], "block");
    return reply["reason"].get<std::string>();
  };
  auto part_of = [&] {
    const std::vector<HookItem> items = check();
    return items.size() == 1 ? items[0].part : "items: " + std::to_string(items.size());
  };
  // The turn's end of a Self that is not live: the primer, once; under a
  // cap of one block in a row, at a stop that continues no held turn.
  make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
  scratch.set_env("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", "1");
  EXPECT_EQ(stop(true), "");
  EXPECT_NE(stop(false).find("<vmr-primer>"), std::string::npos);
  scratch.set_env("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", std::nullopt);
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", std::string(20010, 'x')));
  EXPECT_EQ(stop(false), "") << "nothing asked before the parts begin";
  EXPECT_EQ(part_of(), "1 of 3");

  // A live Self whose listener is down: the request, then the line.
  make_perch(self, TestPerch{}.with_state("live").with_session("s-1"));
  const std::string asked = stop(false);
  EXPECT_EQ(asked.find("<tamsel_message"), std::string::npos) << "no part goes as a reason";
  EXPECT_NE(asked.find("[tamsel: a long message is waiting for you: part 1 of 3 is out, and the "
                       "rest comes one part with each tool call. Run `true` with the Bash tool "
                       "now, and again after each part, until part 3 of 3 has come.]"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("]\n\n<tamsel-rearm id=\"pemrose\">"), std::string::npos) << asked;
  EXPECT_EQ(stop(true), "") << "asked once for the step";
  EXPECT_EQ(part_of(), "2 of 3");
  // A tool call starts the client's count of blocks in a row again: under
  // a cap of one the request still comes once a step.
  scratch.set_env("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP", " 1");
  const std::string again = stop(true);
  EXPECT_NE(again.find("parts 1 to 2 of 3 are out"), std::string::npos) << again;
  EXPECT_EQ(again.find("tamsel-rearm"), std::string::npos);
  EXPECT_EQ(stop(true), "");
  EXPECT_EQ(part_of(), "3 of 3");
  EXPECT_EQ(stop(true), "");
  expect_nothing_waits();

  ASSERT_TRUE(spool_message_deferred_at(self, "alice", "at the next tool call"));
  EXPECT_EQ(stop(true), "");
  const std::vector<HookItem> next = check();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].body, "at the next tool call");
}

}  // namespace
}  // namespace tamsel::test
