// `send`, `deliver`, `reply` and `ring` as the built binary runs them. The
// receiving side is a listener in this test process.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>

#include "common/perch/home.hpp"
#include "common/messaging/listener.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs send, deliver, reply and ring through the built binary and checks where each message ends
// up: at a listener in this process (listen_once) or as a row in an id's spool under the tamselery
// folder. Without a reachable listener a message is queued, and a registration whose address takes
// no connection is dropped on the way. Refusals must exit 1 with one stderr line and must not
// create the vmr home at all. ring runs as a Background process that registers itself under the
// replying id while it waits, so other commands can answer it.
class SendTest : public HomeTest {
 protected:
  // Each id's perch folder, with its spool, sits here; a nested id such as tarvik-psyche sits
  // under its parent's nested folder instead.
  fs::path root() const { return scratch.vmr_home() / "tamselery"; }

  // Reads rows without removing them; a spool that cannot be read gives an empty list, so callers
  // ASSERT on emptiness instead of dereferencing.
  std::vector<SpoolRow> spooled(const std::string& id) {
    auto rows = peek_all_at(root() / id);
    return rows ? *rows : std::vector<SpoolRow>{};
  }

};

TEST_F(SendTest, AListeningReceiverGetsTheMessageOverTcp) {
  auto received = listen_once("bob");
  RunResult r = run_tamsel({"send", "bob", "alice"}, {.input = "hello world"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Over TCP the body is prefixed with a __REPLY_TO__ line naming the sender and ends with a
  // newline the input lacked; nothing is spooled.
  EXPECT_EQ(received.get(), "__REPLY_TO__:alice\nhello world\n");
  EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(SendTest, WithoutAListenerTheMessageWaitsInTheSpool) {
  struct Case {
    std::vector<std::string> args;
    std::string perch;  // under tamselery
    std::string from;
  };
  // Each case lists the args, the perch the row must land in and its from_id. "--reply-to alice
  // bob" and "reply alice bob" both queue into alice with bob as the sender, and tarvik-psyche
  // lands under tarvik/nested, never at the top level.
  const Case cases[] = {
      {{"send", "bob"}, "bob", ""},
      {{"deliver", "bob", "alice"}, "bob", "alice"},
      {{"send", "--reply-to", "alice", "bob"}, "alice", "bob"},
      {{"reply", "alice", "bob"}, "alice", "bob"},
      {{"reply", "alice"}, "alice", ""},
      {{"send", "tarvik-psyche", "tarvik"}, "tarvik/nested/tarvik-psyche", "tarvik"},
  };
  for (const Case& c : cases) {
    // A body built from the first two args makes each case's row distinct, since only rows.back()
    // is checked.
    const std::string body = "body of " + c.args[0] + " " + c.args[1];
    RunResult r = run_tamsel(c.args, {.input = body});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto rows = spooled(c.perch);
    ASSERT_FALSE(rows.empty()) << body;
    EXPECT_EQ(rows.back().from_id, c.from);
    EXPECT_EQ(rows.back().body, body);
  }
  EXPECT_FALSE(fs::exists(root() / "tarvik-psyche"));
}

TEST_F(SendTest, ADeferredMessageIsOnlySpooledEvenWhenTheReceiverListens) {
  auto received = listen_once("bob", 2s);
  RunResult r = run_tamsel({"send", "bob", "alice", "--deferred"}, {.input = "later"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The deferred row is not counted as pending, yet draining still returns it; the listener
  // receives nothing within its two seconds.
  EXPECT_EQ(pending_count_non_deferred_at(root() / "bob"), 0);
  auto rows = drain_all_at(root() / "bob").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "later");
  EXPECT_EQ(received.get(), std::nullopt);
}

TEST_F(SendTest, ARegistrationWhoseProcessDoesNotListenThereIsRemovedAndTheMessageQueued) {
  // The socket closes at the end of the block, so `closed` is a loopback address that nothing
  // listens on.
  std::string closed;
  {
    auto socket = platform::listen_loopback().value();
    closed = platform::local_address(socket).value();
  }
  // One registration names a dead pid and the other this test's own live pid, which does not
  // listen at that address; both are removed and the message is queued.
  for (const auto& [pid, kept] :
       {std::pair{dead_pid(), false}, std::pair{platform::current_pid(), false}}) {
    ASSERT_TRUE(register_agent(test::id("bob"), closed, pid, tamselery_dir()));
    RunResult r = run_tamsel({"send", "bob", "alice"}, {.input = "after the listener went"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::registered_address("bob", tamselery_dir()).has_value(), kept);
    EXPECT_EQ(spooled("bob").back().body, "after the listener went");
  }
}

TEST_F(SendTest, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Ids with a slash, "..", a space or 65 characters are refused in every position, and so is a
  // body that is not valid UTF-8.
  const Case cases[] = {
      {{"send", "../x", "alice"}, "hi", "INVALID_ID:../x\n"},
      {{"send", "bob", "a/b"}, "hi", "INVALID_ID:a/b\n"},
      {{"send", "--reply-to", "..", "bob"}, "hi", "INVALID_ID:..\n"},
      {{"deliver", std::string(65, 'x')}, "hi", "INVALID_ID:" + std::string(65, 'x') + "\n"},
      {{"reply", "bad id", "bob"}, "hi", "INVALID_ID:bad id\n"},
      {{"ring", "../x", "alice"}, "hi", "INVALID_ID:../x\n"},
      {{"send", "bob"}, "bad \xc3\x28 byte", "INVALID_BODY: the message is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_tamsel(c.args, {.input = c.input});
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Refusal comes before anything is created: not even the vmr home exists afterwards.
    EXPECT_FALSE(fs::exists(scratch.vmr_home())) << c.args[1];
  }
  // Three positionals together with --reply-to is a usage error, reported under its own
  // SEND_INVALID prefix.
  RunResult r = run_tamsel({"send", "--reply-to", "alice", "bob", "carol"}, {.input = "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("SEND_INVALID: ")) << r.err;
}

// One line that names the spool and why it took nothing, whether it did not
// open or opened and then failed.
TEST_F(SendTest, AMessageNobodyTookIsReportedOnOneLine) {
  const fs::path spool = root() / "bob" / "spool.db";
  const struct {
    const char* name;
    bool folder;  // else a file of text
    std::string why;
  } cases[] = {
      {"a folder in place of the spool", true, "Is a directory"},
      {"a spool that is no database", false, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a removed bob folder, so what the previous case left behind cannot
    // affect it.
    fs::remove_all(root() / "bob");
    // In the folder case spool.db itself is a directory; in the other, only its parent is made and
    // text is written into spool.db.
    fs::create_directories(c.folder ? spool : spool.parent_path());
    if (!c.folder) std::ofstream(spool) << "not a database, not even close to one: just text";
    RunResult r = run_tamsel({"send", "bob", "alice"}, {.input = "nowhere to go"});
    EXPECT_EQ(r.exit_code, 1);
    // The line names the spool path and then the reason for the failure: the OS message for the
    // directory, the database library's message for the text file.
    EXPECT_EQ(r.err, "SEND_FAILED: bob: the message was neither delivered nor queued: " +
                         spool.native() + ": " + c.why + "\n");
  }
}

TEST_F(SendTest, RingWaitsForTheAnswerAndPrintsItAsAnEventLine) {
  Background ring({"ring", "bob", "alice"});
  // The question reaches bob's spool, and ring listens as alice meanwhile.
  ASSERT_TRUE(eventually([&] { return !spooled("bob").empty(); }));
  ASSERT_TRUE(eventually([&] { return test::registered_address("alice", tamselery_dir()).has_value(); }));
  EXPECT_EQ(spooled("bob").at(0).from_id, "alice");
  EXPECT_EQ(spooled("bob").at(0).body, "");  // no input: an empty question

  // A message from carol reaches alice but is not the answer ring waits for.
  RunResult other = run_tamsel({"send", "alice", "carol"}, {.input = "not the answer"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  // Sent as bob to alice, so this is the answer to the question ring put to bob.
  RunResult answer = run_tamsel({"send", "--reply-to", "alice", "bob"}, {.input = "a <b> & c\nd"});
  EXPECT_EQ(answer.exit_code, 0) << answer.err;

  // The answer is escaped for the event line: <, > and & become entities and the newline becomes
  // <br>.
  EXPECT_EQ(ring.read_line(), "<EVENT type=\"msg\" from=\"bob\">a &lt;b&gt; &amp; c<br>d</EVENT>");
  EXPECT_EQ(ring.wait(), 0) << ring.err();
  EXPECT_EQ(test::registered_address("alice", tamselery_dir()), std::nullopt);
  // What came from someone else waits for alice's own listener.
  EXPECT_EQ(spooled("alice").at(0).body, "not the answer");
}

TEST_F(SendTest, AnInterruptedRingSaysSoAndFails) {
  for (int sig : {SIGINT, SIGTERM}) {
    Background ring({"ring", "bob", "alice"});
    ASSERT_TRUE(eventually([&] { return test::registered_address("alice", tamselery_dir()).has_value(); }));
    ring.signal(sig);
    // The exit status is 128 plus the signal number, e.g. 130 for SIGINT (2).
    EXPECT_EQ(ring.wait(), 128 + sig);
    EXPECT_EQ(ring.err(), std::string("RING_INTERRUPTED: no answer from bob: ring was interrupted by ") +
                              (sig == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
    // Nothing reaches stdout, so an interrupted ring never looks like an answer.
    EXPECT_EQ(ring.read_rest(), "");
    EXPECT_EQ(test::registered_address("alice", tamselery_dir()), std::nullopt) << "it lets go";
  }
}

TEST_F(SendTest, RingNeedsItsOwnId) {
  RunResult r = run_tamsel({"ring", "bob"}, {.input = "question"});
  EXPECT_EQ(r.exit_code, 1);
  // Without its own id ring cannot listen for the answer, so it is refused before the home is
  // created.
  EXPECT_TRUE(r.err.starts_with("RING_INVALID: ")) << r.err;
  EXPECT_FALSE(fs::exists(scratch.vmr_home()));
}

}  // namespace
}  // namespace tamsel::test
