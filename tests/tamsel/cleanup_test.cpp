/*
 * Tests for the session cleanup and for how its session id is chosen. Each test lays perch folders
 * under the tamselery directory of a scratch home, runs cleanup_session for one id through the
 * fixture's clean helper, and then checks which files remain and which lines went to stderr. The
 * expectations show the rules: what happens to a perch depends on its recorded state, a perch that
 * holds messages is kept, a removal that fails is reported as kept, links are never followed, and
 * an empty id is refused.
 */
#include "tamsel/cleanup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "common/perch/home.hpp"
#include "common/messaging/spool.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

// Builds the exact stderr line expected for a perch that session cleanup removed. Tests look for
// it with find, so other output before or after it does not matter.
std::string cleaned(const std::string& name) {
  return "\x1b[36m\u2716 CLEANED:" + name + " (session cleanup)\x1b[0m\n";
}

class Cleanup : public test::HomeTest {
 protected:
  fs::path root() const { return tamselery_dir(); }
  // Stderr capture starts before the cleanup and ends after it, so every report line the cleanup
  // writes lands in the returned string.
  std::string clean(std::string_view session) {
    testing::internal::CaptureStderr();
    cleanup_session(session);
    return testing::internal::GetCapturedStderr();
  }
  // Sets only the session and the state. Every other field keeps the TestPerch default, which the
  // tests rely on when they add a pid on top.
  static TestPerch of(const std::string& session, const std::string& state) {
    return TestPerch{}.with_session(session).with_state(state);
  }
};

// Per the expectations: a psyche of the session stays; a working perch goes whole, its nested
// perches with it; a listener loses only its ready marker; other sessions are untouched; a record
// whose state does not read goes whole.
TEST_F(Cleanup, ActsByStateOnThePerchesOfTheSessionOnly) {
  make_perch(root() / "alpha", of("sess-other", "live"));
  make_perch(root() / "alpha/nested/alpha-psyche", of("sess-1", "psyche"));
  make_perch(root() / "alpha/nested/alpha-w1", of("sess-1", "working"));
  make_perch(root() / "worker", of("sess-1", "working"));
  make_perch(root() / "worker/nested/worker-w1", of("sess-1", "working"));
  make_perch(root() / "listener", of("sess-1", "listener"));
  make_perch(root() / "bystander", of("sess-2", "listener"));
  fs::create_directories(root() / "broken");
  // The session matches here but the state is not one the cleanup acts on, so this record counts
  // as one that does not read.
  std::ofstream(root() / "broken/info.json") << R"({"session_id":"sess-1","state":"nonsense"})";
  fs::create_directories(root() / "spaced");
  // Same session id, but written with a space after the colon, so this record is not seen as
  // belonging to sess-1.
  std::ofstream(root() / "spaced/info.json") << R"({"session_id": "sess-1"})";

  const std::string err = clean("sess-1");

  EXPECT_TRUE(fs::exists(root() / "alpha/nested/alpha-psyche/ready")) << "a psyche is left alone";
  EXPECT_FALSE(fs::exists(root() / "alpha/nested/alpha-w1"));
  EXPECT_TRUE(fs::exists(root() / "alpha/ready")) << "its Self holds another session";
  EXPECT_FALSE(fs::exists(root() / "worker"));
  EXPECT_FALSE(fs::exists(root() / "broken")) << "a record that does not read goes whole";
  EXPECT_FALSE(fs::exists(root() / "listener/ready"));
  EXPECT_TRUE(fs::exists(root() / "listener/info.json"));
  EXPECT_TRUE(fs::exists(root() / "bystander/ready"));
  EXPECT_TRUE(fs::exists(root() / "spaced/info.json")) << "only the compact form matches";

  // Each perch that was acted on must be announced with its full line, not just mentioned
  // somewhere.
  for (const char* name : {"alpha-w1", "worker", "listener", "broken"}) {
    EXPECT_NE(err.find(cleaned(name)), std::string::npos) << name << "\n" << err;
  }
  for (const char* name : {"alpha-psyche", "alpha:", "bystander", "spaced"}) {
    EXPECT_EQ(err.find(std::string("CLEANED:") + name), std::string::npos) << name;
  }
  // worker-w1 sits inside worker, so removing worker removes it too, and it gets no line of its
  // own.
  EXPECT_EQ(err.find("worker-w1"), std::string::npos) << "it went with its perch\n" << err;
}

// Only a process that is still the recorded listener is ended: not one that
// has taken a dead listener's id, and never this process.
TEST_F(Cleanup, EndsThePerchesProcessesButNeverItsOwnOrAnother) {
  const auto listener = test::StandIn::listener({"worker"});
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"30"});
  make_perch(root() / "worker", of("s", "working").with_pid(listener.pid()));
  make_perch(root() / "reused", of("s", "listener").with_pid(std::to_string(unrelated.pid())));
  make_perch(root() / "mine", of("s", "listener").with_pid(std::to_string(::getpid())));
  clean("s");
  // The process may end a little after the cleanup returns, so the check is polled rather than
  // made once.
  EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(listener.number()); }));
  EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(unrelated.pid())));
  // Even when the process is spared, the perches of "reused" and "mine" still lose their ready
  // markers.
  EXPECT_FALSE(fs::exists(root() / "reused/ready"));
  EXPECT_FALSE(fs::exists(root() / "mine/ready"));
}

