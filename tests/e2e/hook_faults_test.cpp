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

// What waits as the hook under test runs: two small messages; or a long one
// whose first part a call before showed, with a small one behind it (the
// call under test gives it its turn), alone (the call under test shows its
// second part) or with two of its parts out (the call shows the last).
enum class Scene { small, others_turn, next_part, last_part };

const std::string kLong = "head " + std::string(20000, 'L') + " tail";

class HookFaultsTest : public HomeTest {
 protected:
  fs::path self = scratch.vmr_home() / "tamselery" / "pemrose";
  Scene scene = Scene::small;
  std::vector<std::string> before;  // what the calls before the one under test printed

  std::vector<std::string> expected() const {
    if (scene == Scene::small) return {"spooled", "filed"};
    if (scene == Scene::others_turn) return {kLong, "filed"};
    return {kLong};
  }

  void call_before() {
    RunResult r = run_tamsel({"hook-check"}, {.input = kInput});
    ASSERT_NE(r.out, "") << r.err;
    before.push_back(r.out);
  }

  void set_up_waiting() {
    fs::remove_all(self);
    make_perch(self, TestPerch{}.with_state("live").with_session("s-1"));
    before.clear();
    if (scene == Scene::small) {
      ASSERT_TRUE(spool_message_deferred_at(self, "alice", "spooled"));
      write_to_inbox_at(self, "bob", "filed");
      return;
    }
    ASSERT_TRUE(spool_message_deferred_at(self, "alice", kLong));
    call_before();
    if (scene == Scene::others_turn) write_to_inbox_at(self, "bob", "filed");
    if (scene == Scene::last_part) call_before();
  }

  // What the reply line in `out` shows, if any.
  static std::string context_of(const std::string& out) {
    auto reply = nlohmann::json::parse(out, nullptr, false);
    if (!reply.is_object()) return {};
    return reply["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }

  // The messages that replies show, joined from their parts however often
  // a part came: each whole message, and each message's parts by number.
  struct Shown {
    std::map<std::string, int> whole;
    std::map<std::string, std::map<int, std::string>> parts;  // sender -> K -> body
    std::map<std::string, int> count;                         // sender -> N
    void add(const std::string& out) {
      if (out.empty()) return;
      const std::string context = context_of(out);
      if (context.empty()) ++whole["an unreadable reply: " + out];
      for (HookItem& item : hook_items(context)) {
        if (item.part.empty()) {
          ++whole[item.body];
          continue;
        }
        const int k = std::stoi(item.part);
        count[item.from] = std::stoi(item.part.substr(item.part.find(" of ") + 4));
        auto [at, fresh] = parts[item.from].emplace(k, item.body);
        EXPECT_TRUE(fresh || at->second == item.body) << "part " << item.part << " changed";
      }
    }
    int times(const std::string& body) const {
      int n = whole.contains(body) ? whole.at(body) : 0;
      for (const auto& [from, by_number] : parts) {
        std::string joined;
        for (int k = 1; k <= count.at(from); ++k) {
          if (!by_number.contains(k)) return n;
          joined += by_number.at(k);
        }
        n += joined == body;
      }
      return n;
    }
  };

  // After the hook in `first`, calls until one prints nothing: each message
  // came once or twice (the first may have shown it before it ended), a
  // long one with all its parts, in as many calls as were left to make and
  // one more; then nothing waits, nor does a marker announce anything.
  void expect_the_next_calls_hand_out_the_rest(const RunResult& first) {
    Shown shown;
    for (const std::string& out : before) shown.add(out);
    shown.add(first.out);
    int calls = 0;
    for (; calls < 8; ++calls) {
      const RunResult next = run_tamsel({"hook-check"}, {.input = kInput});
      EXPECT_EQ(next.exit_code, 0) << next.err;
      if (next.out.empty()) break;
      shown.add(next.out);
    }
    const int most = scene == Scene::small ? 1 : scene == Scene::others_turn ? 4 : 3;
    EXPECT_LE(calls, most) << "calls that still showed something";
    for (const std::string& body : expected()) {
      const int times = shown.times(body);
      EXPECT_TRUE(times == 1 || times == 2) << body.substr(0, 20) << " came " << times << " times";
    }
    EXPECT_EQ(pending_count_at(self).value_or(-1), 0);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(self / "inbox") || fs::is_empty(self / "inbox", ec)) << ec.message();
    EXPECT_FALSE(fs::exists(self / ".has-messages"));
    EXPECT_FALSE(fs::exists(self / kTakenMarker));
    EXPECT_FALSE(fs::exists(self / ".hook-part"));
  }

  // The calls of the hook's work, each as the kind and the ordinal among
  // the calls of its kind that strace's inject option counts (the loader's
  // and the runtime's come before): from its first look into the perch on
  // (or, past the small scene, from its claim on), those of `kinds` that
  // touch the perch's files, its reply on standard output, and every write
  // to a file the spool has open.
  std::vector<std::pair<std::string, int>> steps_of(const std::string& kinds) {
    set_up_waiting();
    auto lines = traced_calls({"hook-check"}, kinds, {.input = kInput});
    std::vector<std::pair<std::string, int>> steps;
    if (!lines) return steps;
    const std::string from =
        scene == Scene::small ? self.string() : (self / ".take.lock").string();
    std::map<std::string, int> seen;
    bool begun = false;
    for (const std::string& line : *lines) {
      const std::size_t name = line.find_first_not_of("0123456789 ");
      const std::size_t open = line.find('(', name);
      if (name == std::string::npos || open == std::string::npos) continue;
      const std::string kind = line.substr(name, open - name);
      const int ordinal = ++seen[kind];
      const bool perch = line.find(self.string()) != std::string::npos;
      begun = begun || line.find(from) != std::string::npos;
      const std::string_view args = std::string_view(line).substr(open + 1);
      if (begun && (perch || args.starts_with("1,") || kind == "pwrite64" || kind == "flock" ||
                    kind == "getdents64" || kind == "fdatasync")) {
        steps.emplace_back(kind, ordinal);
      }
    }
    return steps;
  }

  // The hook run with `inject` at each of its steps in turn, then the calls
  // after it.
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
      expect_the_next_calls_hand_out_the_rest(*run);
    }
  }
};

