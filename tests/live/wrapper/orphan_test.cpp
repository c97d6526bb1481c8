#include "live/wrapper/orphan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "live/wrapper/self_session.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using test::TestPerch;

class Orphan : public test::HomeTest {
 protected:
  // The perch folder that the tests fill for the id pemrose; every case below writes it again from
  // scratch.
  fs::path self_ = scratch.vmr_home() / "tamselery" / "pemrose";
};

TEST_F(Orphan, TheSelfLivesWhileItsReadyFileAndItsClaudeProcessDo) {
  struct Case {
    const char* name;
    std::optional<TestPerch> perch;
    bool alive;
  };
  // The largest 32-bit value, used as a parent pid that names no live process.
  const std::uint32_t dead = 4294967295u;
  const auto claude = test::StandIn::claude();
  const auto listener = test::StandIn::listener({"pemrose"});
  // A live process that is neither Claude nor the listener, so its pid is real but belongs to the
  // wrong program.
  test::Background unrelated(test::Background::Program{"/bin/sleep"}, {"60"});
  // The table shows the rules: a live Claude parent is enough even with no listener; a dead Claude
  // parent makes the self dead even when the listener lives; a pid taken by another program counts
  // as gone; a pid field holding the quoted word BUSY counts as alive.
  const Case cases[] = {
      {"no perch", std::nullopt, false},
      {"no ready file", TestPerch{}.with_pid(listener.pid()).not_ready(), false},
      {"its Claude process lives", TestPerch{}.with_parent_pid(claude.number()), true},
      {"its Claude process is gone, the listener not",
       TestPerch{}.with_parent_pid(dead).with_pid(listener.pid()), false},
      {"only a listener, alive", TestPerch{}.with_pid(listener.pid()), true},
      {"only a listener, gone", TestPerch{}, false},
      {"the listener's id taken by another program",
       TestPerch{}.with_pid(std::to_string(unrelated.pid())), false},
      {"BUSY", TestPerch{}.with_pid("\"BUSY\""), true},
  };
  for (const Case& c : cases) {
    // Removing the folder first keeps each case from inheriting files that the case before it
    // left.
    fs::remove_all(self_);
    if (c.perch) test::make_perch(self_, *c.perch);
    EXPECT_EQ(self_is_alive(test::id("pemrose")), c.alive) << c.name;
  }
  // A ready file without any record counts as alive.
  fs::remove(self_ / "info.json");
  EXPECT_TRUE(self_is_alive(test::id("pemrose")));
}

TEST_F(Orphan, TheSelfsSessionComesFromItsFlatRecord) {
  // With no perch there is no session, and an empty session field is treated the same as none.
  EXPECT_EQ(read_self_session_uuid_from_info(test::id("pemrose")), std::nullopt);
  test::make_perch(self_, TestPerch{}.with_session(""));
  EXPECT_EQ(read_self_session_uuid_from_info(test::id("pemrose")), std::nullopt);
  test::make_perch(self_, TestPerch{}.with_session("12345678-1234-1234-1234-123456789012"));
  EXPECT_EQ(read_self_session_uuid_from_info(test::id("pemrose")),
            "12345678-1234-1234-1234-123456789012");
}

TEST_F(Orphan, AnEchoCommuneThatCannotStartIsNoCapture) {
  const DispatchOutcome outcome =
      dispatch_orphan_fire(scratch.root() / "no-such-tamsel", build_orphan_fire_args("u", "s", "p"));
  ASSERT_TRUE(std::holds_alternative<OrphanFireSpawnFailed>(outcome));
  EXPECT_EQ(std::get<OrphanFireSpawnFailed>(outcome).error, "CreateProcessW failed");
  // The shell writes "abc" to stdout and "de" to stderr and exits 3, so the capture holds exit
  // code 3, 3 output bytes and 2 error bytes.
  EXPECT_EQ(dispatch_orphan_fire("/bin/sh", {"-c", "printf abc; printf de >&2; exit 3"}),
            DispatchOutcome(OrphanFireCaptured{3, 3, 2}));
  EXPECT_TRUE(classify_orphan_return(true));
  EXPECT_FALSE(classify_orphan_return(false));
}

}  // namespace
}  // namespace tamsel::wrapper
