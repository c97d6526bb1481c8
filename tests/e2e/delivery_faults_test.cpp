// The message road and the home store against a faulty machine and hostile
// files: links where files belong, folders open to others, inbox entries
// that are no files, a full disk, signals in long waits, numbers past what
// the clock holds, bodies that pose as headers, and damaged databases.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "common/messaging/frame.hpp"
#include "common/perch/home.hpp"
#include "common/messaging/inbox.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "platform/socket.hpp"
#include "support/agent_id.hpp"
#include "support/background.hpp"
#include "support/file_facts.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeliveryFaults : public HomeTest {
 protected:
  fs::path root() const { return scratch.vmr_home() / "tamselery"; }
  fs::path perch(const std::string& id) const { return root() / id; }

  std::unique_ptr<Background> listen(const std::string& id, std::vector<std::string> flags = {}) {
    std::vector<std::string> args{"poll", id, "listen"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto listener = std::make_unique<Background>(args);
    EXPECT_TRUE(eventually([&] {
      return registered_pid(id, tamselery_dir()) == static_cast<std::uint32_t>(listener->pid());
    })) << listener->err();
    return listener;
  }

  // A file outside the home store that a link may point at.
  fs::path victim(const std::string& name = "victim") {
    const fs::path path = scratch.root() / name;
    std::ofstream(path) << "precious";
    return path;
  }
};

TEST_F(DeliveryFaults, NoFileIsWrittenThroughALink) {
  fs::create_directories(perch("bob"));
  fs::create_directories(perch("carol"));
  const fs::path has_messages = victim("has-messages");
  const fs::path settings = victim("settings");
  fs::create_symlink(has_messages, perch("bob") / ".has-messages");
  fs::create_symlink(settings, scratch.vmr_home() / "settings.json");
  fs::create_symlink(scratch.root() / "made-elsewhere", perch("carol") / "ready");

  EXPECT_EQ(run_tamsel({"send", "bob"}, {.input = "queued"}).exit_code, 0);
  (void)run_tamsel({"psyche-sync-setup", "--disable"});
  RunResult setup = run_tamsel({"setup", "carol"});
  EXPECT_NE(setup.exit_code, 0) << "a perch whose ready file is a link is refused";

  EXPECT_EQ(content(has_messages), "precious");
  EXPECT_EQ(content(settings), "precious");
  EXPECT_FALSE(fs::exists(scratch.root() / "made-elsewhere"));
  EXPECT_EQ(peek_all_at(perch("bob"))->at(0).body, "queued") << "the message itself is kept";
}

