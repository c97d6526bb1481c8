/*
 * Tests how a perch is found for a session id and how that answer is kept current. A lookup first
 * looks for a flat, ready perch in an answering state that records the session. Failing that, it
 * takes the perch recorded with this process's parent pid and writes the new session into its
 * record. A session cache speeds lookups, but every remembered answer is checked again. The file
 * also tests patching a session id, listing self perches and the plain-session-id rule.
 */
#include "common/perch/session_perch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/perch/ancestry.hpp"
#include "common/perch/home.hpp"
#include "common/perch/types.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

class SessionPerch : public test::HomeTest {
 protected:
  fs::path perches = tamselery_dir();

  // Session id of the perch at `perch`, or "<unreadable>" when its record does not read.
  std::string session_of(const fs::path& perch) {
    auto info = read_info_json(perch / "info.json");
    return info ? info->session_id : "<unreadable>";
  }
};

// None of the first five qualify. One is in state psyche and one in state spine, one is nested,
// one is not ready, and "bbb" holds another session.
TEST_F(SessionPerch, OnlyASelfPerchThatIsUpAnswersForItsSession) {
  make_perch(perches / "aaa-psyche", TestPerch{}.with_state("psyche").with_session("s1"));
  make_perch(perches / "bbb" / "nested" / "bbb-w1",
             TestPerch{}.with_state("working").with_session("s1"));
  make_perch(perches / "bbb", TestPerch{}.with_session("other"));
  make_perch(perches / "ccc", TestPerch{}.with_session("s1").not_ready());
  make_perch(perches / "ddd-spine", TestPerch{}.with_state("spine").with_session("s1"));
  EXPECT_EQ(find_perch_by_session("s1"), std::nullopt);

  make_perch(perches / "eee", TestPerch{}.with_state("live").with_session("s1"));
  EXPECT_EQ(find_perch_by_session("s1"), "eee");
  // An empty session id finds nothing, even with "eee" listed.
  EXPECT_EQ(find_perch_by_session(""), std::nullopt);
}