// A perch that holds messages keeps them, whatever its state: it goes
// offline, and nothing in it is removed.
TEST_F(Cleanup, APerchHoldingMessagesKeepsThem) {
  fs::create_directories(root() / "broken");
  std::ofstream(root() / "broken/info.json") << R"({"session_id":"s","state":"nonsense"})";
  std::ofstream(root() / "broken/ready") << "";
  // The three messages go into the spool of the "broken" perch before its record is read, so its
  // count must come out as 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool_message_at(root() / "broken", "x", "queued"));
  make_perch(root() / "worker", of("s", "working"));
  fs::create_directories(root() / "worker/inbox");
  std::ofstream(root() / "worker/inbox/a.msg") << "dropped";
  make_perch(root() / "listener", of("s", "listener"));
  fs::create_directories(root() / "listener/inbox");
  std::ofstream(root() / "listener/inbox/b.msg") << "dropped";

  const std::string err = clean("s");
  // value_or turns a spool that fails to read into an empty list, so that case fails on the count
  // instead of throwing.
  EXPECT_EQ(peek_all_at(root() / "broken").value_or(std::vector<SpoolRow>{}).size(), 3u);
  EXPECT_TRUE(fs::exists(root() / "worker/inbox/a.msg"));
  EXPECT_TRUE(fs::exists(root() / "listener/inbox/b.msg"));
  for (const char* name : {"broken", "worker", "listener"}) {
    EXPECT_FALSE(fs::exists(root() / name / "ready")) << name;
  }
  // The count is written with a plural noun for 3 and a singular one for 1, as the two lines show.
  EXPECT_NE(err.find("\u2716 KEPT:broken (session cleanup; holds 3 undelivered messages)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\u2716 KEPT:worker (session cleanup; holds 1 inbox file)"),
            std::string::npos);
  EXPECT_EQ(err.find("CLEANED:"), std::string::npos) << err;
}

// A perch whose removal does not go through is kept offline, and the line
// says why: never "cleaned" while it is still there.
TEST_F(Cleanup, ARemovalThatFailsIsToldAsKept) {
  make_perch(root() / "worker", of("s", "working"));
  // The hold against senders cannot be taken, so nothing may be removed.
  ASSERT_EQ(::mkfifo((root() / ".perch-hold.lock").c_str(), 0600), 0);
  // The record must survive while the ready marker goes: the perch is taken offline even though it
  // cannot be removed.
  const std::string err = clean("s");
  EXPECT_TRUE(fs::exists(root() / "worker/info.json"));
  EXPECT_FALSE(fs::exists(root() / "worker/ready"));
  // After "not removed: " comes the reason, which is not checked here.
  EXPECT_NE(err.find("\u2716 KEPT:worker (session cleanup; not removed: "), std::string::npos)
      << err;
  EXPECT_EQ(err.find("CLEANED:"), std::string::npos) << err;
}

// One link points at a whole perch of session s outside the home. Another, inside a Self of a
// different session, points at an outside nested perch.
TEST_F(Cleanup, NeverReachesThroughALink) {
  const fs::path outside = scratch.root() / "outside";
  make_perch(outside, of("s", "working"));
  make_perch(outside / "nested/x-w1", of("s", "working"));
  fs::create_directory_symlink(outside, root() / "linked");
  make_perch(root() / "self", of("other", "live"));
  fs::create_directories(root() / "self/nested");
  fs::create_directory_symlink(outside / "nested/x-w1", root() / "self/nested/self-w1");
  const std::string err = clean("s");
  EXPECT_TRUE(fs::exists(outside / "info.json"));
  EXPECT_TRUE(fs::exists(outside / "ready"));
  EXPECT_TRUE(fs::exists(outside / "nested/x-w1/info.json"));
  // Not only is nothing outside changed, the cleanup prints nothing at all, so links are not even
  // announced.
  EXPECT_EQ(err, "");
}

// No perch belongs to sess-Z, yet the cache file must still be deleted, and perches of other
// sessions keep their ready markers.
TEST_F(Cleanup, ForgetsTheSessionCacheEvenWhenNothingMatches) {
  make_perch(root() / "alpha/nested/alpha-psyche", of("sess-A", "psyche"));
  make_perch(root() / "other-listener", of("sess-B", "listener"));
  // A cache line holds a session id and a perch name, separated by a tab.
  test::write_file(root() / ".session-cache", "sess-A\talpha\n");
  EXPECT_EQ(clean("sess-Z"), "");
  EXPECT_FALSE(fs::exists(root() / ".session-cache"));
  EXPECT_TRUE(fs::exists(root() / "alpha/nested/alpha-psyche/ready"));
  EXPECT_TRUE(fs::exists(root() / "other-listener/ready"));
}

// The argument wins over the environment. The environment is used only when no argument is given.
// With neither, a generated id containing a '-' is returned.
TEST_F(Cleanup, TheSessionIdComesFromTheArgumentTheEnvironmentOrAFallback) {
  // Starting with the variable unset lets the fallback case run before the environment is set.
  scratch.set_env("TAMSEL_SESSION_ID", std::nullopt);
  EXPECT_EQ(cleanup_session_id("arg"), "arg");
  auto fallback = cleanup_session_id(std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->find('-'), std::string::npos) << *fallback;
  scratch.set_env("TAMSEL_SESSION_ID", "from-env");
  EXPECT_EQ(cleanup_session_id(std::nullopt), "from-env");
  EXPECT_EQ(cleanup_session_id("arg"), "arg");

  // An empty id would match every record that has no session.
  scratch.set_env("TAMSEL_SESSION_ID", "");
  // Both a missing argument (falling back to the empty variable) and an explicit empty argument
  // are refused with the same message.
  for (const auto& arg : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto refused = cleanup_session_id(arg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "INVALID_SESSION: empty session id");
  }
  // Even when called directly with an empty id, cleanup_session leaves alone a listener perch
  // whose recorded session is empty.
  make_perch(root() / "sessionless", of("", "listener"));
  clean("");
  EXPECT_TRUE(fs::exists(root() / "sessionless/ready"));
}

}  // namespace
}  // namespace tamsel