TEST_F(DeliveryFaults, TheStoreIsPrivateWhateverTheUmaskAndAForeignRootIsRefused) {
  const mode_t saved = ::umask(0);
  fs::create_directories(perch("bob"));
  ::chmod(scratch.vmr_home().c_str(), 0755);
  ::chmod(root().c_str(), 0755);
  ::chmod(perch("bob").c_str(), 0755);

  EXPECT_EQ(run_tamsel({"send", "bob"}, {.input = "for bob's eyes"}).exit_code, 0);
  EXPECT_EQ(run_tamsel({"setup", "bob"}).exit_code, 0);
  {
    auto carol = listen("carol");
    carol->signal(SIGTERM);
    EXPECT_EQ(carol->wait(), 0);
  }
  ::umask(saved);
  EXPECT_EQ(mode_of(scratch.vmr_home()), 0700u);
  EXPECT_EQ(mode_of(perch("bob")), 0700u);
  EXPECT_EQ(mode_of(perch("carol")), 0700u);
  for (const fs::path& file : {perch("bob") / "spool.db", perch("bob") / ".has-messages",
                               perch("bob") / "info.json", perch("bob") / "ready",
                               root() / ".registry"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "giving the root away needs root";
  ASSERT_EQ(::chown(scratch.vmr_home().c_str(), 65534, 65534), 0);
  RunResult refused = run_tamsel({"send", "bob"}, {.input = "not here"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("belongs to another user"), std::string::npos) << refused.err;
  EXPECT_EQ(peek_all_at(perch("bob"))->size(), 1u);
}

TEST_F(DeliveryFaults, InboxEntriesThatAreNoFilesArePassedOverOnce) {
  auto bob = listen("bob", {"--timeout", "50"});
  const fs::path inbox = perch("bob") / "inbox";
  ASSERT_EQ(::mkfifo((inbox / "1-1.msg").c_str(), 0600), 0);
  fs::create_directories(inbox / "2-1.msg");
  fs::create_symlink(victim(), inbox / "3-1.msg");
  write_to_inbox_at(perch("bob"), "dave", "a real one");

  EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="dave">a real one</EVENT>)");
  RunResult after = run_tamsel({"send", "bob", "alice"}, {.input = "still listening"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">still listening</EVENT>)");
  bob->signal(SIGTERM);
  EXPECT_EQ(bob->wait(), 0);
  const std::string err = bob->err();
  for (const char* name : {"1-1.msg", "2-1.msg", "3-1.msg"}) {
    const std::string line = std::string("passed over inbox entry ") + name;
    const auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said once: " << err;
  }
  EXPECT_EQ(content(scratch.root() / "victim"), "precious");
}

// A listener whose inbox becomes a link while it runs says so on one line,
// once, and hands out what its spool holds all the same; what the link
// names is not read.
TEST_F(DeliveryFaults, AListenerWhoseInboxTurnsIntoALinkTakesTheSpoolAllTheSame) {
  auto bob = listen("bob", {"--timeout", "50"});
  const fs::path elsewhere = scratch.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "1-1.msg") << "not for bob";
  fs::remove_all(perch("bob") / "inbox");
  fs::create_directory_symlink(elsewhere, perch("bob") / "inbox");
  for (const std::string body : {"one", "two"}) {
    ASSERT_TRUE(spool_message_at(perch("bob"), "alice", body));
    EXPECT_EQ(bob->read_line(), R"(<EVENT type="msg" from="alice">)" + body + "</EVENT>");
  }
  bob->signal(SIGTERM);
  EXPECT_EQ(bob->wait(), 0);
  EXPECT_EQ(bob->read_rest(), "");
  const std::string err = bob->err();
  const std::string line = "[tamsel] PERCH_REFUSED: " + (perch("bob") / "inbox").native() +
                           " is a symbolic link, which is not followed\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "said once: " << err;
  EXPECT_EQ(content(elsewhere / "1-1.msg"), "not for bob");
}

TEST_F(DeliveryFaults, AFullDiskDoesNotStopASendToAListener) {
  auto received = listen_once("bob");
  RunResult sent = run_tamsel({"send", "bob", "alice"}, {.input = "no disk needed", .full_disk = true});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(received.get(), "__REPLY_TO__:alice\nno disk needed\n");
}

// The disk fills while a listener runs: what waits stays waiting, and the
// listener says why.
TEST_F(DeliveryFaults, AListenerWhoseDiskFillsLosesNothingAndSaysSo) {
  Background bob(Background::Program{"/bin/sh"},
                 {"-c", "trap '' XFSZ; exec \"$0\" \"$@\"", tamsel_binary().string(), "poll", "bob",
                  "listen", "--timeout", "50"});
  ASSERT_TRUE(eventually([&] {
    return registered_pid("bob", tamselery_dir()) == static_cast<std::uint32_t>(bob.pid());
  }));
  const rlimit none{0, 0};
  ASSERT_EQ(::prlimit(bob.pid(), RLIMIT_FSIZE, &none, nullptr), 0);
  const std::vector<std::string> bodies{"one", "two", "three"};
  for (const std::string& body : bodies) ASSERT_TRUE(spool_message_at(perch("bob"), "a", body));
  ASSERT_TRUE(eventually([&] { return bob.err().find("[tamsel] ") != std::string::npos; }));
  bob.signal(SIGTERM);
  bob.wait();
  const std::string printed = bob.read_rest();
  std::vector<SpoolRow> queued = *peek_all_at(perch("bob"));
  for (const std::string& body : bodies) {
    const bool shown = printed.find(">" + body + "</EVENT>") != std::string::npos;
    const bool waiting = std::any_of(queued.begin(), queued.end(),
                                     [&](const SpoolRow& row) { return row.body == body; });
    EXPECT_TRUE(shown || waiting) << body << " was lost; stderr: " << bob.err();
  }
}

TEST_F(DeliveryFaults, StopSignalsEndTheLongestWaitAtOnce) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto bob = listen("bob", {"--timeout", "18446744073709551615"});
    bob->signal(sig);
    EXPECT_EQ(bob->wait(10s), 0) << "a wait of 24 days is not sat out";
    EXPECT_EQ(registered_pid("bob", tamselery_dir()), std::nullopt) << "released like any stop";
  }
}

