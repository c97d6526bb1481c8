// A home store reached through a link, as a user's machine may lay it out
// (a home folder that is a link, /home itself linked to /var/home, a data
// folder moved elsewhere): every command that opens a database works
// there, and a link planted inside the store is still never opened through,
// nor any folder of the store entered through one.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/messaging/registry.hpp"
#include "common/perch/agent_id.hpp"
#include "support/background.hpp"
#include "support/file_facts.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class LinkedHome : public HomeTest {
 protected:
  // A real folder and a link to it, side by side under `name`.
  fs::path linked(const std::string& name) {
    const fs::path real = scratch.root() / name / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, scratch.root() / name / "link");
    return real;
  }

  // Only `variable` of those that name the home root, set to `value`.
  void root_named_by(const std::string& variable, const fs::path& value) {
    for (const char* name : {"VMR_HOME", "XDG_DATA_HOME", "HOME"}) {
      scratch.set_env(name, name == variable ? std::optional<std::string>(value.native())
                                             : std::nullopt);
    }
  }
};

TEST_F(LinkedHome, EveryCommandWorksInAHomeReachedThroughALink) {
  const struct {
    const char* name;
    const char* variable;
    std::string link;   // below the scratch root
    std::string store;  // the same place without the link
  } cases[] = {
      {"the home folder is a link", "HOME", "h/link", "h/real/.local/share/vmr"},
      {"a folder above the home folder is a link", "HOME", "a/link/user",
       "a/real/user/.local/share/vmr"},
      {"XDG_DATA_HOME is a link", "XDG_DATA_HOME", "x/link", "x/real/vmr"},
      {"VMR_HOME is a link", "VMR_HOME", "v/link", "v/real"},
      {"VMR_HOME lies below a link", "VMR_HOME", "b/link/deep/vmr", "b/real/deep/vmr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    linked(fs::path(c.link).begin()->native());
    root_named_by(c.variable, scratch.root() / c.link);
    const fs::path perches = scratch.root() / c.store / "tamselery";

    RunResult sent = run_tamsel({"send", "bob", "alice"}, {.input = "spooled"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(perches / "bob" / "spool.db")));
    RunResult once = run_tamsel({"poll", "bob", "--once"});
    EXPECT_EQ(once.exit_code, 0) << once.err;
    EXPECT_EQ(once.out, "<EVENT type=\"msg\" from=\"alice\">spooled</EVENT>\n");

    {
      Background listener({"poll", "bob", "listen"});
      ASSERT_TRUE(eventually([&] {
        return registered_pid("bob", perches) == static_cast<std::uint32_t>(listener.pid());
      })) << listener.err();
      RunResult direct = run_tamsel({"send", "bob", "alice"}, {.input = "direct"});
      EXPECT_EQ(direct.exit_code, 0) << direct.err;
      EXPECT_EQ(listener.read_line(), R"(<EVENT type="msg" from="alice">direct</EVENT>)");
      RunResult list = run_tamsel({"list"});
      EXPECT_EQ(list.exit_code, 0) << list.err;
      EXPECT_NE(list.out.find(":bob"), std::string::npos) << list.out;
      listener.signal(SIGTERM);
      EXPECT_EQ(listener.wait(), 0) << listener.err();
    }

    make_perch(perches / "pemrose", TestPerch{}.with_state("live").with_session("s-1"));
    ASSERT_EQ(run_tamsel({"send", "pemrose", "alice"}, {.input = "to the hook"}).exit_code, 0);
    RunResult hooked = run_tamsel({"hook-check"}, {.input = R"({"session_id":"s-1"})"});
    EXPECT_EQ(hooked.exit_code, 0);
    EXPECT_NE(hooked.out.find("to the hook"), std::string::npos) << hooked.out << hooked.err;

    EXPECT_EQ(run_tamsel({"doctor", "--fix"}).exit_code, 0);
    RunResult doctor = run_tamsel({"doctor"});
    EXPECT_EQ(doctor.exit_code, 0) << doctor.out;
    EXPECT_NE(doctor.out.find("pass  registry"), std::string::npos) << doctor.out;
  }
}

// In a home reached through a link, a link planted in place of a spool, the
// registry or a perch folder is refused, the refusal names it and why, and
// what it points at stays as it was.
TEST_F(LinkedHome, ALinkPlantedInsideTheStoreIsStillNeverOpenedThrough) {
  const fs::path real = linked("h");
  root_named_by("HOME", scratch.root() / "h" / "link");
  const fs::path perches = real / ".local" / "share" / "vmr" / "tamselery";
  const fs::path victim = scratch.root() / "victim";
  const fs::path outside = scratch.root() / "outside";
  std::ofstream(victim) << "precious";
  fs::create_directories(outside);
  fs::create_directories(perches / "bob");
  fs::create_symlink(victim, perches / "bob" / "spool.db");
  fs::create_symlink(victim, perches / ".registry");
  fs::create_directory_symlink(outside, perches / "carol");

  RunResult to_bob = run_tamsel({"send", "bob", "alice"}, {.input = "not through a link"});
  EXPECT_EQ(to_bob.exit_code, 1);
  EXPECT_EQ(to_bob.err, "SEND_FAILED: bob: the message was neither delivered nor queued: " +
                            (perches / "bob" / "spool.db").native() +
                            ": a symbolic link, which is not followed\n");

  RunResult listen = run_tamsel({"poll", "dave", "listen"});
  EXPECT_EQ(listen.exit_code, 1);
  EXPECT_NE(listen.err.find("Failed to register address: " + (perches / ".registry").native() +
                            ": a symbolic link, which is not followed"),
            std::string::npos)
      << listen.err;

  const std::string carol_refused = "PERCH_REFUSED: " + (perches / "carol").native() +
                                    " is a symbolic link, which is not followed";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "carol", "alice"}, {"poll", "carol", "--once"},
        {"poll", "carol", "listen"}}) {
    RunResult r = run_tamsel(args, {.input = "not through a link"});
    EXPECT_NE(r.exit_code, 0) << args[0];
    EXPECT_NE(r.err.find(carol_refused), std::string::npos) << args[0] << ": " << r.err;
  }

  RunResult doctor = run_tamsel({"doctor"});
  EXPECT_NE(doctor.out.find("cannot open registry: " + (perches / ".registry").native() + ": "),
            std::string::npos)
      << doctor.out;

  EXPECT_EQ(content(victim), "precious");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(perches / "bob" / "spool.db"));
  EXPECT_TRUE(fs::is_symlink(perches / ".registry"));
}

