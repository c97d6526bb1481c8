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

// The Self `pemrose`, whose psyche's wrapper pid file names `pid`.
class SpineMessage : public test::HomeTest {
 protected:
  void SetUp() override { test::make_perch(self_perch(), test::TestPerch{}.with_state("live")); }
  static fs::path self_perch() { return tamselery_dir() / "pemrose"; }
  static void wrapper_pid_is(std::uint32_t pid) {
    test::write_file(status_dir() / ".psyche-wrapper-pemrose.pid", std::to_string(pid));
  }
  static std::vector<SpoolRow> told_self() {
    auto rows = peek_all_at(self_perch());
    return rows ? *rows : std::vector<SpoolRow>{};
  }
};

TEST_F(SpineMessage, ADeathNoticeOfAWrapperStillGoneReachesTheSelf) {
  wrapper_pid_is(test::dead_pid());
  for (const std::string body :
       {"PSYCHE_DEAD: pemrose-psyche",
        R"(<EVENT type="msg" from="main-touch">PSYCHE_DEAD: pemrose-psyche</EVENT>)"}) {
    EXPECT_EQ(handle_spine_message("main-spine", {"main-touch", body}),
              "[PSYCHE-DEAD] pemrose-psyche: reported to pemrose");
  }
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
  wrapper_pid_is(platform::current_pid());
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
       "[PSYCHE-DEAD] pemrose-psyche: its wrapper runs again; not reported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle_spine_message("main-spine", c.message), c.logged) << c.message.body;
  }
  EXPECT_TRUE(told_self().empty());
}

}  // namespace
}  // namespace tamsel