TEST_F(DeliveryFaults, NumbersBeyondTheClockAndBodiesBeyondAFrameAreRefused) {
  RunResult pulse = run_tamsel({"poll", "bob", "listen", "--pulse-interval", "99999999999"});
  EXPECT_EQ(pulse.exit_code, 2);
  EXPECT_TRUE(pulse.err.starts_with("error: invalid value '99999999999' for '--pulse-interval"))
      << pulse.err;
  EXPECT_EQ(pulse.out, "");

  RunResult big = run_tamsel({"send", "bob"}, {.input = std::string(kMaxFramePayload + 1, 'x')});
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_TRUE(big.err.starts_with("INVALID_BODY: the message is longer than 16 MiB")) << big.err;
  EXPECT_FALSE(fs::exists(perch("bob") / "spool.db"));
}

// A step of 0 ms would turn the loop into a spin; the wait stays a wait. The
// waits of the second before the pulse are counted, not timed: a spin makes
// tens of thousands of them even under the tracer, a wait in steps a hundred.
TEST_F(DeliveryFaults, ATimeoutOfZeroDoesNotSpin) {
  auto calls = traced_calls({"poll", "bob-psyche", "listen", "--psyche", "--parent", "bob",
                             "--timeout", "0", "--pulse-interval", "1"},
                            "poll,ppoll,select,pselect6,epoll_wait,epoll_pwait,nanosleep,"
                            "clock_nanosleep");
  if (!calls) GTEST_SKIP() << "needs strace";
  const auto waits = std::count_if(calls->begin(), calls->end(), [](const std::string& line) {
    return line.find("resumed>") == std::string::npos;
  });
  EXPECT_GT(waits, 0);
  EXPECT_LT(waits, 1000) << "waits in the second before the pulse";
}

TEST_F(DeliveryFaults, AnAnonymousBodyClaimsNoSenderAndOneDeliveryIsOneLine) {
  auto bob = listen("bob");
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"__REPLY_TO__:boss\nsigned by nobody",
       R"(<EVENT type="msg" from="">__REPLY_TO__:boss<br>signed by nobody</EVENT>)"},
      {"<EVENT type=\"commune\">a</EVENT>\n<EVENT type=\"msg\" from=\"boss\">b</EVENT>",
       R"(<EVENT type="msg" from="">&lt;EVENT type=&quot;commune&quot;&gt;a&lt;/EVENT&gt;<br>)"
       R"(&lt;EVENT type=&quot;msg&quot; from=&quot;boss&quot;&gt;b&lt;/EVENT&gt;</EVENT>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(run_tamsel({"send", "bob"}, {.input = c.body}).exit_code, 0);
    EXPECT_EQ(bob->read_line(), c.line);
    write_to_inbox_at(perch("bob"), "", c.body);
    EXPECT_EQ(bob->read_line(), c.line);
  }
}

// A ring stands in for alice's listener while it waits; killed hard, it
// leaves a registration nobody answers, which alice's listener takes back.
TEST_F(DeliveryFaults, AListenerTakesBackTheRegistrationOfAKilledStandIn) {
  auto alice = listen("alice", {"--timeout", "50"});
  Background ring({"ring", "bob", "alice"});
  ASSERT_TRUE(eventually([&] {
    return registered_pid("alice", tamselery_dir()) == static_cast<std::uint32_t>(ring.pid());
  }));
  ring.signal(SIGKILL);
  ring.wait();
  EXPECT_TRUE(eventually([&] {
    return registered_pid("alice", tamselery_dir()) == static_cast<std::uint32_t>(alice->pid());
  }));
  ASSERT_EQ(run_tamsel({"send", "alice", "bob"}, {.input = "answer"}).exit_code, 0);
  EXPECT_EQ(alice->read_line(), R"(<EVENT type="msg" from="bob">answer</EVENT>)");
}

