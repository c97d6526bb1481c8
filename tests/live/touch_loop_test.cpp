#include "live/touch_loop.hpp"

#include <gtest/gtest.h>

#include "common/messaging/spine_notice.hpp"
#include "common/perch/home.hpp"
#include "common/perch/perches.hpp"
#include "platform/process.hpp"
#include "support/agent_id.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

class TouchScan : public test::HomeTest {
 protected:
  // A Self whose psyche perch is up (or not) and whose pid file holds `pid`.
  static void psyche(const std::string& self, const std::string& pid, bool ready = true) {
    TestPerch spec = TestPerch{}.with_state("psyche");
    if (!ready) spec.not_ready();
    make_perch(tamselery_dir() / self / "nested" / (self + "-psyche"), spec);
    test::write_file(status_dir() / (".psyche-wrapper-" + self + ".pid"), pid);
  }
};

// Gone includes a pid that another process has taken since.
TEST_F(TouchScan, AWrapperIsDeadWhenItsPidIsGoneAndItsPsycheStillUp) {
  const std::uint32_t gone = test::dead_pid();
  const auto wrapper = test::StandIn::wrapper({"alive"});
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  const auto taken = static_cast<std::uint32_t>(unrelated.pid());
  psyche("zeta", std::to_string(gone));
  psyche("alpha", " " + std::to_string(gone) + "\n");
  psyche("alive", wrapper.pid());
  psyche("taken", std::to_string(taken));
  psyche("ended", std::to_string(gone), /*ready=*/false);  // ended in order, or soft-stopped
  psyche("garbled", "not a pid");
  // A file whose name holds no usable Self id is never read.
  test::write_file(status_dir() / ".psyche-wrapper-a b.pid", std::to_string(gone));
  test::write_file(status_dir() / ".psyche-wrapper-.pid", std::to_string(gone));
  test::write_file(status_dir() / "zeta.json", "{}");

  EXPECT_EQ(dead_psyche_wrappers(),
            (std::vector<DeadWrapper>{
                {test::id("alpha"), gone}, {test::id("taken"), taken}, {test::id("zeta"), gone}}));
  EXPECT_EQ(psyche_dead_notice("zeta-psyche"), "PSYCHE_DEAD: zeta-psyche");
}

}  // namespace
}  // namespace tamsel
