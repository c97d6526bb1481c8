// A message too long for one hook reply, handed out in parts through the
// built binary: whatever the name of its inbox file, whatever waits behind
// it, after the session's context is compacted or cleared, and once the
// Self's turn has ended (faults: hook_steps_test.cpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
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

  // What one tool-use hook call of `session` shows, and its items.
  std::string context(const std::string& session = "s-1") {
    RunResult r = run_tamsel({"hook-check"}, {.input = R"({"session_id":")" + session + R"("})"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return {};
    return Json::parse(r.out)["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }
  std::vector<HookItem> check() { return hook_items(context()); }

  // The reason of the block with which the Stop hook of `session` holds the
  // turn, empty when it lets the turn end; `active`: the stop continues a
  // turn that a Stop hook held already.
  std::string stop(const std::string& session, bool active) {
    RunResult r = run_tamsel(
        {"hook-subagent-stop"},
        {.input = R"({"session_id":")" + session + R"(","hook_event_name":"Stop","stop_hook_active":)" +
                  (active ? "true" : "false") + "}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return std::string();
    Json reply = Json::parse(r.out);
    EXPECT_EQ(reply["decision"], "block");
    return reply["reason"].get<std::string>();
  }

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
    EXPECT_FALSE(fs::exists(self / ".hook-owed"));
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
  auto stop = [&](bool active) { return this->stop("s-1", active); };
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
                       "rest comes with your next tool calls. Run `true` with the Bash tool "
                       "now, and again after each reply, until part 3 of 3 has come.]"),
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

// Whatever a reply said the next tool calls would bring, an idle Self is
// asked for the call when its turn ends, once a step: the rest of a message
// in parts of an earlier session of the perch (a clear gives the session a
// new id, a listener started for another session takes the perch), and a
// message that a reply passed over, behind short ones or behind a long one
// whose last part just went. Its calls then bring all of it, each part once.
TEST_F(HookPartsTest, AnIdleSelfIsAskedForWhatAReplySaidItsNextCallsBring) {
  const std::string first(20010, 'x'), second(20010, 'y');
  const std::string parts_come = "[tamsel: a long message is waiting for you: its parts come";
  const std::string more_wait = "[tamsel: more tamsel messages are waiting for you";
  const std::string left = "[More tamsel messages are waiting. Your next tool calls bring them.]";
  const struct Case {
    const char* name;
    std::function<void()> scene;  // ends where the turn of s-2 ends
    bool active;                                // the turn's end continues a held one
    std::string asked;
    std::vector<std::string> rest;  // what the calls of s-2 bring, in the order it completes
  } cases[] = {
      {"a message in parts, then a clear",
       [&] {
         ASSERT_TRUE(spool_message_deferred_at(self, "alice", first));
         ASSERT_EQ(hook_items(context()).at(0).part, "1 of 3");
         // The client gives the session a new id, which the session-start
         // hook writes into the perch's record.
         make_perch(self, TestPerch{}.with_state("listener").with_session("s-2"));
         RunResult started = run_tamsel(
             {"plugin-session-start"},
             {.input = R"({"session_id":"s-2","hook_event_name":"SessionStart","source":"clear"})"});
         ASSERT_EQ(started.exit_code, 0) << started.err;
       },
       false, parts_come, {first}},
      {"a message in parts, then a listener of another session",
       [&] {
         ASSERT_TRUE(spool_message_deferred_at(self, "alice", first));
         ASSERT_EQ(hook_items(context()).at(0).part, "1 of 3");
         ASSERT_EQ(hook_items(context()).at(0).part, "2 of 3");
         make_perch(self, TestPerch{}.with_state("listener").with_session("s-2"));
       },
       true, parts_come, {first}},
      {"a long message passed over behind short ones",
       [&] {
         make_perch(self, TestPerch{}.with_state("listener").with_session("s-2"));
         for (const std::string& body : {std::string("short-1"), first, std::string("short-2")}) {
           ASSERT_TRUE(spool_message_deferred_at(self, "alice", body));
         }
         const std::string block = context("s-2");
         EXPECT_EQ(hook_items(block).size(), 2u) << block;
         EXPECT_TRUE(block.ends_with(left)) << block;
       },
       false, more_wait, {first}},
      {"a long message behind one whose last part just went",
       [&] {
         make_perch(self, TestPerch{}.with_state("listener").with_session("s-2"));
         ASSERT_TRUE(spool_message_deferred_at(self, "alice", first));
         ASSERT_TRUE(spool_message_deferred_at(self, "alice", second));
         HookBodies joined;
         for (int call = 0; call < 3; ++call) {
           const std::string block = context("s-2");
           if (call == 2) {
             EXPECT_TRUE(block.ends_with(left)) << block.substr(block.size() - 300);
           }
           ASSERT_EQ(joined.add(block), std::vector<std::string>(call == 2 ? 1 : 0, first));
         }
       },
       true, more_wait, {second}},
  };
  // The primer of a plugin new on this machine, out of the way.
  make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
  ASSERT_NE(stop("s-1", false).find("<vmr-primer>"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_perch(self, TestPerch{}.with_state("listener").with_session("s-1"));
    c.scene();
    if (HasFatalFailure()) return;
    const std::string asked = stop("s-2", c.active);
    EXPECT_TRUE(asked.starts_with(c.asked)) << asked;
    EXPECT_EQ(stop("s-2", true), "") << "asked once for the step";
    // The calls that the request brings; a notice that leaves more asks
    // again at the end of each turn that follows it.
    HookBodies joined;
    std::vector<std::string> whole;
    int asks = 0;
    for (std::string block; whole.size() < c.rest.size() && !(block = context("s-2")).empty();) {
      for (std::string& body : joined.add(block)) whole.push_back(std::move(body));
      if (!stop("s-2", true).empty()) ++asks;
    }
    EXPECT_EQ(whole, c.rest);
    EXPECT_EQ(asks, 2) << "one request for each part still to come";
    EXPECT_EQ(stop("s-2", false), "");
    expect_nothing_waits();
  }
}

// A part's notice says what really brings the rest: while other messages
// wait behind it they take turns with its parts, and the notice says so;
// once none do, each call brings the next part, as the notice then says.
TEST_F(HookPartsTest, APartsNoticeSaysWhatReallyBringsTheRest) {
  std::string large;
  while (large.size() < 40000) large += "line " + std::to_string(large.size()) + "\n";
  ASSERT_TRUE(spool_message_deferred_at(self, "alice", large));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(spool_message_deferred_at(self, "bob", std::string(6000, static_cast<char>('a' + i))));
  }
  const std::string plain = " will come one with each tool call you make;";
  const std::string turns = " will come with your next tool calls, taking turns with the other "
                            "messages waiting for you;";
  HookBodies joined;
  std::vector<std::string> whole;
  std::size_t said_turns = 0;
  bool next_is_a_part = false;
  for (std::string block; whole.size() < 13 && !(block = context()).empty();) {
    const std::vector<HookItem> items = hook_items(block);
    ASSERT_FALSE(items.empty()) << block;
    if (next_is_a_part) {
      EXPECT_FALSE(items[0].part.empty()) << "the notice said a part comes next";
    }
    next_is_a_part = block.find(plain) != std::string::npos;
    if (block.find(turns) != std::string::npos) ++said_turns;
    EXPECT_FALSE(next_is_a_part && block.find(turns) != std::string::npos) << block;
    for (std::string& body : joined.add(block)) whole.push_back(std::move(body));
  }
  ASSERT_EQ(whole.size(), 13u);
  EXPECT_NE(std::find(whole.begin(), whole.end(), large), whole.end() - 1)
      << "the messages behind it came between its parts";
  EXPECT_GE(said_turns, 4u);
  expect_nothing_waits();
}

}  // namespace
}  // namespace tamsel::test
