/*
 * Tests how bump_tracked_agent_info and its timestamped form keep an agent's tracked info.json.
 * They create it, rewrite it only when something changes, edit existing records in place while
 * keeping unknown keys, and refuse bad ids or JSON that is not an object. It also tests
 * read_tracked_agent_info_or_fallback, which summarises the tracked record and otherwise falls
 * back to the agent's perch record under the vmr home.
 */
#include "common/tracked/agent_history.hpp"

#include <chrono>

#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

using AgentHistory = TrackedTest;

// Path of the tracked record that the bump functions write.
fs::path tracked_record(const std::string& id) {
  return psyche_dir() / "agents" / id / "info.json";
}

// Path of the perch record that the summary reader falls back to.
fs::path perch_record(const ScratchHome& home, const std::string& id) {
  return home.vmr_home() / "tamselery" / id / "info.json";
}

constexpr const char* kT = "2026-05-20T08:00:00Z";

TEST_F(AgentHistory, FirstBumpWritesTheFreshRecord) {
  // A commune bump with two projects creates the record. last_started stays empty, the machine and
  // both projects enter their histories with first_seen and last_seen both set to the given time,
  // and the first project becomes last_project_name. Key order is part of the expected text.
  ASSERT_TRUE(bump_tracked_agent_info_at("pem", "commune", {"P", "Q"}, "main", kT));
  const std::string t = kT;
  EXPECT_EQ(read_file(tracked_record("pem")),
            R"({"agent_id":"pem","last_started":"","last_machine_name":"TESTBOX",)"
            R"("machine_history":[{"name":"TESTBOX","first_seen":")" +
                t + R"(","last_seen":")" + t +
                R"("}],"project_history":[)"
                R"({"name":"P","branch":"main","first_seen":")" +
                t + R"(","last_seen":")" + t + R"("},{"name":"Q","branch":"main","first_seen":")" +
                t + R"(","last_seen":")" + t + R"("}],"last_project_name":"P"})");
}

TEST_F(AgentHistory, BumpWithNothingNewWritesNothing) {
  ASSERT_TRUE(bump_tracked_agent_info_at("pem", "signoff", {"P"}, "main", kT));
  const fs::path record = tracked_record("pem");
  // Backdating the mtime by an hour lets the check below show that a bump with no change never
  // touched the file, rather than rewriting the same bytes.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(record, old);
  const std::string text = read_file(record);
  // Same trigger, project, branch and second as before, so the call returns false and the file is
  // left alone.
  EXPECT_FALSE(bump_tracked_agent_info_at("pem", "signoff", {"P"}, "main", kT));
  EXPECT_EQ(read_file(record), text);
  EXPECT_EQ(fs::last_write_time(record), old);
  // A later second moves last_seen.
  EXPECT_TRUE(bump_tracked_agent_info_at("pem", "pulse", {}, "", "2026-05-20T08:00:01Z"));
  EXPECT_NE(read_file(record).find(R"("last_seen":"2026-05-20T08:00:01Z")"), std::string::npos);
  // A boot bump stamps last_started, so even the untimed form reports a write.
  EXPECT_TRUE(bump_tracked_agent_info("pem", "boot", {}, ""));
}

TEST_F(AgentHistory, RefusedIdCreatesNothing) {
  // Empty, slash, dot-dot, space, dot and non-ASCII ids are all refused before any directory is
  // made, so the home folder itself never appears.
  for (const char* bad : {"", "a/b", "../etc", "a b", "x.y", "caf\xc3\xa9"}) {
    EXPECT_FALSE(bump_tracked_agent_info(bad, "boot", {"p"}, "main")) << bad;
  }
  EXPECT_FALSE(fs::exists(scratch.vmr_home()));
}

TEST_F(AgentHistory, TriggersTouchTheirFieldsOnly) {
  // Boot stamps last_started and ignores the project list, which leaves the history empty and
  // last_project_name null.
  ASSERT_TRUE(bump_tracked_agent_info("pem", "boot", {"ignored"}, "main"));
  auto text = read_file(tracked_record("pem"));
  EXPECT_NE(text.find(R"("last_started":"2)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("project_history":[],"last_project_name":null})"), std::string::npos)
      << text;

  // Pulse records neither a start nor a project.
  ASSERT_TRUE(bump_tracked_agent_info("other", "pulse", {"p"}, "main"));
  text = read_file(tracked_record("other"));
  EXPECT_NE(text.find(R"("last_started":"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_project_name":null)"), std::string::npos) << text;

  // Signoff records its projects in the given order, each with the empty branch as passed, and
  // names the first one as last_project_name.
  ASSERT_TRUE(bump_tracked_agent_info("pem", "signoff", {"foo", "bar"}, ""));
  text = read_file(tracked_record("pem"));
  EXPECT_NE(text.find(R"("last_project_name":"foo")"), std::string::npos) << text;
  EXPECT_LT(text.find(R"({"name":"foo","branch":"")"), text.find(R"({"name":"bar","branch":"")"));
}