// No perch holds "new-uuid", so the perch whose parent_pid is this process's parent answers. Its
// record is rewritten with the new session, while its parent pid and state are kept.
TEST_F(SessionPerch, FallsBackToTheClaudeProcessAndHealsItsRecord) {
  auto parent = get_parent_pid();
  ASSERT_TRUE(parent);
  auto perch = make_perch(perches / "pemrose",
                          TestPerch{}.with_state("live").with_session("old").with_parent_pid(*parent));
  EXPECT_EQ(find_perch_by_session("new-uuid"), "pemrose");
  auto info = read_info_json(perch / "info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "new-uuid");
  EXPECT_EQ(info->parent_pid, *parent);
  EXPECT_EQ(info->state, PerchState::Live);
  // Healed: found by its session from now on, also with the fallback gone.
  auto healed = read_info_json(perch / "info.json").value();
  healed.parent_pid.reset();
  ASSERT_TRUE(write_info_json(perch / "info.json", healed));
  EXPECT_EQ(find_perch_by_session("new-uuid"), "pemrose");

  // A perch that holds the session wins over the one of this Claude Code
  // process, whichever the walk meets first; that one's record is kept.
  make_perch(perches / "pemrose",
             TestPerch{}.with_state("live").with_session("old").with_parent_pid(*parent));
  auto other = make_perch(perches / "tarvik", TestPerch{}.with_state("live").with_session("s7"));
  EXPECT_EQ(find_perch_by_session("s7"), "tarvik");
  EXPECT_EQ(session_of(perch), "old");
  fs::remove(other / "ready");
  // With tarvik's ready file gone, no perch holds s7 and the fallback picks pemrose.
  EXPECT_EQ(find_perch_by_session("s7"), "pemrose");
}

TEST_F(SessionPerch, ACacheThatNoLongerHoldsIsNeverTrusted) {
  auto first = make_perch(perches / "first", TestPerch{}.with_session("s1"));
  ASSERT_EQ(find_perch_by_session("s1"), "first");
  // The session moves to another perch: the remembered answer is checked and dropped.
  fs::remove(first / "ready");
  make_perch(perches / "second", TestPerch{}.with_session("s1"));
  EXPECT_EQ(find_perch_by_session("s1"), "second");

  // Cache lines that climb out of the tree, name a perch that no longer holds the session, or
  // cannot be parsed are all passed over.
  std::ofstream(session_cache_path(), std::ios::trunc) << "s1\t../../etc\ns1\tfirst\ngarbage\n";
  EXPECT_EQ(find_perch_by_session("s1"), "second");
  fs::remove(session_cache_path());
  EXPECT_EQ(find_perch_by_session("s1"), "second");
}

// Only session_id changes. The text pid "BUSY" and parent pid 7 survive the rewrite, and a bad or
// unknown id creates nothing.
TEST_F(SessionPerch, PatchKeepsTheRecordAndRefusesABadId) {
  auto perch = make_perch(perches / "tarvik", TestPerch{}.with_pid("\"BUSY\"").with_parent_pid(7));
  ASSERT_TRUE(patch_session_id("tarvik", "s9"));
  auto info = read_info_json(perch / "info.json").value();
  EXPECT_EQ(info.session_id, "s9");
  EXPECT_EQ(info.pid, PidValue::text("BUSY"));
  EXPECT_EQ(info.parent_pid, 7u);
  EXPECT_FALSE(patch_session_id("../tarvik", "s9"));
  EXPECT_FALSE(patch_session_id("nobody", "s9"));
  EXPECT_FALSE(fs::exists(perches / "nobody"));
}

using SelfPerches = test::HomeTest;
// Perches in states psyche, spine and touch, an unready one, one with another parent pid and one
// without a parent pid do not answer.
TEST_F(SelfPerches, LookupByParentPidTakesTheFirstReadySelf) {
  auto parent = get_parent_pid();
  ASSERT_TRUE(parent);
  auto tree = tamselery_dir();
  for (const char* state : {"psyche", "spine", "touch"}) {
    make_perch(tree / state, TestPerch().with_state(state).with_parent_pid(*parent));
  }
  make_perch(tree / "unready", TestPerch().not_ready().with_parent_pid(*parent));
  make_perch(tree / "other", TestPerch().with_parent_pid(*parent + 1));
  make_perch(tree / "noparent");
  EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);

  make_perch(tree / "one",
             TestPerch().with_id("first").with_state("live").with_parent_pid(*parent));
  make_perch(tree / "two",
             TestPerch().with_id("second").with_state("working").with_parent_pid(*parent));
  std::vector<std::string> selves;
  for (const auto& e : list_self_perches()) selves.push_back(e.id);
  std::sort(selves.begin(), selves.end());
  // Self perches are listed by folder name. Those three states and the unready perch are left out,
  // but the other parent pid and the missing one are kept.
  EXPECT_EQ(selves, (std::vector<std::string>{"noparent", "one", "other", "two"}));

  std::optional<std::string> first;
  for (const auto& e : list_self_perches()) {
    if (!first && e.info.parent_pid == *parent) first = e.info.tamsel_id;
  }
  ASSERT_TRUE(first == "first" || first == "second");
  // The answer is the record's tamsel_id ("first" or "second"), not its folder name.
  EXPECT_EQ(find_perch_by_parent_pid(), first) << "the first in enumeration order";
}

TEST_F(SelfPerches, ClearingTheSessionCacheIsAlwaysSilent) {
  auto cache = tamselery_dir() / ".session-cache";
  std::ofstream(cache) << "x";
  clear_session_cache();
  EXPECT_FALSE(fs::exists(cache));
  // A second clear, with no cache file left, still completes without error.
  clear_session_cache();
}

// Up to 128 ASCII letters, digits, dots, underscores and dashes are accepted. Empty text, blanks,
// quotes, shell and path characters, control characters and non-ASCII letters are refused.
TEST(PlainSessionId, LettersDigitsDotUnderscoreDashUpTo128) {
  EXPECT_TRUE(is_plain_session_id("12345678-1234-1234-1234-123456789012"));
  EXPECT_TRUE(is_plain_session_id("a.b_c-D"));
  EXPECT_TRUE(is_plain_session_id(std::string(128, 'x')));
  EXPECT_FALSE(is_plain_session_id(std::string(129, 'x')));
  for (const char* bad : {"", "a b", "a\"b", "a$b", "a/b", "a\tb", "a\nb", "é"}) {
    EXPECT_FALSE(is_plain_session_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace tamsel
