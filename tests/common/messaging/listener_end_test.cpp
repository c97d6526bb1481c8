// Ending every listener of an id, as stop, a signoff and the clean-up after
// a session do it.

#include "common/messaging/listener_end.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "common/perch/types.hpp"
#include "platform/process.hpp"
#include "support/background.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Ending the listeners of an id ends every one of this home that runs, the
// one its record names or not, and nothing else: not another id's, not the
// same id's in another home, not a process of another program. Once none
// runs, the record no longer names one.
TEST(ListenerEnd, EveryListenerOfTheIdInThisHomeEndsAndNothingElse) {
  test::ScratchHome scratch;
  const fs::path perch = tamselery_dir() / "me";
  auto listeners = test::StandIn::listener({"me", "you"});
  auto replaced = test::StandIn::with_words({"poll", "--live", "me", "listen"});
  const fs::path elsewhere = scratch.root() / "elsewhere";
  test::Background other_home(test::Background::Program{"/usr/bin/env"},
                              {"VMR_HOME=" + elsewhere.string(), TAMSEL_STAND_IN, "poll", "me"});
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  ASSERT_TRUE(test::eventually([&] {
    auto words = platform::read_command_line(static_cast<std::uint32_t>(other_home.pid()));
    return words && words->size() == 3;
  }));
  test::make_perch(perch, test::TestPerch{}.with_pid(listeners.pid("me")));

  EXPECT_EQ(end_listeners(perch), std::nullopt);
  for (std::uint32_t ended : {listeners.number("me"), replaced.number()}) {
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(ended); })) << ended;
  }
  for (pid_t left : {static_cast<pid_t>(listeners.number("you")), other_home.pid(),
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