TEST_F(AgentHistory, ExistingRecordsAreEditedInPlace) {
  // A legacy string beside an object of its name, an unknown key, no last_project_name.
  write_file(tracked_record("pem"),
             R"({"agent_id":"pem","extra":{"k":1},"last_started":"s","last_machine_name":"m",)"
             R"("machine_history":[],"project_history":["P",{"name":"P","branch":"main",)"
             R"("first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-01-01T00:00:00Z"}]})");
  // The bump keeps the unknown key and the existing fields in their places and replaces the
  // machine name. It folds the legacy bare "P" into the object entry for P, which gets the new
  // branch and a moved last_seen while first_seen stays. last_project_name is appended at the end.
  ASSERT_TRUE(bump_tracked_agent_info_at("pem", "commune", {"P"}, "dev", kT));
  const std::string text = read_file(tracked_record("pem"));
  EXPECT_TRUE(text.starts_with(R"({"agent_id":"pem","extra":{"k":1},"last_started":"s",)"
                               R"("last_machine_name":"TESTBOX",)"))
      << text;
  EXPECT_NE(text.find(R"("project_history":[{"name":"P","branch":"dev",)"
                      R"("first_seen":"2026-01-01T00:00:00Z","last_seen":"2026-05-20T08:00:00Z"})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"(}],"last_project_name":"P"})")) << text;

  // Valid JSON that is not an object is left byte for byte, and the bump reports no write.
  for (const char* not_object : {"[1,2]", "\"text\"", "null"}) {
    write_file(tracked_record("pem"), not_object);
    EXPECT_FALSE(bump_tracked_agent_info("pem", "boot", {}, ""));
    EXPECT_EQ(read_file(tracked_record("pem")), not_object);
  }
  // Unparsable text, by contrast, is replaced by a fresh record.
  write_file(tracked_record("pem"), "{not json");
  EXPECT_TRUE(bump_tracked_agent_info("pem", "boot", {}, ""));
  EXPECT_TRUE(read_file(tracked_record("pem")).starts_with(R"({"agent_id":"pem","last_started":)"));
}

TEST_F(AgentHistory, SummaryPrefersTheTrackedRecord) {
  // The tracked record wins even though its agent_id names another agent and a perch record
  // exists; the summary takes its last_started, last_machine_name and last_project_name.
  write_file(tracked_record("pem"), R"({"agent_id":"other","last_started":"2026-05-20T08:00:00Z",)"
                                    R"("last_machine_name":"BOX","last_project_name":"proj"})");
  write_file(perch_record(scratch, "pem"), R"({"started":"perch","project_history":["x"]})");
  EXPECT_EQ(read_tracked_agent_info_or_fallback("pem"),
            (TrackedAgentSummary{"2026-05-20T08:00:00Z", "BOX", "proj"}));
  // With neither record there is no summary.
  EXPECT_EQ(read_tracked_agent_info_or_fallback("nobody"), std::nullopt);
}

TEST_F(AgentHistory, SummaryFallsBackToThePerchRecord) {
  using S = std::optional<TrackedAgentSummary>;
  struct Case {
    std::string tracked;  // empty: no tracked record
    std::string perch;
    S want;
  };
  const std::string started = R"("started":"2026-05-20 10:00:00 PDT")";
  // The cases are a legacy bare-string name, an object entry's name, a non-string first entry that
  // yields no project rather than the later string, and an unreadable tracked record beside an
  // empty project name. Next, a tracked record lacking a machine name falls back, with a
  // non-object perch giving empty started; so does one with history but no last_project_name.
  // Last, an unreadable perch record with no tracked record gives nothing. Every fallback reports
  // the current machine name.
  const Case cases[] = {
      {"", "{" + started + R"(,"project_history":["legacy_proj_name"]})",
       S{{"2026-05-20 10:00:00 PDT", "TESTBOX", "legacy_proj_name"}}},
      {"",
       "{" + started +
           R"(,"project_history":[{"name":"modern_proj","branch":"main","first_seen":"a","last_seen":"b"}]})",
       S{{"2026-05-20 10:00:00 PDT", "TESTBOX", "modern_proj"}}},
      {"", "{" + started + R"(,"project_history":[3,"later"]})",
       S{{"2026-05-20 10:00:00 PDT", "TESTBOX", std::nullopt}}},
      {"{not json", R"({"project_history":[""]})", S{{"", "TESTBOX", std::nullopt}}},
      {R"({"agent_id":"pem","last_started":"s"})", "[]", S{{"", "TESTBOX", std::nullopt}}},
      {R"({"agent_id":"pem","last_started":"s","last_machine_name":"m","project_history":["P"]})",
       "{" + started + "}", S{{"2026-05-20 10:00:00 PDT", "TESTBOX", std::nullopt}}},
      {"", "{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the agent's tracked folder so each case starts without the previous case's record.
    fs::remove_all(tracked_record("pem").parent_path());
    if (!c.tracked.empty()) write_file(tracked_record("pem"), c.tracked);
    write_file(perch_record(scratch, "pem"), c.perch);
    EXPECT_EQ(read_tracked_agent_info_or_fallback("pem"), c.want) << c.tracked << " | " << c.perch;
  }
}

}  // namespace
}  // namespace tamsel::test
