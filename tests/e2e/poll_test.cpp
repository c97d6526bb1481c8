// The listener end to end: the built binary listens, other tamsel processes
// send, and what it prints is compared byte for byte.

#include <signal.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/claude/handoff.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "common/perch/types.hpp"
#include "support/agent_id.hpp"
#include "support/receiver.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Poll : public HomeTest {
 protected:
  // Starts `poll <id> listen <flags...>` and waits until it is registered.
  std::unique_ptr<Background> listen(const std::string& id, std::vector<std::string> flags = {},
                                     const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{"poll", id, "listen"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto listener = std::make_unique<Background>(args, env);
    bool registered = eventually([&] {
      return test::registered_pid(id, tamselery_dir()) == static_cast<std::uint32_t>(listener->pid());
    });
    EXPECT_TRUE(registered) << listener->err();
    return listener;
  }

  static void send(const std::string& to, const std::string& from, const std::string& body,
                   std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"send", to, from};
    args.insert(args.end(), flags.begin(), flags.end());
    RunOptions options;
    options.input = body;
    RunResult sent = run_tamsel(args, options);
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  static fs::path perch(const std::string& id) { return *resolve_perch_root(test::id(id)); }

  static std::vector<SpoolRow> queued(const std::string& id) { return *peek_all_at(perch(id)); }
};

TEST_F(Poll, PrintsEachMessageAsOneEscapedLine) {
  auto bob = listen("bob");
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"hello world", R"(<EVENT type="msg" from="alice">hello world</EVENT>)"},
      {"a<b & \"c\"\nd", R"(<EVENT type="msg" from="alice">a&lt;b &amp; &quot;c&quot;<br>d</EVENT>)"},
      {"trailing line feed kept once\n\n",
       R"(<EVENT type="msg" from="alice">trailing line feed kept once<br><br></EVENT>)"},
      {"<EVENT type=\"commune\" timestamp=\"t\">brief</EVENT>",
       "<EVENT type=\"commune\" timestamp=\"t\">brief</EVENT>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    send("bob", "alice", c.body);
    EXPECT_EQ(bob->read_line(), c.line);
  }
  // A working-perch notice prints nothing; the next message comes next.
  send("bob", "alice", "[WORKING_PERCH_NOTICE] you are in a worker");
  send("bob", "alice", "after the notice");
  EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">after the notice</EVENT>)");
}

TEST_F(Poll, LongMessagesArriveAsPartsOfOneId) {
  auto bob = listen("bob");
  send("bob", "alice", std::string(2000, 'A'));
  std::string joined;
  std::string id;
  for (int k = 1; k <= 6; ++k) {
    std::optional<std::string> part = bob->read_line();
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->starts_with("<EVENT-PART seq=\"" + std::to_string(k) + "/6\" id=\""));
    EXPECT_LE(part->size(), 400u);
    std::string this_id = part->substr(part->find("id=\"") + 4, 8);
    if (k == 1) id = this_id;
    EXPECT_EQ(this_id, id);
    std::size_t gt = part->find('>');
    joined += part->substr(gt + 1, part->size() - gt - 1 - std::string("</EVENT-PART>").size());
  }
  EXPECT_EQ(joined, std::string(2000, 'A'));
  send("bob", "alice", "next");
  EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">next</EVENT>)");
}

TEST_F(Poll, APsycheListenerPrintsLongLinesWhole) {
  auto psyche = listen("bob-psyche", {"--psyche", "--parent", "bob"});
  send("bob-psyche", "bob", std::string(2000, 'A'));
  EXPECT_EQ(psyche->read_line(),
            R"(<EVENT type="msg" from="bob">)" + std::string(2000, 'A') + "</EVENT>");
  EXPECT_TRUE(fs::exists(tamselery_dir() / "bob" / "nested" / "bob-psyche" / "ready"));
}

TEST_F(Poll, DeferredMessagesStayQueuedForTheHooks) {
  auto bob = listen("bob");
  send("bob", "alice", "for the hooks", {"--deferred"});
  send("bob", "alice", "for the listener");
  EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">for the listener</EVENT>)");
  bob->signal(SIGTERM);
  ASSERT_EQ(bob->wait(), 0);
  EXPECT_EQ(bob->read_rest(), "");
  std::vector<SpoolRow> rows = queued("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "for the hooks");
}

