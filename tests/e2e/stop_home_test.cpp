// `stop` judges a listener by the home that the listener itself marks, not
// by its words resolved again: two listeners of one id, each in a home of
// its own, however far their words have drifted from what they resolved at
// their start, and a listener whose home cannot be told.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/messaging/registry.hpp"
#include "support/agent_id.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class StopHome : public HomeTest {
 public:
  // The home root of what the test runs from now on.
  void in_home(const fs::path& root) { scratch.set_env("VMR_HOME", root.string()); }

 protected:
  // `stop ARGS...` in `home`.
  RunResult stop_in(const fs::path& home, const std::vector<std::string>& args) {
    in_home(home);
    std::vector<std::string> words{"stop"};
    words.insert(words.end(), args.begin(), args.end());
    return run_tamsel(words);
  }

  // A message sent in `home` to pem comes out of `listener`.
  void reaches(const fs::path& home, Background& listener, const std::string& text) {
    in_home(home);
    RunResult sent = run_tamsel({"send", "pem", "alice"}, {.input = text});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(listener.read_line(),
              fmt::format(R"(<EVENT type="msg" from="alice">{}</EVENT>)", text));
  }

  // Once `listener` has registered in `home`; false when it never does.
  static bool registered_in(const fs::path& home, const Background& listener) {
    return eventually([&] {
      return registered_pid("pem", home / "tamselery") ==
             static_cast<std::uint32_t>(listener.pid());
    });
  }
};

// A way to start pem's listener in a home, and what then happens to the
// words it was started with, for both listeners at once.
struct Drift {
  const char* name;
  // Starts the listener of `home`; `side` is a folder of its own to use.
  std::function<std::unique_ptr<Background>(StopHome&, const fs::path& home, const fs::path& side)>
      start;
  std::function<void(const fs::path& home, const fs::path& side, const fs::path& other_home)> after;
};

std::unique_ptr<Background> plain_listener(StopHome& test, const fs::path& home) {
  test.in_home(home);
  return std::make_unique<Background>(std::vector<std::string>{"poll", "pem", "listen"});
}