// A link planted in place of a folder of the store (one of the root's own,
// a perch, its Self's folder, its nested folder, its inbox) is refused by
// each command that would enter it, and the refusal names it; what the link
// names is neither read nor written nor deleted.
TEST_F(LinkedHome, NoFolderOfTheStoreIsEnteredThroughAPlantedLink) {
  const fs::path home = scratch.vmr_home();
  const fs::path perches = home / "tamselery";
  const fs::path victim = scratch.root() / "victim";
  const std::string perch_refused = "PERCH_REFUSED: ";
  const std::string root_refused = "Refusing the tamselery directory: ";
  const std::string hook = R"({"session_id":"s-1"})";
  // bob, a live Self of the session s-1, with a message waiting in his spool.
  const auto live_bob = [&] {
    make_perch(perches / "bob", TestPerch{}.with_state("live").with_session("s-1"));
    ASSERT_EQ(run_tamsel({"send", "bob", "alice"}, {.input = "spooled"}).exit_code, 0);
  };
  const auto set_up_bob = [&] { ASSERT_EQ(run_tamsel({"setup", "bob"}).exit_code, 0); };
  // bob registered for a process that runs (this one), as a listener is.
  const auto registered_bob = [&] {
    ASSERT_TRUE(register_agent(AgentId::parse("bob").value(), "127.0.0.1:9", perches));
  };
  const struct {
    std::string planted;  // below the home root
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string says;  // before the link's refusal, on either stream
    std::function<void()> arrange = [] {};
  } cases[] = {
      {"tamselery", {"setup", "bob"}, "", 1, root_refused},
      {"tamselery", {"send", "bob", "alice"}, "hi", 1, root_refused},
      {"tamselery", {"poll", "bob", "--once", "--timeout", "200"}, "", 1, root_refused},
      {"tamselery", {"hook-check"}, hook, 1, root_refused},
      {"tamselery", {"doctor", "--fix"}, "", 1, ""},
      {"psyches", {"doctor", "--fix"}, "", 1, ""},
      {"psyches/tracked", {"doctor", "--fix"}, "", 1, ""},
      {"status", {"doctor", "--fix"}, "", 1, ""},
      {"tamselery/bob", {"setup", "bob"}, "", 1, perch_refused},
      {"tamselery/bob", {"stop", "bob"}, "", 1, perch_refused},
      {"tamselery/bob", {"stop", "--all"}, "", 1, "STOP_FAILED:bob (" + perch_refused, registered_bob},
      {"tamselery/bob", {"doctor", "--fix"}, "", 1, ""},
      {"tamselery/bob/nested", {"doctor", "--fix"}, "", 1, "", set_up_bob},
      {"tamselery/bob/inbox", {"setup", "bob"}, "", 1, perch_refused, set_up_bob},
      {"tamselery/bob/inbox",
       {"poll", "bob", "--once", "--timeout", "200"},
       "",
       1,
       perch_refused,
       set_up_bob},
      {"tamselery/bob/inbox", {"poll", "bob", "listen"}, "", 1, perch_refused, set_up_bob},
      {"tamselery/bob/inbox", {"hook-check"}, hook, 0, "[tamsel] " + perch_refused, live_bob},
      {"tamselery/bob/nested", {"send", "bob-psyche", "alice"}, "hi", 1, perch_refused, set_up_bob},
      {"tamselery/bob/nested",
       {"poll", "bob-psyche", "--once", "--timeout", "200"},
       "",
       1,
       perch_refused,
       set_up_bob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted + ": " + c.args[0]);
    fs::remove_all(home);  // a link is removed, never followed
    fs::remove_all(victim);
    fs::create_directories(home / "tamselery");
    fs::create_directories(victim / "inbox");
    std::ofstream(victim / "1-1.msg") << "the victim's own";
    std::ofstream(victim / "ready");  // a stale marker to a repair that follows the link
    std::ofstream(victim / "inbox" / "2-1.msg") << "the victim's own";
    c.arrange();
    fs::remove_all(home / c.planted);
    fs::create_directories((home / c.planted).parent_path());
    fs::create_directory_symlink(victim, home / c.planted);
    const std::string before = tree_facts(victim);

    RunResult r = run_tamsel(c.args, {.input = c.input});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const std::string refusal =
        c.says + (home / c.planted).native() + " is a symbolic link, which is not followed";
    EXPECT_NE((r.err + r.out).find(refusal), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("the victim's own"), std::string::npos) << r.out;
    if (c.args[0] == "hook-check" && c.exit_code == 0) {
      EXPECT_NE(r.out.find("spooled"), std::string::npos) << "the spool is taken all the same";
    }
    EXPECT_EQ(tree_facts(victim), before);
    EXPECT_TRUE(fs::is_symlink(home / c.planted));
  }
}

}  // namespace
}  // namespace tamsel::test