// Steps of a minute: what comes without a connection must wake the listener.
TEST_F(Poll, QueuedMessagesShowWithoutAWake) {
  auto bob = listen("bob", {"--timeout", "60000"});
  // Straight into the spool and the inbox, as an alarm or a writer without
  // a connection leaves them: no TCP wake-up reaches the listener.
  ASSERT_TRUE(spool_message_at(perch("bob"), "carol", "from the spool"));
  EXPECT_EQ(bob->read_line(10s), R"(<EVENT type="msg" from="carol">from the spool</EVENT>)");
  write_to_inbox_at(perch("bob"), "dave", "from the inbox");
  EXPECT_EQ(bob->read_line(10s), R"(<EVENT type="msg" from="dave">from the inbox</EVENT>)");
  ASSERT_TRUE(spool_message_at(perch("bob"), "", "anonymous"));
  EXPECT_EQ(bob->read_line(10s), R"(<EVENT type="msg" from="">anonymous</EVENT>)");
  // A deferred message sets the marker too, and stays for the hooks.
  send("bob", "alice", "for the hooks", {"--deferred"});
  send("bob", "alice", "over the wire");
  EXPECT_EQ(bob->read_line(10s), R"(<EVENT type="msg" from="alice">over the wire</EVENT>)");
  EXPECT_EQ(queued("bob").size(), 1u);
}

// A sender that finds no answer in time spools its message; the listener,
// back at work, prints it from the spool at once.
TEST_F(Poll, AMessageSpooledWhileTheListenerWasStoppedShowsWhenItGoesOn) {
  auto bob = listen("bob", {"--timeout", "60000"});
  send("bob", "alice", "first");  // past its first drain: stopped in its wait
  EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">first</EVENT>)");
  bob->signal(SIGSTOP);
  send("bob", "alice", "while you were away");
  EXPECT_EQ(queued("bob").size(), 1u);
  bob->signal(SIGCONT);
  EXPECT_EQ(bob->read_line(10s), R"(<EVENT type="msg" from="alice">while you were away</EVENT>)");
}

// A queue longer than one batch is printed whole and in order, batch after
// batch, without waiting a step between them.
TEST_F(Poll, ALongQueueIsPrintedWholeInBatches) {
  constexpr int kQueued = 150;
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(spool_message_at(perch("bob"), "alice", "queued " + std::to_string(i)));
  }
  auto bob = listen("bob", {"--timeout", "60000"});
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_EQ(bob->read_line(10s),
              "<EVENT type=\"msg\" from=\"alice\">queued " + std::to_string(i) + "</EVENT>");
  }
  EXPECT_TRUE(eventually([&] { return queued("bob").empty(); }));
}

TEST_F(Poll, OnceTakesOneMessageAndLeavesTheRest) {
  for (const char* body : {"first", "second", "third"}) {
    ASSERT_TRUE(spool_message_at(perch("bob"), "alice", body));
  }
  RunResult once = run_tamsel({"poll", "bob", "listen", "--once"});
  EXPECT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(once.out, "<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n");
  std::vector<SpoolRow> rows = queued("bob");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "second");
  EXPECT_EQ(rows[1].body, "third");

  // With nothing queued, the first message over TCP ends it.
  for (int i = 0; i < 2; ++i) (void)*drain_one_at(perch("bob"));
  auto waiting = listen("bob", {"--once"});
  send("bob", "alice", "over the wire");
  EXPECT_EQ(waiting->read_rest(), "<EVENT type=\"msg\" from=\"alice\">over the wire</EVENT>\n");
  EXPECT_EQ(waiting->wait(), 0);
}

// A one-shot poll that finds its message waiting hands it out and ends
// before it sets any folder watch: letting go of one costs the kernel a
// wait at exit that would come on top of every such poll.
TEST_F(Poll, OnceFindingItsMessageSetsNoWatch) {
  ASSERT_TRUE(spool_message_at(perch("bob"), "alice", "waiting"));
  auto calls = traced_calls({"poll", "bob", "listen", "--once"}, "inotify_init1");
  if (!calls) GTEST_SKIP() << "needs strace";
  EXPECT_TRUE(queued("bob").empty()) << "the message was handed out";
  for (const std::string& line : *calls) {
    EXPECT_EQ(line.find("inotify_init1("), std::string::npos) << line;
  }
}

