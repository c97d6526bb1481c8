/*
 * Tests the pieces of one echo run. build_haiku_command builds the claude invocation run in the
 * psyche folder. keep_line decides which transcript lines are new conversation after a cursor.
 * extract_excerpt writes the newest kept lines that fit a byte cap and returns stats, which
 * classify_excerpt maps to an ExcerptSource. The user, assistant and text_item helpers each build
 * one transcript JSON line.
 */
#include "common/context/echo_run.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Cursor in Unix seconds; the timestamp cases compare against it below the second.
constexpr std::int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

// content is spliced in as raw JSON, so a case can pass a string, object, array, null or number.
std::string user(const std::string& at, const std::string& content) {
  return R"({"type":"user","timestamp":")" + at + R"(","message":{"content":)" + content + "}}";
}
// items are spliced into a content array, separated by the caller.
std::string assistant(const std::string& at, const std::string& items) {
  return R"({"type":"assistant","timestamp":")" + at + R"(","message":{"content":[)" + items +
         "]}}";
}
std::string text_item(const std::string& text) {
  return R"({"type":"text","text":")" + text + R"("})";
}

// The first argument becomes the working directory and is added with --add-dir together with the
// transcript's parent folder, so the model can read the excerpt.
TEST(HaikuCommand, IsAFreshPrintModeRunInThePsycheFolder) {
  const HaikuCommand command =
      build_haiku_command("/tmp/psyche-test", "/tmp/psyche-test", "/tmp/jsonl-parent");
  EXPECT_EQ(command.program, "claude");
  const std::vector<std::string> args = {"-p",
                                         "--model",
                                         "haiku",
                                         "--effort",
                                         "low",
                                         "--output-format",
                                         "json",
                                         "--disable-slash-commands",
                                         "--allowed-tools",
                                         "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                                         "--add-dir",
                                         "/tmp/psyche-test",
                                         "--add-dir",
                                         "/tmp/jsonl-parent"};
  EXPECT_EQ(command.args, args);
  // Index 9 is the allowed-tools string; its length changes if a tool is added or dropped.
  EXPECT_EQ(command.args[9].size(), 64u);
  EXPECT_EQ(command.options.cwd, fs::path("/tmp/psyche-test"));
  // The run gets TAMSEL_ECHO_COMMUNE=1 and loses TAMSEL_SESSION_ID, and no stdin input is sent.
  EXPECT_EQ(command.options.set_env, (std::vector<EnvPair>{{"TAMSEL_ECHO_COMMUNE", "1"}}));
  EXPECT_EQ(command.options.unset_env, std::vector<std::string>{"TAMSEL_SESSION_ID"});
  EXPECT_FALSE(command.options.input);
}

