// A home store reached through a link, as a user's machine may lay it out
// (a home folder that is a link, /home itself linked to /var/home, a data
// folder moved elsewhere): every command that opens a database works
// there, and a link planted inside the store is still never opened through.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/background.hpp"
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

  static std::string content(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

}  // namespace
}  // namespace tamsel::test