// A psyche's one-shot poll under its wrapper keeps the message it takes in
// its perch before it lets the sender go or settles the row: a wrapper that
// dies before it has read it loses nothing. One it cannot keep it takes all
// the same, and says so; outside a wrapper it keeps nothing.
TEST_F(Poll, APsychesPollUnderItsWrapperKeepsWhatItTakes) {
  const fs::path nested = tamselery_dir() / "bob" / "nested" / "bob-psyche";
  const fs::path kept = nested / "in-flight.msg";
  const std::vector<std::string> once = {"poll", "bob-psyche", "listen", "--psyche",
                                         "--parent", "bob", "--once"};
  auto line = [](const std::string& body) {
    return "<EVENT type=\"msg\" from=\"bob\">" + body + "</EVENT>\n";
  };
  scratch.set_env("TAMSEL_UNDER_WRAPPER", "1");

  auto waiting = listen("bob-psyche", {"--psyche", "--parent", "bob", "--once"});
  send("bob-psyche", "bob", "over the wire");  // back once the poll has let it go
  EXPECT_EQ(read_file(kept), line("over the wire"));
  EXPECT_EQ(waiting->read_rest(), line("over the wire"));
  EXPECT_EQ(waiting->wait(), 0);

  ASSERT_TRUE(spool_message_at(nested, "bob", "queued"));
  RunResult queued_once = run_tamsel(once);
  EXPECT_EQ(queued_once.out, line("queued"));
  EXPECT_EQ(read_file(kept), line("queued"));

  fs::remove(kept);
  fs::create_directories(kept / "in-the-way");
  ASSERT_TRUE(spool_message_at(nested, "bob", "unkept"));
  RunResult unkept = run_tamsel(once);
  EXPECT_EQ(unkept.exit_code, 0) << unkept.err;
  EXPECT_EQ(unkept.out, line("unkept"));
  EXPECT_NE(unkept.err.find("the message taken is not kept for the wrapper: "), std::string::npos)
      << unkept.err;
  EXPECT_TRUE(queued("bob-psyche").empty());

  fs::remove_all(kept);
  scratch.set_env("TAMSEL_UNDER_WRAPPER", std::nullopt);
  ASSERT_TRUE(spool_message_at(nested, "bob", "alone"));
  EXPECT_EQ(run_tamsel(once).out, line("alone"));
  EXPECT_FALSE(fs::exists(kept));
}

// Even with the longest time-out a wait may be given, the pulse comes on time.
TEST_F(Poll, PulseEndsAQuietListener) {
  RunResult pulse = run_tamsel({"poll", "bob-psyche", "listen", "--psyche", "--parent", "bob",
                                "--pulse-interval", "1", "--timeout", "18446744073709551615"});
  EXPECT_EQ(pulse.exit_code, 0) << pulse.err;
  EXPECT_EQ(pulse.out, "PULSE_TRIGGER\n");
}

TEST_F(Poll, StoppingReleasesThePerch) {
  auto bob = listen("bob", {"--live", "--session-id", "sess-1"});
  auto record = [] { return InfoJson::deserialize(*read_text_file(tamselery_dir() / "bob" / "info.json")); };
  auto running = record();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, PidValue::number(static_cast<std::uint32_t>(bob->pid())));
  EXPECT_EQ(running->state, PerchState::Live);
  EXPECT_EQ(running->session_id, "sess-1");
  EXPECT_EQ(running->cwd, fs::current_path().string());

  bob->signal(SIGINT);
  EXPECT_EQ(bob->wait(), 0);
  EXPECT_EQ(test::registered_address("bob", tamselery_dir()), std::nullopt);
  auto released = record();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->pid, PidValue::text("BUSY"));
  EXPECT_TRUE(fs::exists(tamselery_dir() / "bob" / "ready"));

  // A message sent now waits in the spool for the next listener.
  send("bob", "alice", "while away");
  auto again = listen("bob");
  EXPECT_EQ(again->read_line(), R"(<EVENT type="msg" from="alice">while away</EVENT>)");
}

TEST_F(Poll, SigtermWhileMessagesArriveLosesNothing) {
  auto bob = listen("bob", {"--timeout", "50"});
  constexpr int kSenders = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) {
        RunOptions options;
        options.input = "m-" + std::to_string(s) + "-" + std::to_string(i);
        run_tamsel({"send", "bob", "alice"}, options);
      }
    });
  }
  // Stop the listener once part of the traffic has gone through it.
  std::vector<std::string> printed;
  while (printed.size() < kSenders * kEach / 3) {
    std::optional<std::string> line = bob->read_line();
    ASSERT_TRUE(line) << bob->err();
    printed.push_back(*line);
  }
  bob->signal(SIGTERM);
  ASSERT_EQ(bob->wait(), 0) << bob->err();
  std::string rest = bob->read_rest();
  for (std::size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
    printed.push_back(rest.substr(at, end - at));
  }
  for (auto& sender : senders) sender.join();

  std::map<std::string, int> seen;
  for (const std::string& line : printed) {
    const std::string head = R"(<EVENT type="msg" from="alice">)";
    ASSERT_TRUE(line.starts_with(head)) << line;
    ++seen[line.substr(head.size(), line.size() - head.size() - 8)];
  }
  for (const SpoolRow& row : queued("bob")) ++seen[row.body];
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      std::string body = "m-" + std::to_string(s) + "-" + std::to_string(i);
      EXPECT_EQ(seen[body], 1) << body;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
}