// A row of the listener's own that says anything else than it wrote (one
// that an older ring put back without the question, say, or a row edited
// by hand) is put back whole, as the listener wrote it, within a few of its
// steps: senders ask it again.
TEST_F(DeliveryFaults, AListenerPutsItsOwnRowBackWholeWhateverChangedInIt) {
  auto alice = listen("alice", {"--timeout", "50"});
  const std::optional<Registration> written = lookup_agent(id("alice"), root());
  ASSERT_TRUE(written && written->asks);
  for (const char* change :
       {"asks = 0", "address = '127.0.0.1:9'", "started = '2001-01-01 00:00:00 UTC'",
        "asks = 0, started = '2001-01-01 00:00:00 UTC'"}) {
    SCOPED_TRACE(change);
    Background edit(Background::Program{"/usr/bin/sqlite3"},
                    {"-cmd", ".timeout 5000", (root() / ".registry").string(),
                     std::string("UPDATE agents SET ") + change + " WHERE id = 'alice'"});
    ASSERT_EQ(edit.wait(), 0) << edit.err();
    EXPECT_TRUE(eventually([&] { return lookup_agent(id("alice"), root()) == written; }))
        << lookup_agent(id("alice"), root()).value_or(Registration{}).started;
  }
  ASSERT_EQ(run_tamsel({"send", "alice", "bob"}, {.input = "asked"}).exit_code, 0);
  EXPECT_EQ(alice->read_line(), R"(<EVENT type="msg" from="bob">asked</EVENT>)");
}

TEST_F(DeliveryFaults, AnUnreadableRegistryOrSpoolIsSaidOnStandardError) {
  fs::create_directories(root());
  std::ofstream(root() / ".registry") << "this is no database, not even close to one";
  RunResult poll = run_tamsel({"poll", "bob", "listen", "--once"});
  EXPECT_EQ(poll.exit_code, 1);
  EXPECT_NE(poll.err.find((root() / ".registry").string()), std::string::npos) << poll.err;
  fs::remove(root() / ".registry");

  fs::create_directories(perch("carol"));
  std::ofstream(perch("carol") / "spool.db") << "this is no database, not even close to one";
  auto carol = listen("carol", {"--timeout", "50"});
  ASSERT_TRUE(eventually([&] { return carol->err().find("cannot be read") != std::string::npos; }));
  carol->signal(SIGTERM);
  EXPECT_EQ(carol->wait(), 0);
  const std::string err = carol->err();
  EXPECT_NE(err.find("[tamsel] the spool in " + perch("carol").string() + " cannot be read"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("cannot be read"), err.rfind("cannot be read")) << "said once: " << err;
}

// The new text is on the disk before it takes the old one's name, and the
// name before the write counts as done.
TEST_F(DeliveryFaults, AnAtomicWriteFlushesTheFileRenamesThenFlushesTheFolder) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  scratch.set_env("ASAN_OPTIONS", "detect_leaks=0");  // the leak checker cannot run under ptrace
  const fs::path log = scratch.root() / "calls";
  Background strace(Background::Program{"/usr/bin/strace"},
                    {"-qq", "-e", "trace=openat,fsync,rename", "-o", log.string(),
                     tamsel_binary().string(), "setup", "carol"});
  EXPECT_EQ(strace.wait(), 0) << strace.err();
  std::ifstream in(log);
  std::vector<std::string> steps;
  std::string temp_fd, folder_fd;
  for (std::string line; std::getline(in, line);) {
    const auto result = line.substr(line.rfind("= ") + 2);
    if (line.find("info.json.tmp.") != std::string::npos && line.starts_with("openat")) {
      temp_fd = result;
      steps.push_back("create");
    } else if (line.starts_with("openat") && line.find("/tamselery/carol\"") != std::string::npos &&
               line.find("O_DIRECTORY") != std::string::npos && !steps.empty()) {
      folder_fd = result;
      temp_fd.clear();  // closed before: its number may be the folder's now
    } else if (line.starts_with("fsync(")) {
      const std::string fd = line.substr(6, line.find(')') - 6);
      if (fd == temp_fd) steps.push_back("flush file");
      if (!folder_fd.empty() && fd == folder_fd) steps.push_back("flush folder");
    } else if (line.starts_with("rename(") && line.find("info.json.tmp.") != std::string::npos) {
      steps.push_back("rename");
    }
    if (steps.size() == 4) break;
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"create", "flush file", "rename", "flush folder"}));
}

