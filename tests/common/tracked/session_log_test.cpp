/*
 * Checks the session log. compose_session_line writes one JSON row per entry, and
 * parse_session_lines reads rows back while skipping what does not decode. validate_trigger
 * accepts a fixed set of trigger names. append_session_entry writes to an agent's sessions.log,
 * bumping a row in place when its session and trigger already appear. seal_and_rotate commits the
 * log's rows to the agent's git worktree and then empties the file. The store tests use
 * TrackedTest, whose agent(id) names an agent's folder.
 */
#include "common/tracked/session_log.hpp"

#include "common/tracked/tracked_worktree.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

constexpr const char* kUuid = "e0616fa0-1234-5678-9abc-def012345678";

TEST(SessionLog, ComposesTheExactRow) {
  // The keys come in a fixed order (ts, session_uuid, trigger) and each row ends in exactly one
  // newline.
  EXPECT_EQ(compose_session_line("2026-05-20T08:00:00Z", kUuid, "pulse"),
            std::string(R"({"ts":"2026-05-20T08:00:00Z","session_uuid":")") + kUuid +
                R"(","trigger":"pulse"})" + "\n");
}

TEST(SessionLog, AValueWithLineFeedsStaysOnOneRowAndRoundTrips) {
  const std::string uuid = "a\nb\n\"c\"\\d caf\xc3\xa9";
  const std::string line = compose_session_line("2026-05-20T08:00:00Z", uuid, "boot");
  // The only line feed in the row is its terminator, because inner line feeds, quotes and
  // backslashes are written as JSON escapes. Non-ASCII UTF-8 bytes pass through unescaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"(a\nb\n\"c\"\\d caf)"
                      "\xc3\xa9"),
            std::string::npos)
      << line;
  const auto rows = parse_session_lines(line);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (SessionEntry{"2026-05-20T08:00:00Z", uuid, "boot"}));
}

TEST(SessionLog, ParseKeepsDecodableRowsInOrder) {
  // Between the two good rows sit seven lines: non-JSON text, a blank line, a CRLF row with an
  // extra key, a row missing its trigger, a number as the uuid, trailing text after an object, and
  // an array.
  const std::string text =
      compose_session_line("2026-05-20T08:00:00Z", "one", "boot") + "not json\n" + "\n" +
      R"({"ts":"t","session_uuid":"crlf","trigger":"pulse","extra":1})" + "\r\n" +
      R"({"ts":"t","session_uuid":"missing"})" + "\n" +
      R"({"ts":"t","session_uuid":7,"trigger":"boot"})" + "\n" +
      R"({"ts":"t","session_uuid":"trailing","trigger":"boot"} x)" + "\n" + "[1,2]\n" +
      compose_session_line("2026-05-20T09:00:00Z", "two", "signoff");
  const auto rows = parse_session_lines(text);
  // Only three rows survive, in input order. The CRLF row is kept, with its carriage return and
  // extra member ignored.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_uuid, "one");
  EXPECT_EQ(rows[1], (SessionEntry{"t", "crlf", "pulse"}));
  EXPECT_EQ(rows[2], (SessionEntry{"2026-05-20T09:00:00Z", "two", "signoff"}));
  EXPECT_TRUE(parse_session_lines("").empty());
}

TEST(SessionLog, TriggerSetIsExact) {
  // Matching is exact: case and surrounding spaces are not forgiven.
  for (const char* ok : {"boot", "pulse", "commune", "signoff"}) EXPECT_TRUE(validate_trigger(ok));
  for (const char* bad : {"", "Boot", "boot ", "gibberish", "migrate"}) {
    EXPECT_FALSE(validate_trigger(bad)) << bad;
  }
}

using SessionLogStore = TrackedTest;

