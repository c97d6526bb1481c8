/*
 * Tests drain_stale_init_signoffs on the pemrose-psyche spool. Every queued message whose event
 * type is init_signoff, in any letter case, is removed. The other messages stay in arrival order.
 * A single line giving the count is written to the wrapper log, and nothing is logged when there
 * was nothing to drain.
 */
#include "live/wrapper/stale_drain.hpp"

#include <gtest/gtest.h>

#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;

class StaleDrain : public test::HomeTest {
 protected:
  // The log goes to a file under the scratch root, so a test can check whether it was written at
  // all.
  void SetUp() override { state.log_path = scratch.root() / "wrapper.log"; }
  static void queue(const std::string& from, const std::string& body) {
    ASSERT_TRUE(spool_message(test::id("pemrose-psyche"), from, body));
  }
  static std::vector<std::string> queued() {
    std::vector<std::string> bodies;
    auto rows = peek_all(test::id("pemrose-psyche"));
    // Assumes peek_all returned a spool; every test queues something before it calls this.
    for (const SpoolRow& row : *rows) bodies.push_back(row.body);
    return bodies;
  }
  std::string log() const {
    auto text = read_text_file(state.log_path);
    return text ? *text : "";
  }

  // Built for the pemrose id; the drain acts on the psyche spool derived from it.
  WrapperState state{test::id("pemrose")};
};

TEST_F(StaleDrain, TakesEverySignoffOutAndLeavesTheRestInOrder) {
  const std::string signoff =
      R"(<EVENT type="init_signoff" timestamp="t" machine="m" project="p">Signoff initiated by Self</EVENT>)";
  const std::string echo1 = R"(<EVENT type="echo_commune" from="x">first echo</EVENT>)";
  const std::string echo2 =
      R"(<EVENT type="echo_commune" from="x">about init_signoff and &lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)";
  queue("", echo1);
  queue("", signoff);
  queue("pemrose", "midmsg");
  queue("", signoff);
  queue("", echo2);
  // Type in uppercase counts too: with the two lowercase signoffs, 3 of the 6 rows go and 3
  // remain.
  queue("", R"(<EVENT type="INIT_SIGNOFF" timestamp="t"></EVENT>)");

  drain_stale_init_signoffs(state);
  EXPECT_EQ(queued(), (std::vector<std::string>{echo1, "midmsg", echo2}));
  const std::string text = log();
  EXPECT_TRUE(text.ends_with("] discarded 3 stale INIT_SIGNOFF(s) from spool for pemrose-psyche\n"))
      << text;
  // A single trailing newline and no other means one log line for the whole drain, not one per
  // message.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line

  // A poll after the drain sees the rest in arrival order.
  EXPECT_EQ(drain_one_non_deferred(test::id("pemrose-psyche"))->value().body, echo1);
}

TEST_F(StaleDrain, OneSignoffBehindOrdinaryRows) {
  queue("", R"(<EVENT type="echo_commune">e</EVENT>)");
  queue("", R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)");
  // A row with an empty body from an unknown sender is kept like any other.
  queue("unknown", "");
  drain_stale_init_signoffs(state);
  EXPECT_EQ(queued(), (std::vector<std::string>{R"(<EVENT type="echo_commune">e</EVENT>)", ""}));
  EXPECT_NE(log().find("discarded 1 stale INIT_SIGNOFF(s) from spool for pemrose-psyche"),
            std::string::npos);
}

TEST_F(StaleDrain, NothingToDrainLogsNothing) {
  drain_stale_init_signoffs(state);  // no spool at all
  queue("pemrose", "hello");
  drain_stale_init_signoffs(state);
  EXPECT_EQ(queued(), std::vector<std::string>{"hello"});
  // The first drain finds no spool and the second finds only an ordinary message; neither creates
  // the log.
  EXPECT_FALSE(fs::exists(state.log_path));
}

}  // namespace
}  // namespace tamsel::wrapper