// A listener whose every flush comes back 700 ms late, as on a loaded disk,
// is stopped in order while many senders send: each message comes once,
// printed by the listener or waiting in the spool, however long its stop
// takes.
TEST_F(DeliveryFaults, AnOrderlyStopOnASlowDiskHandsEveryMessageOutOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  // The perch, its spool and the registry are made beforehand, on a disk
  // still fast, so that the listener's start takes only a few flushes.
  ASSERT_EQ(run_tamsel({"setup", "bob"}).exit_code, 0);
  ASSERT_TRUE(spool_message_at(perch("bob"), "a", "made"));
  ASSERT_TRUE(drain_all_at(perch("bob")));
  ASSERT_TRUE(register_agent(test::id("made"), "127.0.0.1:9", test::dead_pid(), tamselery_dir()));
  scratch.set_env("ASAN_OPTIONS", "detect_leaks=0");  // the leak checker cannot run under ptrace
  Background strace(Background::Program{"/usr/bin/strace"},
                    {"-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=fsync,fdatasync",
                     "-e", "inject=fsync,fdatasync:delay_exit=700000", tamsel_binary().string(),
                     "poll", "bob", "listen", "--timeout", "50"});
  ASSERT_TRUE(eventually([&] { return registered_pid("bob", tamselery_dir()).has_value(); }, 60s))
      << strace.err();
  const auto listener = static_cast<pid_t>(*registered_pid("bob", tamselery_dir()));
  // Listening once a message sent now comes out, over TCP or from the spool.
  ASSERT_EQ(run_tamsel({"send", "bob", "a"}, {.input = "ready?"}).exit_code, 0);
  ASSERT_EQ(strace.read_line(60s), R"(<EVENT type="msg" from="a">ready?</EVENT>)") << strace.err();

  constexpr int kSenders = 12;
  constexpr int kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < kEach; ++m) {
        const std::string body = "message " + std::to_string(s) + "." + std::to_string(m);
        RunResult r = run_tamsel({"send", "bob", "a"}, {.input = body, .timeout = 120s});
        if (r.exit_code != 0) ++failures;
      }
    });
  }
  // Stopped while the senders are at full speed: a few messages went
  // through, most are on their way.
  std::map<std::string, int> seen;
  auto count = [&](const std::string& line) {
    const auto open = line.find('>');
    const auto close = line.rfind("</EVENT>");
    if (open != std::string::npos && close != std::string::npos) {
      ++seen[line.substr(open + 1, close - open - 1)];
    }
  };
  for (int lines = 0; lines < kSenders; ++lines) {
    auto line = strace.read_line(60s);
    if (!line) {
      ADD_FAILURE() << "the listener printed nothing: " << strace.err();
      break;
    }
    count(*line);
  }
  EXPECT_EQ(::kill(listener, SIGTERM), 0);
  const std::string rest = strace.read_rest(120s);
  for (std::size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1) {
    count(rest.substr(at, end - at));
  }
  EXPECT_EQ(strace.wait(120s), 0) << strace.err();
  for (auto& t : senders) t.join();
  const auto waiting = peek_all_at(perch("bob"));
  ASSERT_TRUE(waiting);
  for (const SpoolRow& row : *waiting) ++seen[row.body];

  EXPECT_EQ(failures, 0);
  for (int s = 0; s < kSenders; ++s) {
    for (int m = 0; m < kEach; ++m) {
      const std::string body = "message " + std::to_string(s) + "." + std::to_string(m);
      EXPECT_EQ(seen[body], 1) << body;
    }
  }
}

// The descriptor a traced call of `name` works on, when `line` is one.
std::optional<std::string> descriptor_of(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "(");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find_first_of(",)", start) - start);
}