// Two homes, each with pem's listener, and each listener's words drifted
// away from the home it uses (or its perch folder gone): `stop pem` in one
// home ends that home's listener alone, whose perch it names; the other
// still gets its messages, and `stop --all` in its home ends it.
TEST_F(StopHome, EachHomeEndsTheListenerThatUsesItWhateverItsWordsNowSay) {
  const Drift drifts[] = {
      {"VMR_HOME is a link pointed at the other home since",
       [](StopHome& test, const fs::path& home, const fs::path& side) {
         fs::create_directory_symlink(home, side / "link");
         test.in_home(side / "link");
         return std::make_unique<Background>(std::vector<std::string>{"poll", "pem", "listen"});
       },
       [](const fs::path&, const fs::path& side, const fs::path& other_home) {
         fs::remove(side / "link");
         fs::create_directory_symlink(other_home, side / "link");
       }},
      {"VMR_HOME is relative, through a link in a folder removed since",
       [](StopHome& test, const fs::path& home, const fs::path& side) {
         fs::create_directory_symlink(home, side / "hh");
         test.in_home("hh");
         return std::make_unique<Background>(std::vector<std::string>{"poll", "pem", "listen"},
                                             std::vector<std::string>{}, side);
       },
       [](const fs::path&, const fs::path& side, const fs::path&) { fs::remove_all(side); }},
      {"VMR_HOME stands behind 2.5 MB of other variables",
       [](StopHome& test, const fs::path& home, const fs::path&) {
         // So large an environment passes only with a larger stack limit.
         const std::string script =
             "home=$1; program=$2; ulimit -s 65536 || exit 97; "
             "big=$(head -c 100000 /dev/zero | tr '\\0' x); set --; i=0; "
             "while [ $i -lt 25 ]; do i=$((i+1)); set -- \"$@\" \"BIG$i=$big\"; done; "
             "exec env -u VMR_HOME \"$@\" \"VMR_HOME=$home\" \"$program\" poll pem listen";
         test.in_home(home);
         return std::make_unique<Background>(
             Background::Program{"/bin/sh"},
             std::vector<std::string>{"-c", script, "sh", home.string(), tamsel_binary().string()});
       },
       [](const fs::path&, const fs::path&, const fs::path&) {}},
      {"its perch folder was removed",
       [](StopHome& test, const fs::path& home, const fs::path&) {
         return plain_listener(test, home);
       },
       [](const fs::path& home, const fs::path&, const fs::path&) {
         // The listener may write there meanwhile.
         const fs::path perch = home / "tamselery" / "pem";
         ASSERT_TRUE(eventually([&] {
           std::error_code ec;
           fs::remove_all(perch, ec);
           return !fs::exists(perch);
         }));
       }},
  };
  for (std::size_t n = 0; n < std::size(drifts); ++n) {
    const Drift& drift = drifts[n];
    SCOPED_TRACE(drift.name);
    const fs::path at = scratch.root() / fmt::format("drift-{}", n);
    const fs::path ours_home = at / "ours", theirs_home = at / "theirs";
    for (const fs::path& folder : {ours_home, theirs_home, at / "ours-side", at / "theirs-side"}) {
      fs::create_directories(folder);
    }
    auto ours = drift.start(*this, ours_home, at / "ours-side");
    auto theirs = drift.start(*this, theirs_home, at / "theirs-side");
    ASSERT_TRUE(registered_in(ours_home, *ours)) << ours->err();
    ASSERT_TRUE(registered_in(theirs_home, *theirs)) << theirs->err();
    drift.after(ours_home, at / "ours-side", theirs_home);
    drift.after(theirs_home, at / "theirs-side", ours_home);

    RunResult stopped = stop_in(ours_home, {"pem"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "STOPPED:pem\n");
    EXPECT_EQ(ours->wait(), 128 + SIGKILL);
    EXPECT_EQ(theirs->wait(std::chrono::milliseconds(0)), std::nullopt) << "theirs still runs";
    reaches(theirs_home, *theirs, "still theirs");

    RunResult all = stop_in(theirs_home, {"--all"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out, "STOPPED:pem\n");
    EXPECT_EQ(theirs->wait(), 128 + SIGKILL);
    EXPECT_EQ(stop_in(theirs_home, {"--all"}).err, "no perches to stop\n");
  }
}

// A listener that marks no home (as one of an older build), named by this
// home's record and registration (its id is one that no other test uses, so
// that no stop beside this test meets it): `stop` ends nothing, says it could
// not and fails, and the process runs on, its perch up. One that nothing of
// this home names, for an id without a perch here, is no listener of this
// home's.
TEST_F(StopHome, AListenerWhoseHomeCannotBeToldIsLeftAndStopFails) {
  in_home(scratch.vmr_home());
  RunResult setup = run_tamsel({"setup", "unmarked-pem"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  const fs::path perches = scratch.vmr_home() / "tamselery";
  Background unmarked(Background::Program{TAMSEL_STAND_IN}, {"poll", "unmarked-pem", "listen"},
                      {"TAMSEL_STAND_IN_UNMARKED=1"});
  Background stray(Background::Program{TAMSEL_STAND_IN}, {"poll", "unmarked-stray", "listen"},
                   {"TAMSEL_STAND_IN_UNMARKED=1"});
  ASSERT_EQ(unmarked.read_line(), "unmarked");
  ASSERT_EQ(stray.read_line(), "unmarked");
  const auto pid = static_cast<std::uint32_t>(unmarked.pid());
  auto record = nlohmann::json::parse(read_file(perches / "unmarked-pem" / "info.json"));
  record["pid"] = pid;
  write_file(perches / "unmarked-pem" / "info.json", record.dump());
  ASSERT_TRUE(register_agent(test::id("unmarked-pem"), "127.0.0.1:1", pid, perches));

  const std::string failed = fmt::format(
      "STOP_FAILED:unmarked-pem listener {} still runs (which home it uses cannot be told)\n", pid);
  for (const char* args : {"unmarked-pem", "--all"}) {
    SCOPED_TRACE(args);
    RunResult r = run_tamsel({"stop", args});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failed);
    EXPECT_EQ(unmarked.wait(std::chrono::milliseconds(0)), std::nullopt) << "it still runs";
    EXPECT_EQ(nlohmann::json::parse(read_file(perches / "unmarked-pem" / "info.json"))["pid"], pid);
    EXPECT_TRUE(fs::exists(perches / "unmarked-pem" / "ready")) << "the perch stays up";
  }
  RunResult stray_stop = run_tamsel({"stop", "unmarked-stray"});
  EXPECT_EQ(stray_stop.err, "NO_PERCH:unmarked-stray\n");
  EXPECT_EQ(stray.wait(std::chrono::milliseconds(0)), std::nullopt);
}

// What this home's record and registration of a perch name is judged by
// its words and by the home it marks, whatever executable runs it: a copy
// of this program under another name that listens is ended; a process
// whose words read as the id's listener but that marks no home is left
// running, the command says so and the perch stays up; a pid gone to a
// process whose words are no listener's of the id (one that marks this
// home, under another name) is never signalled, and the perch goes
// offline. Each case in a home of its own, for every command that ends a
// perch's listeners.
TEST_F(StopHome, WhatThisHomeNamesIsJudgedByItsWordsAndItsMarkWhateverRunsIt) {
  const fs::path copy = scratch.root() / "tamsel-copy";
  const fs::path stand_in_copy = scratch.root() / "listener-copy";
  fs::copy_file(tamsel_binary(), copy);
  fs::copy_file(TAMSEL_STAND_IN, stand_in_copy);
  const struct Case {
    const char* name;
    const char* id;
    fs::path program;
    std::vector<std::string> words;
    std::vector<std::string> env;
    bool ends, left;
  } cases[] = {
      {"a copy of this program listens",
       "copied-pem",
       copy,
       {"poll", "copied-pem", "listen", "--session-id", "sess-1"},
       {},
       true,
       false},
      {"its words are the id's listener's, it marks no home",
       "unmarked-copy",
       stand_in_copy,
       {"poll", "unmarked-copy", "listen"},
       {"TAMSEL_STAND_IN_UNMARKED=1"},
       false,
       true},
      {"its words name the id but no listener of it",
       "reused-pem",
       stand_in_copy,
       {"send", "reused-pem", "alice"},
       {},
       false,
       false},
  };
  const struct Command {
    std::vector<std::string> args;  // "ID": the case's id
    int failed;                     // its exit status when a listener is left
  } commands[] = {{{"stop", "ID"}, 1},
                  {{"stop", "--all"}, 1},
                  {{"live", "signoff", "ID", "false"}, 1},
                  {{"cleanup-session", "sess-1"}, 0}};
  int n = 0;
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      std::vector<std::string> args = command.args;
      std::replace(args.begin(), args.end(), std::string("ID"), std::string(c.id));
      SCOPED_TRACE(fmt::format("{}: {}", c.name, fmt::join(args, " ")));
      const fs::path home = scratch.root() / fmt::format("home-{}", n++);
      const fs::path perches = home / "tamselery";
      in_home(home);
      Background process(Background::Program{c.program}, c.words, c.env);
      const auto pid = static_cast<std::uint32_t>(process.pid());
      if (c.program == stand_in_copy) {
        ASSERT_TRUE(process.read_line());  // once its mark is made, or not
        make_perch(perches / c.id,
                   TestPerch{}.with_pid(std::to_string(pid)).with_session("sess-1"));
        ASSERT_TRUE(register_agent(test::id(c.id), "127.0.0.1:1", pid, perches));
      } else {
        ASSERT_TRUE(eventually([&] { return registered_pid(c.id, perches) == pid; }))
            << process.err();
      }

      if (c.ends) {
        // Up to its end it is the perch's listener for every reader.
        EXPECT_EQ(run_tamsel({"list"}).out, fmt::format("LISTENER:{}\n", c.id));
        EXPECT_TRUE(fs::exists(perches / c.id / "ready"));
      }
      RunResult r = run_tamsel(args);
      EXPECT_EQ(r.exit_code, c.left ? command.failed : 0) << r.err;
      const std::string said =
          fmt::format("listener {} still runs{}which home it uses cannot be told", pid,
                      args[0] == "cleanup-session" ? ": " : " (");
      EXPECT_EQ(r.err.find(said) != std::string::npos, c.left) << r.err;
      if (args[0] == "stop") {
        EXPECT_EQ(r.out, c.left ? "" : fmt::format("STOPPED:{}\n", c.id));
      }
      if (c.ends) {
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
      } else {
        EXPECT_EQ(process.wait(std::chrono::milliseconds(0)), std::nullopt) << "it still runs";
      }
      EXPECT_EQ(fs::exists(perches / c.id / "ready"), c.left) << "up only while it may listen";
      const std::string listed = run_tamsel({"list", "--all"}).out;
      EXPECT_EQ(listed.find(fmt::format("OFFLINE:{}\n", c.id)) != std::string::npos, !c.left)
          << listed;
    }
  }
}

// A copy of this program under another name that a later listener of the
// id took the registration and the record from runs on, named by nothing
// here, and would take them back once that one has gone: every command that
// ends the perch's listeners ends it too, by the home it marks. A copy
// listening as that id in another home, for the same session, is left.
TEST_F(StopHome, ACopyThatALaterListenerReplacedIsEndedWithIt) {
  const fs::path copy = scratch.root() / "tamsel-copy";
  fs::copy_file(tamsel_binary(), copy);
  const fs::path theirs_home = scratch.root() / "theirs";
  in_home(theirs_home);
  Background theirs(Background::Program{copy},
                    {"poll", "replaced-pem", "listen", "--session-id", "sess-1"});
  ASSERT_TRUE(eventually([&] {
    return registered_pid("replaced-pem", theirs_home / "tamselery") ==
           static_cast<std::uint32_t>(theirs.pid());
  })) << theirs.err();
  const std::vector<std::string> commands[] = {{"stop", "replaced-pem"},
                                               {"stop", "--all"},
                                               {"live", "signoff", "replaced-pem", "false"},
                                               {"cleanup-session", "sess-1"}};
  int n = 0;
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const fs::path home = scratch.root() / fmt::format("home-{}", n++);
    const fs::path perches = home / "tamselery";
    in_home(home);
    const std::vector<std::string> words{"poll", "replaced-pem", "listen", "--session-id", "sess-1"};
    Background copied(Background::Program{copy}, words);
    ASSERT_TRUE(eventually([&] {
      return registered_pid("replaced-pem", perches) == static_cast<std::uint32_t>(copied.pid());
    })) << copied.err();
    Background later(words);
    ASSERT_TRUE(eventually([&] {
      return registered_pid("replaced-pem", perches) == static_cast<std::uint32_t>(later.pid());
    })) << later.err();

    RunResult r = run_tamsel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(later.wait(), 128 + SIGKILL);
    EXPECT_EQ(copied.wait(), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(perches / "replaced-pem" / "ready"));
    EXPECT_EQ(theirs.wait(std::chrono::milliseconds(0)), std::nullopt) << "theirs still runs";
  }
}

}  // namespace
}  // namespace tamsel::test