class HookKilledTest : public HookFaultsTest, public ::testing::WithParamInterface<Scene> {};

// Stopped with SIGKILL at each call of its work in turn: before its claim,
// at its claim, while it moves the marker aside, while it reads the inbox
// and the spool, as it writes the record of a long message's parts aside,
// as it writes its reply, as it puts that record in place, while it marks
// the rows delivered and deletes the file, and as it lets the marker go.
TEST_P(HookKilledTest, AHookKilledAtAnyStepLeavesWhatItTookToTheNextCall) {
  scene = GetParam();
  int kills = 0;
  at_each_step("openat,flock,rename,unlink,write,pwrite64,fdatasync,getdents64", "signal=KILL",
               [&](const RunResult& run) { kills += run.exit_code == 128 + 9; });
  EXPECT_GT(kills, 10) << "the calls counted are the ones the hook makes";
}

std::string scene_name(const ::testing::TestParamInfo<Scene>& scene) {
  switch (scene.param) {
    case Scene::small: return "TwoSmall";
    case Scene::others_turn: return "OthersTurn";
    case Scene::next_part: return "NextPart";
    case Scene::last_part: return "LastPart";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Scenes, HookKilledTest,
                         ::testing::Values(Scene::small, Scene::others_turn, Scene::next_part,
                                           Scene::last_part),
                         scene_name);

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
       "the spool of " + self.string() + " cannot be read: " + (self / "spool.db").string() +
           ": database is locked"},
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
    std::vector<std::string> shown;
    for (const HookItem& item : hook_items(context_of(held.out))) shown.push_back(item.body);
    EXPECT_EQ(shown, hold.shown);
    EXPECT_NE(held.err.find("[tamsel] " + hold.said), std::string::npos) << held.err;
    EXPECT_TRUE(fs::exists(self / ".has-messages"));
    expect_the_next_calls_hand_out_the_rest(held);
  }
}

}  // namespace
}  // namespace tamsel::test