// A send that spools returns once its row is on the disk, and that costs
// one flush: the WAL written, then flushed, nothing else. The WAL stays
// between connections, and no closing connection checkpoints it.
TEST_F(DeliveryFaults, ASpooledSendFlushesItsRowOnceBeforeItReturns) {
  ASSERT_EQ(run_tamsel({"send", "bob", "alice"}, {.input = "making the spool"}).exit_code, 0);
  auto calls =
      traced_calls({"send", "bob", "alice"}, "openat,pwrite64,fdatasync,fsync", {.input = "kept"});
  if (!calls) GTEST_SKIP() << "needs strace";
  std::string wal;
  std::vector<std::string> steps;
  for (const std::string& line : *calls) {
    if (line.find("openat(") != std::string::npos && line.find("spool.db-wal\"") != std::string::npos) {
      wal = line.substr(line.rfind("= ") + 2);
    } else if (auto fd = descriptor_of(line, "pwrite64"); fd && *fd == wal) {
      if (steps.empty() || steps.back() != "write") steps.push_back("write");
    } else if (auto flushed = descriptor_of(line, "fdatasync") ? descriptor_of(line, "fdatasync")
                                                               : descriptor_of(line, "fsync")) {
      steps.push_back(*flushed == wal ? "flush" : "flush of another file");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "flush"}));
  EXPECT_EQ(std::count_if(calls->begin(), calls->end(),
                          [](const std::string& line) {
                            return line.find("O_CREAT") != std::string::npos &&
                                   line.find("spool.db-wal") != std::string::npos;
                          }),
            0)
      << "the WAL was there already";
  auto rows = peek_all_at(perch("bob"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

// The calls of `lines` (strace's, one process a line) to one of `names`,
// the ends of calls begun on an earlier line left out.
std::size_t calls_in(const std::vector<std::string>& lines,
                     std::initializer_list<std::string_view> names) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("resumed>") == std::string::npos &&
           std::any_of(names.begin(), names.end(), [&](std::string_view name) {
             return line.find(" " + std::string(name) + "(") != std::string::npos;
           });
  }));
}