TEST_F(Poll, ASelfListenerAnnouncesDropFilesToItsPsycheOnce) {
  fs::path project = scratch.root() / "project";
  fs::create_directories(project / ".claude");
  std::ofstream(project / ".claude" / "bob-commune.md") << "the brief";
  Background bob({"poll", "bob", "listen", "--timeout", "50"}, {}, project);

  fs::path psyche = tamselery_dir() / "bob" / "nested" / "bob-psyche";
  ASSERT_TRUE(eventually([&] { return fs::exists(psyche / "spool.db") && !peek_all_at(psyche)->empty(); }));
  std::this_thread::sleep_for(300ms);  // several passes: still one announcement
  std::vector<SpoolRow> rows = *peek_all_at(psyche);
  ASSERT_EQ(rows.size(), 1u);
  std::string path = fs::canonical(project / ".claude" / "bob-commune.md").string();
  EXPECT_EQ(rows[0].body, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + path +
                              "\" from=\"bob\"></EVENT>");
}

TEST_F(Poll, RefusesAnInvalidIdAndWritesNothing) {
  for (const char* id : {"../x", "a/b", "", "x y"}) {
    RunResult r = run_tamsel({"poll", id, "listen", "--once"});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.err, "INVALID_ID:" + std::string(id) + "\n");
  }
  RunResult bad_parent = run_tamsel({"poll", "x-psyche", "--parent", "..", "--once"});
  EXPECT_EQ(bad_parent.err, "INVALID_ID:..\n");
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "x"));
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "tamselery" / ".." / "x"));
}

TEST_F(Poll, SetupLeavesAPerchThatListensLater) {
  RunResult setup = run_tamsel({"setup", "carol"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  fs::path carol = tamselery_dir() / "carol";
  EXPECT_TRUE(fs::exists(carol / "ready"));
  EXPECT_TRUE(fs::is_directory(carol / "inbox"));
  auto record = InfoJson::deserialize(*read_text_file(carol / "info.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mode, "listen");
  EXPECT_EQ(record->state, PerchState::Listener);
  EXPECT_EQ(record->pid, PidValue::text("BUSY"));
  EXPECT_EQ(test::registered_address("carol", tamselery_dir()), std::nullopt);

  EXPECT_EQ(run_tamsel({"setup", "../carol"}).err, "INVALID_ID:../carol\n");
}

// A newer installed version recorded in Claude Code's plugin manifest takes
// the listener over: in place outside a wrapper, through the wrapper inside one.
TEST_F(Poll, ListenerHandsOverToTheInstalledVersionInTheManifest) {
  const auto install = [&](const std::string& version) {
    const fs::path folder = scratch.root() / "cache" / version;
    fs::create_directories(folder);
    const fs::path script = folder / tamsel_binary().filename();
    std::ofstream(script) << "#!/bin/sh\necho \"SUCCESSOR:$*:$TAMSEL_HANDOFF_CHILD\"\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(scratch.claude_dir() / "plugins");
    std::ofstream(scratch.claude_dir() / "plugins" / "installed_plugins.json")
        << R"({"plugins":{"vmr@brisel":[{"installPath":")" << folder.string()
        << R"(","version":")" << version << R"("}]}})";
  };
  // Claude Code's cached copy of the version that runs (from a local
  // marketplace folder, say) is no successor.
  install(std::string(kRunningVersion));
  RunResult same = run_tamsel({"poll", "bob", "listen", "--timeout", "100"});
  EXPECT_EQ(same.out.find("SUCCESSOR"), std::string::npos) << same.out;
  EXPECT_EQ(same.err.find("HANDOFF"), std::string::npos) << same.err;

  install("1.99.0");

  RunResult handed = run_tamsel({"poll", "bob", "listen", "--timeout", "100"});
  EXPECT_EQ(handed.exit_code, 0) << handed.err;
  EXPECT_EQ(handed.out, "SUCCESSOR:poll bob listen:1\n");

  scratch.set_env("TAMSEL_UNDER_WRAPPER", "1");
  RunResult deferred = run_tamsel({"poll", "bob", "listen", "--timeout", "100"});
  EXPECT_EQ(deferred.exit_code, 2);
  EXPECT_NE(deferred.err.find("HANDOFF_DEFER:bob"), std::string::npos) << deferred.err;
}

}  // namespace
}  // namespace tamsel::test