TEST(KeepLine, KeepsNewConversationOnly) {
  const std::string later = "2024-04-20T08:00:01Z";
  const std::string at_cursor = "2024-04-20T08:00:00Z";
  struct Case {
    std::string line;
    bool kept;
  };
  // Kept lines need a string timestamp strictly after the cursor, compared below the second and
  // across offsets. 09:00:00.999+01:00 is 999 ms past the cursor and is kept; 08:00:00.000Z equals
  // it and is dropped. A space for T, lowercase z and surrounding whitespace are accepted. User
  // content may be a string, an object or an empty array, but not null, a number or this array of
  // typed items. Assistant text and thinking items are kept, while tool_use and flat string
  // content are not. System lines, lines missing message content or a timestamp, and numeric or
  // unparsable timestamps are all dropped.
  const Case cases[] = {
      {user(later, R"("hello world")"), true},
      {"  " + user(later, R"("padded")") + " \t", true},
      {user(at_cursor, R"("hello")"), false},
      // Within the cursor second but past its start: not there when the cursor was set.
      {user("2024-04-20T09:00:00.999+01:00", R"("same second as the cursor")"), true},
      {user("2024-04-20T08:00:00.000Z", R"("the cursor itself")"), false},
      {user("2024-04-20T07:59:59.999Z", R"("before the cursor")"), false},
      {user("2024-04-20 08:00:01.5z", R"("blank and fraction")"), true},
      {R"({"type":"system","timestamp":")" + later + R"(","message":{"content":"x"}})", false},
      {user(later, R"({"role":"user"})"), true},
      {user(later, "[]"), true},
      {user(later, R"([{"type":"text"},{"type":"tool_result"}])"), false},
      {user(later, "null"), false},
      {user(later, "7"), false},
      {R"({"type":"user","timestamp":")" + later + R"(","message":{}})", false},
      {R"({"type":"user","message":{"content":"no time"}})", false},
      {R"({"type":"user","timestamp":1713600001,"message":{"content":"x"}})", false},
      {user("yesterday", R"("x")"), false},
      {assistant(later, text_item("hi")), true},
      {assistant(later, R"({"type":"thinking","thinking":"hmm"})"), true},
      {assistant(later, R"({"type":"tool_use","name":"Bash"})"), false},
      {R"({"type":"assistant","timestamp":")" + later + R"(","message":{"content":"flat"}})",
       false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_line(c.line, kCursor), c.kept) << c.line;
}

// Source transcript and excerpt destination, both in the scratch root.
class Excerpt : public test::HomeTest {
 protected:
  fs::path src_ = scratch.root() / "session.jsonl";
  fs::path dst_ = scratch.root() / "excerpt.jsonl";
};

TEST_F(Excerpt, KeepsTheNewestLinesThatFitTheCap) {
  const std::string first = assistant("2024-04-20T08:00:01+00:00", text_item("first"));
  const std::string middle = assistant("2024-04-20T08:00:02+00:00", text_item("middle"));
  const std::string last = assistant("2024-04-20T08:00:03+00:00", text_item("last"));
  const std::string tool = assistant("2024-04-20T08:00:04+00:00", R"({"type":"tool_use"})");
  // The source has a CRLF ending, a line of invalid bytes, and a last tool_use line with no line
  // feed. The CR is dropped and every written line ends in "\n".
  write_file(src_, first + "\n" + middle + "\r\n\xff\xfe\n" + last + "\n" + tool);

  const auto all = extract_excerpt(src_, dst_, kCursor, 65536);
  ASSERT_TRUE(all);
  const std::string want = first + "\n" + middle + "\n" + last + "\n";
  EXPECT_EQ(read_file(dst_), want);
  // The byte count equals the written text's length, and three lines are kept.
  EXPECT_EQ(*all, (ExcerptStats{want.size(), 3, 1}));
  EXPECT_EQ(classify_excerpt(all), ExcerptSource::Extracted);

  // One assistant line fits in 150 bytes but two do not, so only the newest kept line is written.
  const auto capped = extract_excerpt(src_, dst_, kCursor, 150);
  ASSERT_TRUE(capped);
  EXPECT_EQ(read_file(dst_), last + "\n");
  EXPECT_EQ(capped->lines_written, 1u);

  // Even the newest line is too long: the excerpt is there, empty.
  const auto none = extract_excerpt(src_, dst_, kCursor, 10);
  ASSERT_TRUE(none);
  // Nothing fits, yet the call succeeds and still creates an empty destination.
  EXPECT_EQ(*none, (ExcerptStats{0, 0, 1}));
  EXPECT_TRUE(fs::exists(dst_));
  EXPECT_EQ(read_file(dst_), "");
}

// Lines 1-based of a transcript fixture, each with its line feed.
std::string fixture_lines(const std::string& name, std::initializer_list<int> numbers) {
  // Only lines followed by a line feed are collected; lines.at throws for a number past them.
  const std::string text = read_file(fs::path(TAMSEL_FIXTURES) / "transcripts" / name);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  std::string out;
  for (int n : numbers) out += lines.at(static_cast<std::size_t>(n - 1)) + "\n";
  return out;
}

TEST_F(Excerpt, KeepsTheConversationAsItStandsInTheClientsTranscripts) {
  struct Case {
    const char* fixture;
    std::initializer_list<int> kept;
  };
  // rewound-session: before the cursor (2, 3), a meta caveat (4), a turn half
  // a second after the cursor (5), a branch the user rewound (7, 8), a
  // subagent's inline turns (9, 10), tool use and result (12, 13), a system
  // line (15). compacted-session: a rewound branch (3, 4) before the compact
  // boundary (7), whose summary (8) and the turns after it follow a meta line (9).
  const Case cases[] = {
      {"rewound-session.jsonl", {5, 6, 11, 14}},
      {"compacted-session.jsonl", {1, 2, 5, 6, 8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto stats =
        extract_excerpt(fs::path(TAMSEL_FIXTURES) / "transcripts" / c.fixture, dst_, kCursor, 65536);
    ASSERT_TRUE(stats);
    EXPECT_EQ(read_file(dst_), fixture_lines(c.fixture, c.kept));
    EXPECT_EQ(stats->lines_written, c.kept.size());
  }
}

// A missing source classifies as Missing and leaves no destination. A destination whose parent
// folder does not exist fails. Using a folder as the source classifies as IoError, not Missing.
TEST_F(Excerpt, TellsAMissingTranscriptFromOtherFailures) {
  const auto missing = extract_excerpt(scratch.root() / "gone" / "x.jsonl", dst_, kCursor, 100);
  EXPECT_EQ(classify_excerpt(missing), ExcerptSource::Missing);
  EXPECT_FALSE(fs::exists(dst_));

  write_file(src_, user("2024-04-20T08:00:01Z", R"("x")") + "\n");
  const auto unwritable = extract_excerpt(src_, scratch.root() / "no" / "dst", kCursor, 100);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(classify_excerpt(extract_excerpt(scratch.root(), dst_, kCursor, 100)),
            ExcerptSource::IoError);
  EXPECT_EQ(to_string(ExcerptSource::Missing), "missing");
}

}  // namespace
}  // namespace tamsel
