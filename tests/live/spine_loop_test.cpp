/*
 * Tests handle_spine_message, which takes a spine message and returns the line it logs. A
 * PSYCHE_DEAD notice naming a psyche whose wrapper pid (from the pid file in status_dir) is dead
 * while the psyche's ready file remains is spooled once to the Self as a report from "main-spine".
 * The ReportedDeaths set, shared across calls, drops repeats of the same death, while a dead
 * wrapper under a new pid is reported again. Anything else is only logged.
 */
#include "live/spine_loop.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "common/messaging/spine_notice.hpp"
#include "common/messaging/spool.hpp"
#include "platform/process.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// The Self `pemrose` with its psyche's perch up, whose wrapper pid file
// names `pid`.
class SpineMessage : public test::HomeTest {
 protected:
  void SetUp() override {
    test::make_perch(self_perch(), test::TestPerch{}.with_state("live"));
    test::make_perch(psyche_perch(), test::TestPerch{}.with_state("psyche"));
  }
  static fs::path self_perch() { return tamselery_dir() / "pemrose"; }
  static fs::path psyche_perch() { return self_perch() / "nested" / "pemrose-psyche"; }
  static std::string handle(const Message& message) {
    // Every call passes the same reported set, which is how repeats are recognised.
    return handle_spine_message("main-spine", message, reported);
  }
  // Static, so it is cleared in TearDown; otherwise a death reported in one test would be "already
  // reported" in the next.
  static inline ReportedDeaths reported;
  void TearDown() override { reported.clear(); }
  static void wrapper_pid_is(std::uint32_t pid) {
    // The pid file the handler checks to see whether the psyche's wrapper still runs.
    test::write_file(status_dir() / ".psyche-wrapper-pemrose.pid", std::to_string(pid));
  }
  static std::vector<SpoolRow> told_self() {
    auto rows = peek_all_at(self_perch());
    return rows ? *rows : std::vector<SpoolRow>{};
  }
};

// One death is handed on once, however often its notice comes (the touch
// spools it again when the spine was slow to take it); a death of the next
// wrapper is handed on anew.
TEST_F(SpineMessage, ADeathNoticeOfAWrapperStillGoneReachesTheSelfOnce) {
  const std::uint32_t gone = test::dead_pid();
  wrapper_pid_is(gone);
  EXPECT_EQ(handle({"main-touch", "PSYCHE_DEAD: pemrose-psyche"}),
            "[PSYCHE-DEAD] pemrose-psyche: reported to pemrose");
  // The notice wrapped in an EVENT from the spine is recognised too, and the same death is not
  // reported twice.
  EXPECT_EQ(handle({"main-touch",
                    R"(<EVENT type="msg" from="main-touch">PSYCHE_DEAD: pemrose-psyche</EVENT>)"}),
            "[PSYCHE-DEAD] pemrose-psyche: already reported to pemrose");
  ASSERT_EQ(told_self().size(), 1u);
  std::uint32_t next = test::dead_pid();
  while (next == gone) next = test::dead_pid();
  wrapper_pid_is(next);
  EXPECT_EQ(handle({"main-touch", "PSYCHE_DEAD: pemrose-psyche"}),
            "[PSYCHE-DEAD] pemrose-psyche: reported to pemrose");
  const auto rows = told_self();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "main-spine");
  EXPECT_EQ(rows[0].body, psyche_dead_report("pemrose-psyche", "pemrose"));
  EXPECT_EQ(rows[0].body,
            "PSYCHE_DEAD: pemrose-psyche\nIts wrapper ended without a signoff; live revive "
            "pemrose starts its next generation.");
  // The report itself still reads as the notice it hands on.
  EXPECT_EQ(extract_psyche_dead_id(rows[0].body), "pemrose-psyche");
}

TEST_F(SpineMessage, AnythingElseIsOnlyLogged) {
  const auto wrapper = test::StandIn::wrapper({"pemrose"});
  wrapper_pid_is(wrapper.number());
  // 65 characters, one over the id limit, so "<that>-psyche" names no valid Self.
  const std::string long_self(65, 'a');
  struct Case {
    Message message;
    std::string logged;
  } cases[] = {
      {{"pemrose", "hello there"}, "message from pemrose (11 bytes) holds no death notice"},
      {{"", "PSYCHE_DEAD:pemrose-psyche"}, "message from nobody (26 bytes) holds no death notice"},
      {{"x", "PSYCHE_DEAD: two words"}, "message from x (22 bytes) holds no death notice"},
      {{"x", "PSYCHE_DEAD: pemrose"}, "[PSYCHE-DEAD] pemrose names no psyche; ignored"},
      {{"x", "PSYCHE_DEAD: " + long_self + "-psyche"},
       "[PSYCHE-DEAD] " + long_self + "-psyche names no psyche; ignored"},
      {{"x", "PSYCHE_DEAD: pemrose-psyche"},
       "[PSYCHE-DEAD] pemrose-psyche: its wrapper runs again or ended in order; not reported"},
  };
  for (const Case& c : cases) EXPECT_EQ(handle(c.message), c.logged) << c.message.body;
  // A wrapper that ended in order took its psyche's ready file away.
  wrapper_pid_is(test::dead_pid());
  // A dead wrapper with no ready file left is taken as ended in order.
  fs::remove(psyche_perch() / "ready");
  EXPECT_EQ(handle({"x", "PSYCHE_DEAD: pemrose-psyche"}),
            "[PSYCHE-DEAD] pemrose-psyche: its wrapper runs again or ended in order; not reported");
  EXPECT_TRUE(told_self().empty());
}

}  // namespace
}  // namespace tamsel