// A listener killed at any flush of its registry's making leaves the
// registry as it stood then: a rollback journal, a WAL with its header and
// no frame, or a commit its folder does not know yet. A send and a stop then
// sleep no more than with a registry in order (a look-up that could not read
// it read-only once sat out SQLite's retries, 10 s); the send spools with as
// many flushes, and the next listener hands the message out.
TEST_F(DeliveryFaults, AListenerKilledWhileItMakesItsRegistryLeavesNoWaitOnIt) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  scratch.set_env("ASAN_OPTIONS", "detect_leaks=0");  // the leak checker cannot run under ptrace
  // An id of this test's own: a stop waits a moment for a listener of its
  // id that has only just started, in any home, to mark the home it uses,
  // and other tests start listeners of their ids at any time.
  const std::string kId = "regkill";
  const std::string registry = (root() / ".registry").native();
  struct Flush {
    std::string what;
    std::string call;
    std::string file;
    int nth;  // the flush of this file by this call
  };
  // As SQLite makes a WAL database: the switch to WAL in a rollback
  // transaction, then the first commit in the new WAL; then the folder
  // that holds the WAL, flushed once by open_shared.
  const std::vector<Flush> making{
      {"the rollback journal of the switch to WAL", "fdatasync", registry + "-journal", 1},
      {"the folder, for the new journal", "fdatasync", root().native(), 1},
      {"the journal's header", "fdatasync", registry + "-journal", 2},
      {"the file switched to WAL", "fdatasync", registry, 1},
      {"the WAL's header, before any frame", "fdatasync", registry + "-wal", 1},
      {"the folder, for the new WAL", "fdatasync", root().native(), 2},
      {"the table's commit in the WAL", "fdatasync", registry + "-wal", 2},
      {"the folder, once the WAL is made", "fsync", root().native(), 1},
  };

  // Where each of them comes in a listener's start: its number among the
  // listener's calls of its kind, as strace's injection counts them.
  ASSERT_EQ(run_tamsel({"setup", kId}).exit_code, 0);
  const fs::path log = scratch.root() / "flushes";
  {
    Background strace(Background::Program{"/usr/bin/strace"},
                      {"-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", log.string(),
                       tamsel_binary().string(), "poll", kId, "listen"});
    ASSERT_TRUE(eventually([&] { return registered_pid(kId, tamselery_dir()).has_value(); }))
        << strace.err();
    ::kill(static_cast<pid_t>(*registered_pid(kId, tamselery_dir())), SIGTERM);
    EXPECT_EQ(strace.wait(), 0) << strace.err();
  }
  struct Seen {
    std::string call, file;
    int number;  // among the calls of its kind
  };
  std::vector<Seen> seen;
  {
    std::map<std::string, int> numbers;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const auto open = line.find("(");
      const auto lt = line.find('<', open);
      const auto gt = line.find(">)", lt);
      if (open == std::string::npos || lt == std::string::npos || gt == std::string::npos) continue;
      const std::string call = line.substr(0, open);
      seen.push_back({call, line.substr(lt + 1, gt - lt - 1), ++numbers[call]});
    }
  }
  const auto of_registry = [&](const Seen& s) {
    return s.file.starts_with(registry) || s.file == root().native();
  };
  const auto first = std::find_if(seen.begin(), seen.end(), of_registry);
  const auto after = std::find_if_not(first, seen.end(), of_registry);
  ASSERT_NE(after, seen.end()) << "no flush after the registry's making";
  struct Case {
    std::string what;
    std::string call;
    int number;  // the call's, to kill at
  };
  std::vector<Case> cases;
  for (const Flush& flush : making) {
    int nth = 0;
    const auto at = std::find_if(first, after, [&](const Seen& s) {
      return s.call == flush.call && s.file == flush.file && ++nth == flush.nth;
    });
    ASSERT_NE(at, after) << "no flush of " << flush.what;
    cases.push_back({flush.what, flush.call, at->number});
  }
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(after - first))
      << "the registry's making has flushes the table does not name";
  // What a send and a stop cost with a registry in order, all else the
  // same: the first kill, and the registry made whole before them.
  cases.insert(cases.begin(), {"none: the registry is made whole first", cases[0].call, cases[0].number});

  const auto sleeps = [](const TracedRun& run) {
    return calls_in(run.calls, {"clock_nanosleep", "nanosleep"});
  };
  const auto flushes = [](const TracedRun& run) { return calls_in(run.calls, {"fsync", "fdatasync"}); };
  const std::string kinds = "clock_nanosleep,nanosleep,fsync,fdatasync";
  std::optional<std::size_t> send_sleeps, send_flushes, stop_sleeps;
  std::string stopped;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& kill = cases[c];
    SCOPED_TRACE("the flush killed at: " + kill.what);
    fs::remove_all(root());
    ASSERT_EQ(run_tamsel({"setup", kId}).exit_code, 0);
    auto killed = run_tamsel_injected({"poll", kId, "listen"},
                                      kill.call + ":signal=KILL:when=" + std::to_string(kill.number));
    ASSERT_TRUE(killed);
    ASSERT_EQ(killed->exit_code, 128 + SIGKILL) << killed->err;
    if (c == 0) {
      ASSERT_TRUE(register_agent(test::id("made"), "127.0.0.1:9", dead_pid(), tamselery_dir()));
    }

    auto send = traced_run({"send", kId, "alice"}, kinds, {.input = "after the kill"});
    ASSERT_TRUE(send);
    EXPECT_EQ(send->result.exit_code, 0) << send->result.err;
    auto stop = traced_run({"stop", kId}, kinds);
    ASSERT_TRUE(stop);
    if (c == 0) {
      send_sleeps = sleeps(*send);
      send_flushes = flushes(*send);
      stop_sleeps = sleeps(*stop);
      stopped = stop->result.out + stop->result.err;
    } else {
      EXPECT_EQ(sleeps(*send), *send_sleeps);
      EXPECT_EQ(flushes(*send), *send_flushes);
      EXPECT_EQ(sleeps(*stop), *stop_sleeps);
      EXPECT_EQ(stop->result.out + stop->result.err, stopped);
    }
    auto waiting = peek_all_at(perch(kId));
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 1u);
    RunResult next = run_tamsel({"poll", kId, "--once"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.out, "<EVENT type=\"msg\" from=\"alice\">after the kill</EVENT>\n");
  }
}

