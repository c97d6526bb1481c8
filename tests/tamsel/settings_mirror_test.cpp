/*
 * Tests how the TAMSEL and LIVE values are mirrored into settings.json. compute_settings_update
 * returns a new document only when one of the two env entries differs. sync_settings_json reads
 * those values from the file named by CLAUDE_ENV_FILE. It rewrites settings.json indented only on
 * a difference, and reports each skip on stderr without creating or touching the file.
 */
#include "tamsel/settings_mirror.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Turning the result into compact text lets each case compare key order as well as values; nullopt
// means nothing would change.
std::optional<std::string> update(const std::string& settings) {
  auto updated = compute_settings_update(json::parse(settings).value(), "NEW", "NEW live");
  if (!updated) return std::nullopt;
  return json::dump_compact(*updated);
}

TEST(SettingsUpdate, OnlyTheTwoEntriesChangeAndEverythingElseKeepsItsPlace) {
  struct Case {
    const char* settings;
    std::optional<std::string> expected;
  };
  // The cases show that a matching env gives nullopt and existing keys keep their place. A missing
  // env is appended last, while a non-object env is replaced where it stood. A missing or
  // non-string entry is filled in, and a non-object document gives nullopt.
  const Case cases[] = {
      {R"({"env":{"TAMSEL":"NEW","LIVE":"NEW live"}})", std::nullopt},
      {R"({"permissions":{"allow":["A","B"]},"env":{"TAMSEL":"OLD","LIVE":"OLD live"}})",
       R"({"permissions":{"allow":["A","B"]},"env":{"TAMSEL":"NEW","LIVE":"NEW live"}})"},
      {R"({"permissions":{}})", R"({"permissions":{},"env":{"TAMSEL":"NEW","LIVE":"NEW live"}})"},
      {R"({"env":"oops","z":1})", R"({"env":{"TAMSEL":"NEW","LIVE":"NEW live"},"z":1})"},
      {R"({"env":{"TAMSEL":"NEW"}})", R"({"env":{"TAMSEL":"NEW","LIVE":"NEW live"}})"},
      {R"({"env":{"A":"1","LIVE":"x","B":"2","TAMSEL":7}})",
       R"({"env":{"A":"1","LIVE":"NEW live","B":"2","TAMSEL":"NEW"}})"},
      {"[1,2,3]", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update(c.settings), c.expected) << c.settings;
}

class SettingsMirror : public test::HomeTest {
 protected:
  fs::path env = scratch.root() / "env";
  fs::path settings = scratch.claude_dir() / "settings.json";

  std::string mirror() {
    testing::internal::CaptureStderr();
    sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(SettingsMirror, WritesOnlyWhenTheValuesDiffer) {
  test::write_file(env, "export TAMSEL=\"/v/1/tamsel\"\nexport LIVE=\"/v/1/tamsel live\"\n");
  scratch.set_env("CLAUDE_ENV_FILE", env.string());
  test::write_file(settings, "{\"model\": \"x\"}");
  EXPECT_EQ(mirror(), "[tamsel] synced settings.json env: TAMSEL=/v/1/tamsel LIVE=/v/1/tamsel live\n");
  // The rewrite uses two-space indentation and keeps "model" ahead of the appended env object.
  EXPECT_EQ(test::read_file(settings),
            "{\n  \"model\": \"x\",\n  \"env\": {\n    \"TAMSEL\": \"/v/1/tamsel\",\n"
            "    \"LIVE\": \"/v/1/tamsel live\"\n  }\n}");
  // A second sync with unchanged values neither writes nor prints anything.
  EXPECT_EQ(mirror(), "");
}

TEST_F(SettingsMirror, NeverCreatesOrOverwritesWhatItCannotRead) {
  // An env file that is unset, or that lacks a TAMSEL line, is skipped silently. A missing
  // settings.json is reported but never created.
  EXPECT_EQ(mirror(), "");  // no CLAUDE_ENV_FILE
  test::write_file(env, "export TAMSEL_SESSION_ID=\"abc\"\n");
  scratch.set_env("CLAUDE_ENV_FILE", env.string());
  EXPECT_EQ(mirror(), "");  // no TAMSEL line
  test::write_file(env, "export TAMSEL=\"/t\"\n");
  EXPECT_EQ(mirror(), "[tamsel] settings.json sync: file missing, skipping\n");
  EXPECT_FALSE(fs::exists(settings));
  // Duplicate "env" keys count as malformed, just like broken or non-object text, and each such
  // file is left byte for byte.
  for (const char* bad : {"{not json", "[1, 2]", "{\"env\": {}, \"env\": {}}"}) {
    test::write_file(settings, bad);
    EXPECT_EQ(mirror(), "[tamsel] settings.json sync: malformed JSON, skipping\n") << bad;
    EXPECT_EQ(test::read_file(settings), bad);
  }
}

}  // namespace
}  // namespace tamsel
