/*
 * Checks that a Self counts as having a live psyche only when a ready perch named after it plus
 * -psyche sits nested under that Self's own folder.
 */
#include "live/stop.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "support/agent_id.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using test::make_perch;
using test::TestPerch;

class LiveStop : public test::HomeTest {};

TEST_F(LiveStop, AllMeansEverySelfWhosePsychePerchIsUp) {
  const auto root = tamselery_dir();
  const TestPerch psyche = TestPerch{}.with_state("psyche");
  make_perch(root / "alpha", TestPerch{}.with_state("live"));
  make_perch(root / "alpha/nested/alpha-psyche", psyche);
  // Beta's perch has the right name and place but is not ready, so beta is left out.
  make_perch(root / "beta/nested/beta-psyche", TestPerch{psyche}.not_ready());
  make_perch(root / "gamma-psyche", psyche);          // the older flat layout: no nested perch
  make_perch(root / "delta/nested/other-psyche", psyche);  // not this Self's psyche
  make_perch(root / "zeta/nested/zeta-psyche", psyche);
  // Of the six perches made, only alpha's and zeta's pass, and they are expected in that order.
  EXPECT_EQ(selves_with_live_psyche(), (std::vector<AgentId>{test::id("alpha"), test::id("zeta")}));
}

}  // namespace
}  // namespace tamsel