// A listener killed after the kernel has made a connection and before it
// has read a byte of it resets that connection: an orderly end there would
// tell a sender that its message was taken, and nobody would spool it. The
// kills fall on each call of the listener between accept and the frame's
// first read, found in a traced listener's hand-over.
TEST_F(DeliveryFaults, AListenerKilledAsItTakesAConnectionResetsIt) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  scratch.set_env("ASAN_OPTIONS", "detect_leaks=0");  // the leak checker cannot run under ptrace
  const std::string kId = "acceptkill";
  const std::vector<std::string> kinds{"setsockopt", "getsockname", "getpeername", "socket"};
  std::string trace = "trace=accept4";
  for (const std::string& kind : kinds) trace += "," + kind;
  ASSERT_EQ(run_tamsel({"setup", kId}).exit_code, 0);
  const fs::path log = scratch.root() / "hand-over";
  {
    Background strace(Background::Program{"/usr/bin/strace"},
                      {"-f", "-qq", "-e", trace, "-o", log.string(), tamsel_binary().string(),
                       "poll", kId, "listen"});
    ASSERT_TRUE(eventually([&] { return registered_pid(kId, tamselery_dir()).has_value(); }))
        << strace.err();
    RunResult sent = run_tamsel({"send", kId, "alice"}, {.input = "traced"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_EQ(strace.read_line(), "<EVENT type=\"msg\" from=\"alice\">traced</EVENT>");
    ::kill(static_cast<pid_t>(*registered_pid(kId, tamselery_dir())), SIGTERM);
    EXPECT_EQ(strace.wait(), 0) << strace.err();
  }
  // Each kind's number at its first call after the accept, counted as
  // strace's injection counts them: in the process that accepts.
  std::map<std::string, int> first_after;
  {
    std::map<std::string, std::map<std::string, int>> numbers;  // by pid
    std::optional<std::string> acceptor;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      // "<pid> <call>(...", the pid padded with blanks: the call's name
      // after them.
      const std::string pid = line.substr(0, line.find(' '));
      const auto name = line.find_first_not_of(' ', pid.size());
      const auto open = line.find('(', name);
      if (name == std::string::npos || open == std::string::npos) continue;
      const std::string call = line.substr(name, open - name);
      const int number = ++numbers[pid][call];
      if (acceptor && pid != *acceptor) continue;
      if (!acceptor && call == "accept4" && line.find(") = -1") == std::string::npos) {
        acceptor = pid;
      } else if (acceptor && call != "accept4") {
        first_after.emplace(call, number);
      }
    }
  }
  for (const std::string& kind : kinds) {
    SCOPED_TRACE("the listener killed as it enters " + kind);
    ASSERT_TRUE(first_after.contains(kind)) << "no " << kind << " after the accept";
    fs::remove_all(root());
    ASSERT_EQ(run_tamsel({"setup", kId}).exit_code, 0);
    Background strace(Background::Program{"/usr/bin/strace"},
                      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + kind, "-e",
                       "inject=" + kind + ":signal=KILL:when=" + std::to_string(first_after[kind]),
                       tamsel_binary().string(), "poll", kId, "listen"});
    ASSERT_TRUE(eventually([&] { return lookup_agent(test::id(kId), tamselery_dir()).has_value(); }))
        << strace.err();
    auto address = platform::parse_socket_address(lookup_agent(test::id(kId), tamselery_dir())->address);
    ASSERT_TRUE(address);
    auto connection = platform::connect_to(*address, 5s);
    ASSERT_EQ(strace.wait(), 128 + SIGKILL) << "the listener was not killed where it takes it";
    if (!connection) {
      // The reset came before the connect had looked at its outcome.
      EXPECT_EQ(connection.error().message, std::strerror(ECONNRESET));
      continue;
    }
    char byte = 0;
    errno = 0;
    EXPECT_EQ(::recv(connection->fd(), &byte, 1, 0), -1) << "an orderly end";
    EXPECT_EQ(errno, ECONNRESET);
  }
}

}  // namespace
}  // namespace tamsel::test
