// A tool-use hook that ends at any step of its work (Claude Code ends a hook
// past its time-out; a person interrupts a tool call), or that cannot read
// what waits, strands nothing: one more call hands out whatever it took and
// did not settle. Driven through the built binary, stopped or failed at one
// chosen call with strace.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/spool.hpp"
#include "support/hook_items.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInput = R"({"session_id":"s-1"})";

class HookFaultsTest : public HomeTest {
 protected:
  fs::path self = scratch.vmr_home() / "tamselery" / "pemrose";

  // A Self with a deferred spool row and an inbox file waiting for it.
  void set_up_waiting() {
    fs::remove_all(self);
    make_perch(self, TestPerch{}.with_state("live").with_session("s-1"));
    ASSERT_TRUE(spool_message_deferred_at(self, "alice", "spooled"));
    write_to_inbox_at(self, "bob", "filed");
  }

  // The bodies that the reply line in `out` shows, if any.
  static std::vector<std::string> bodies_in(const std::string& out) {
    std::vector<std::string> bodies;
    if (out.empty()) return bodies;
    auto reply = nlohmann::json::parse(out, nullptr, false);
    if (!reply.is_object()) return {"an unreadable reply: " + out};
    const std::string context = reply["hookSpecificOutput"]["additionalContext"];
    for (HookItem& item : hook_items(context)) bodies.push_back(std::move(item.body));
    return bodies;
  }

  // After the hook in `first` and one more call: each message came once or
  // twice (the first may have shown it before it ended), and nothing waits,
  // nor does a marker announce anything.
  void expect_one_more_call_hands_out_the_rest(const RunResult& first) {
    const RunResult next = run_tamsel({"hook-check"}, {.input = kInput});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    std::vector<std::string> shown = bodies_in(first.out);
    for (std::string& body : bodies_in(next.out)) shown.push_back(std::move(body));
    for (const char* body : {"spooled", "filed"}) {
      const auto times = std::count(shown.begin(), shown.end(), body);
      EXPECT_TRUE(times == 1 || times == 2) << body << " came " << times << " times";
    }
    EXPECT_EQ(pending_count_at(self).value_or(-1), 0);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(self / "inbox", ec)) << ec.message();
    EXPECT_FALSE(fs::exists(self / ".has-messages"));
    EXPECT_FALSE(fs::exists(self / kTakenMarker));
  }

  // The calls of the hook's work, each as the kind and the ordinal among
  // the calls of its kind that strace's inject option counts (the loader's
  // and the runtime's come before): from its first look into the perch on,
  // those of `kinds` that touch the perch's files, its reply on standard
  // output, and every write to a file the spool has open.
  std::vector<std::pair<std::string, int>> steps_of(const std::string& kinds) {
    set_up_waiting();
    auto lines = traced_calls({"hook-check"}, kinds, {.input = kInput});
    std::vector<std::pair<std::string, int>> steps;
    if (!lines) return steps;
    std::map<std::string, int> seen;
    bool begun = false;
    for (const std::string& line : *lines) {
      const std::size_t name = line.find_first_not_of("0123456789 ");
      const std::size_t open = line.find('(', name);
      if (name == std::string::npos || open == std::string::npos) continue;
      const std::string kind = line.substr(name, open - name);
      const int ordinal = ++seen[kind];
      const bool perch = line.find(self.string()) != std::string::npos;
      begun = begun || perch;
      const std::string_view args = std::string_view(line).substr(open + 1);
      if (begun && (perch || args.starts_with("1,") || kind == "pwrite64" || kind == "flock" ||
                    kind == "getdents64" || kind == "fdatasync")) {
        steps.emplace_back(kind, ordinal);
      }
    }
    return steps;
  }

  // The hook run with `inject` at each of its steps in turn, then one more
  // call: the hook's own output and that call's.
  template <class Check>
  void at_each_step(const std::string& kinds, const std::string& inject, Check check) {
    const auto steps = steps_of(kinds);
    if (steps.empty()) GTEST_SKIP() << "needs strace";
    for (const auto& [kind, when] : steps) {
      if (HasFailure()) return;
      SCOPED_TRACE(kind + " " + std::to_string(when));
      set_up_waiting();
      auto run = run_tamsel_injected(
          {"hook-check"}, kind + ":" + inject + ":when=" + std::to_string(when), {.input = kInput});
      ASSERT_TRUE(run);
      check(*run);
      expect_one_more_call_hands_out_the_rest(*run);
    }
  }
};

// Stopped with SIGKILL at each call of its work in turn: before its claim,
// at its claim, while it moves the marker aside, while it reads the inbox
// and the spool, as it writes its reply, while it marks the rows delivered
// and deletes the file, and as it lets the marker go.
TEST_F(HookFaultsTest, AHookKilledAtAnyStepLeavesWhatItTookToTheNextCall) {
  int kills = 0;
  at_each_step("openat,flock,rename,unlink,write,pwrite64,fdatasync,getdents64", "signal=KILL",
               [&](const RunResult& run) { kills += run.exit_code == 128 + 9; });
  EXPECT_GT(kills, 10) << "the calls counted are the ones the hook makes";
}

// A call of its work that fails (the lock, the spool or an inbox file that
// does not open, the inbox folder that does not list, the marker that does
// not move, the reply that does not go out, a mark that is not written)
// makes the hook hand out less, never fail, and never drop the marker of
// what it could not hand out.
TEST_F(HookFaultsTest, AHookThatCannotReadWhatWaitsLeavesItToTheNextCall) {
  at_each_step("openat,getdents64,rename,unlink,write,pwrite64", "error=EIO",
               [](const RunResult& run) { EXPECT_EQ(run.exit_code, 0) << run.err; });
}

// Another process holds the spool longer than the hook waits for it, past
// its read or only past its marks: the hook hands out what it could read,
// says why the rest waits (or may come again), and the next call hands that
// out.
TEST_F(HookFaultsTest, ASpoolHeldPastTheHooksPatienceIsReadByTheNextCall) {
  const struct {
    const char* what;
    std::vector<const char*> statements;
    std::vector<std::string> shown;
    std::string said;
  } holds[] = {
      {"past its read", {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE"}, {"filed"},
       "the spool of " + self.string() + " cannot be read: database is locked"},
      {"past its marks", {"BEGIN EXCLUSIVE"}, {"filed", "spooled"},
       "delivered messages may come again: database is locked"},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.what);
    set_up_waiting();
    RunResult held;
    {
      auto spool = sqlite::Database::open(self / "spool.db");
      ASSERT_TRUE(spool);
      for (const char* statement : hold.statements) ASSERT_TRUE(spool->exec(statement));
      held = run_tamsel({"hook-check"}, {.input = kInput});
    }
    EXPECT_EQ(held.exit_code, 0);
    EXPECT_EQ(bodies_in(held.out), hold.shown);
    EXPECT_NE(held.err.find("[tamsel] " + hold.said), std::string::npos) << held.err;
    EXPECT_TRUE(fs::exists(self / ".has-messages"));
    expect_one_more_call_hands_out_the_rest(held);
  }
}

}  // namespace
}  // namespace tamsel::test