TEST_F(SessionLogStore, AppendsKeepOneRowPerSessionAndTrigger) {
  const fs::path log = agent("pem") / "sessions.log";
  ASSERT_TRUE(append_session_entry("pem", "s1", "boot"));
  ASSERT_EQ(parse_session_lines(read_file(log)).size(), 1u);

  // An older row of the same pair is bumped in place; a bad line is dropped.
  write_file(log, compose_session_line("2000-01-01T00:00:00Z", "s1", "boot") + "junk\n" +
                      compose_session_line("2000-01-01T00:00:00Z", "s2", "boot"));
  // Appending s1/boot again rewrites the first row in place. The other three triggers are new
  // pairs, so they go on the end, giving five rows.
  for (const char* trigger : {"boot", "pulse", "commune", "signoff"}) {
    ASSERT_TRUE(append_session_entry("pem", "s1", trigger)) << trigger;
  }
  const auto rows = parse_session_lines(read_file(log));
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"s1", "boot"}, {"s2", "boot"}, {"s1", "pulse"}, {"s1", "commune"}, {"s1", "signoff"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::pair(rows[i].session_uuid, rows[i].trigger), want[i]);
  }
  // The bumped row now carries a fresh timestamp, while s2's untouched row keeps the old one.
  // Rewriting the file also drops the junk line.
  EXPECT_GT(rows[0].ts, "2026");
  EXPECT_EQ(rows[1].ts, "2000-01-01T00:00:00Z");
  EXPECT_EQ(read_file(log).find("junk"), std::string::npos);
}

TEST_F(SessionLogStore, RefusalsCreateNothing) {
  // An invalid trigger or id is refused before any path is touched, so not even vmr_home gets
  // created.
  EXPECT_EQ(append_session_entry("pem", "s", "gibberish").error(),
            TrackedError::invalid_trigger("gibberish"));
  EXPECT_EQ(append_session_entry("../etc", "s", "boot").error(),
            TrackedError::invalid_id("../etc"));
  EXPECT_EQ(seal_and_rotate("../etc", 1).error(), TrackedError::invalid_id("../etc"));
  EXPECT_FALSE(fs::exists(scratch.vmr_home()));
}

TEST_F(SessionLogStore, UnreadableLogIsAnErrorAndStaysPut) {
  ASSERT_TRUE(ensure_agent_worktree("pem"));
  const fs::path log = agent("pem") / "sessions.log";
  // A folder sits at the log's path, so reading it fails. Both append and seal report Io and leave
  // the folder where it is.
  fs::create_directories(log / "inside");  // exists, but reads fail
  auto appended = append_session_entry("pem", "s", "boot");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind, TrackedError::Kind::Io);
  EXPECT_EQ(seal_and_rotate("pem", 1).error().kind, TrackedError::Kind::Io);
  EXPECT_TRUE(fs::exists(log / "inside"));
}

TEST_F(SessionLogStore, SealCommitsTheRowsAndEmptiesTheLog) {
  for (const char* s : {"s1", "s2", "s3"}) ASSERT_TRUE(append_session_entry("pem", s, "pulse"));
  const std::string rows = read_file(agent("pem") / "sessions.log");
  // Sealing generation 2 commits the log with a subject naming the agent and generation, followed
  // by the agent trailers.
  auto sealed = seal_and_rotate("pem", 2);
  ASSERT_TRUE(sealed) << sealed.error().debug();
  EXPECT_EQ(git(agent("pem"), {"log", "-1", "--format=%B"}),
            "sessions: pem seal gen 2\n\n" + agent_trailers());
  EXPECT_EQ(git(agent("pem"), {"show", "HEAD:sessions.log"}) + "\n", rows);
  EXPECT_EQ(read_file(agent("pem") / "sessions.log"), "");

  // Nothing to seal: an empty, a blank or a missing log adds no commit.
  ASSERT_TRUE(seal_and_rotate("pem", 3));
  write_file(agent("pem") / "sessions.log", "  \n\n \t\n");
  ASSERT_TRUE(seal_and_rotate("pem", 4));
  ASSERT_TRUE(seal_and_rotate("fresh", 1));
  EXPECT_FALSE(fs::exists(agent("fresh") / "sessions.log"));
  EXPECT_EQ(git(agent("pem"), {"rev-list", "--count", "HEAD"}), "2");
  EXPECT_EQ(git(agent("fresh"), {"rev-list", "--count", "HEAD"}), "1");
}

}  // namespace
}  // namespace tamsel::test
