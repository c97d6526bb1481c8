/*
 * Checks how the shell env file's TAMSEL and LIVE export lines are built, read back and repointed,
 * and which values are refused so that each line stays one double-quoted assignment.
 */
#include "common/claude/env_file.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(EnvFile, ExportLinesCarryOnlyValuesThatStayOneAssignment) {
  EXPECT_EQ(export_line("TAMSEL", "/opt/vmr/1.2.3/tamsel"), "export TAMSEL=\"/opt/vmr/1.2.3/tamsel\"\n");
  // LIVE is the same path followed by " live".
  EXPECT_EQ(tamsel_live_lines("/old/path/tamsel.exe"),
            "export TAMSEL=\"/old/path/tamsel.exe\"\nexport LIVE=\"/old/path/tamsel.exe live\"\n");
  // A quote, backslash, dollar, backtick, CR or LF in the value makes both builders return nullopt
  // instead of a line.
  for (const char* bad : {"a\"b", "a\\b", "$(rm)", "a`b`", "a\rb", "a\nexport X=1"}) {
    EXPECT_EQ(export_line("TAMSEL", bad), std::nullopt) << bad;
    EXPECT_EQ(tamsel_live_lines(bad), std::nullopt) << bad;
  }
}

TEST(EnvFile, TheLastClosedTamselLineCounts) {
  EXPECT_EQ(parse_tamsel_from_env_file("export TAMSEL=\"/old/path/tamsel.exe\"\n"
                                       "export LIVE=\"/old/path/tamsel.exe live\"\n"
                                       "export TAMSEL=\"/new/path/tamsel.exe\"\n"),
            "/new/path/tamsel.exe");
  // A CRLF ending is accepted. The second line lacks its closing quote, so it is ignored and the
  // earlier value stands.
  EXPECT_EQ(parse_tamsel_from_env_file("export TAMSEL=\"/a\"\r\nexport TAMSEL=\"/b\r\n"), "/a");
  // A longer name that starts with TAMSEL does not match, and an unquoted value is not read.
  EXPECT_EQ(parse_tamsel_from_env_file("export TAMSEL_SESSION_ID=\"abc\"\n"), std::nullopt);
  EXPECT_EQ(parse_tamsel_from_env_file("export TAMSEL=/bare\n"), std::nullopt);
  EXPECT_EQ(parse_tamsel_from_env_file(""), std::nullopt);
}

TEST(EnvFile, RepointingRewritesOnlyTheTwoLinesAndEndsEachWithALineFeed) {
  // Only the TAMSEL and LIVE lines change. Every CRLF becomes LF, and the final line, which had no
  // ending, gains one.
  EXPECT_EQ(repoint_env_file("export TAMSEL=\"/c/1.0.0/t\"\r\nexport LIVE=\"/c/1.0.0/t live\"\r\n"
                             "export TAMSEL_SESSION_ID=\"s-1\"\r\nexport OTHER=1",
                             "/c/2.0.0/t"),
            "export TAMSEL=\"/c/2.0.0/t\"\nexport LIVE=\"/c/2.0.0/t live\"\n"
            "export TAMSEL_SESSION_ID=\"s-1\"\nexport OTHER=1\n");
  // A new path that cannot be exported leaves no rewritten file at all.
  EXPECT_EQ(repoint_env_file("export TAMSEL=\"/x\"\n", "/bad\"path"), std::nullopt);
}

}  // namespace
}  // namespace tamsel
