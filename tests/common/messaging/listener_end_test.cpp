// Ending every listener of an id, as stop, a signoff and the clean-up after
// a session do it.

#include "common/messaging/listener_end.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/messaging/registry.hpp"
#include "common/perch/home.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// A stand-in listener of `id` started with VMR_HOME set to `home`, once it
// has marked that home.
std::unique_ptr<test::Background> listener_of_home(const fs::path& home, const std::string& id) {
  fs::create_directories(home);
  auto process = std::make_unique<test::Background>(
      test::Background::Program{"/usr/bin/env"},
      std::vector<std::string>{"VMR_HOME=" + home.string(), TAMSEL_STAND_IN, "poll", id});
  EXPECT_EQ(process->read_line(), "marked");
  return process;
}

// Ending the listeners of an id ends every one of this home that runs, the
// one its record names or not, this home reached through a link too, and
// nothing else: not another id's, not a process of another program, not the
// same id's in another home, even when this home's record and registration
// name that one. Once none of this home's runs, the record no longer names
// one.
TEST(ListenerEnd, EveryListenerOfTheIdInThisHomeEndsAndNothingElse) {
  test::ScratchHome scratch;
  const fs::path perch = tamselery_dir() / "me";
  auto listeners = test::StandIn::listener({"me", "you"});
  auto replaced = test::StandIn::with_words({"poll", "--live", "me", "listen"});
  const fs::path linked = scratch.root() / "linked";
  fs::create_directory_symlink(vmr_home(), linked);
  auto through_link = listener_of_home(linked, "me");
  auto other_home = listener_of_home(scratch.root() / "elsewhere", "me");
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  const auto theirs = static_cast<std::uint32_t>(other_home->pid());
  test::make_perch(perch, test::TestPerch{}.with_pid(std::to_string(theirs)));
  ASSERT_TRUE(register_agent(AgentId::parse("me").value(), "127.0.0.1:1", theirs, tamselery_dir()));

  EXPECT_EQ(end_listeners(perch), std::nullopt);
  for (std::uint32_t ended : {listeners.number("me"), replaced.number(),
                              static_cast<std::uint32_t>(through_link->pid())}) {
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(ended); })) << ended;
  }
  for (pid_t left : {static_cast<pid_t>(listeners.number("you")), other_home->pid(),
                     unrelated.pid()}) {
    EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(left))) << left;
  }
  auto info = read_info_json(perch / "info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, PidValue::text("BUSY"));

  // A worker's record names no listener: its pid 0 stays.
  const fs::path worker = perch / "nested" / "me-w1";
  test::make_perch(worker, test::TestPerch{}.with_state("working").with_pid("0"));
  EXPECT_EQ(end_listeners(worker), std::nullopt);
  EXPECT_EQ(read_info_json(worker / "info.json").value().pid, PidValue::number(0));
}

}  // namespace
}  // namespace tamsel
