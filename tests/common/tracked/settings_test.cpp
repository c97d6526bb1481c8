/*
 * Checks the sync settings: how SyncState reads and writes as JSON text, how SyncSettings encodes
 * and decodes, and the settings file on disk. read_sync_settings, write_sync_settings and
 * update_sync_settings work on settings.json under vmr_home, where the settings live in a "sync"
 * member beside other members that must be preserved. slurp and put read and write files byte for
 * byte so whole-file comparisons are exact. kDefaultCompact is the compact encoding of default
 * settings, listing all ten keys in their fixed order.
 */
#include "common/tracked/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/forked.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent folders are created first, because a fresh home has no vmr_home yet.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr std::string_view kDefaultCompact =
    R"({"state":"unset","remote_url":null,"last_prompted_ts":null,"remind_after_ts":null,)"
    R"("acked_ts":null,"consecutive_failures":0,"recovered_aborts":0,"last_failure_ts":null,)"
    R"("last_failure_reason":null,"next_retry_after_ts":null})";

TEST(SyncState, TextsAndBothAcceptedForms) {
  EXPECT_EQ(sync_state_to_json_text(SyncState::Enabled), "\"enabled\"");
  EXPECT_EQ(sync_state_to_json_text(SyncState::RemindLater), "\"remind-later\"");
  EXPECT_EQ(sync_state_from_json_text("\"remind-later\""), SyncState::RemindLater);
  // Whitespace around the string is accepted. The state can also be given as an object with
  // exactly one key whose value is null.
  EXPECT_EQ(sync_state_from_json_text(" \"unset\" "), SyncState::Unset);
  EXPECT_EQ(sync_state_from_json_text("\"failing\""), SyncState::Failing);
  EXPECT_EQ(sync_state_from_json_text(R"({"declined":null})"), SyncState::Declined);
  // The rejected forms are a wrong-case name, null, a number, an empty object, a key with a
  // non-null value, two keys, and trailing text.
  for (const char* bad : {"\"Enabled\"", "null", "3", "{}", R"({"enabled":1})",
                          R"({"enabled":null,"failing":null})", "\"enabled\" x"}) {
    EXPECT_FALSE(sync_state_from_json_text(bad).has_value()) << bad;
  }
}

TEST(SyncSettings, EncodesAllTenKeysAndDecodesBothShapes) {
  EXPECT_EQ(SyncSettings{}.serialize(), kDefaultCompact);
  EXPECT_EQ(SyncSettings::deserialize(kDefaultCompact), SyncSettings{});

  SyncSettings failing;
  failing.state = SyncState::Failing;
  failing.consecutive_failures = 2;
  failing.last_failure_reason = "remote-404";
  // An empty string must survive the round trip as a value distinct from null.
  failing.remote_url = "";  // present though empty
  EXPECT_EQ(SyncSettings::deserialize(failing.serialize()), failing);

  // Unknown keys are ignored, missing keys take their defaults, and the object form of state is
  // accepted here too.
  auto partial = SyncSettings::deserialize(
      R"({"recovered_aborts":4,"junk":[1,{"a":2}],"state":{"enabled":null}})");
  ASSERT_TRUE(partial.has_value()) << partial.error().message;
  EXPECT_EQ(partial->state, SyncState::Enabled);
  EXPECT_EQ(partial->recovered_aborts, 4u);
  EXPECT_EQ(partial->remote_url, std::nullopt);

  // An array is read by position in key order: state, remote_url, three timestamps, then
  // consecutive_failures. An array shorter than ten leaves the remaining fields at their defaults.
  auto positional = SyncSettings::deserialize(R"(["enabled","git@h:r.git",null,null,null,7])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  EXPECT_EQ(positional->remote_url, "git@h:r.git");
  EXPECT_EQ(positional->consecutive_failures, 7u);
  EXPECT_EQ(positional->recovered_aborts, 0u);
}

TEST(SyncSettings, RefusesAWrongValueAsAWhole) {
  // One bad member fails the whole decode. The cases are a wrong-case state, a negative,
  // fractional or null counter, and 4294967296, which overflows a 32-bit count. Also refused are a
  // non-string url, a duplicate key, an eleven-entry array (one more than there are keys) and a
  // bare string.
  for (const char* bad : {
           R"({"state":"Enabled"})",
           R"({"consecutive_failures":-1})",
           R"({"consecutive_failures":1.5})",
           R"({"consecutive_failures":null})",
           R"({"recovered_aborts":4294967296})",
           R"({"remote_url":5})",
           R"({"state":"enabled","state":"enabled"})",
           R"(["unset",null,null,null,null,0,0,null,null,null,null])",
           R"("enabled")",
       }) {
    EXPECT_FALSE(SyncSettings::deserialize(bad).has_value()) << bad;
  }
}

class SettingsFile : public test::HomeTest {
 protected:
  fs::path file() const { return scratch.vmr_home() / "settings.json"; }
};

TEST_F(SettingsFile, FreshHomeReadsDefaultAndAWriteCreatesThePrettyFile0600) {
  EXPECT_EQ(sync_settings_path(), file());
  // A missing file reads as the defaults.
  EXPECT_EQ(read_sync_settings(), SyncSettings{});

  SyncSettings s;
  s.state = SyncState::Enabled;
  s.remote_url = "https://example.test/ctx.git";
  s.consecutive_failures = 3;
  ASSERT_TRUE(write_sync_settings(s).has_value());
  EXPECT_EQ(read_sync_settings(), s);
  // The file is written pretty, with two-space indents and no trailing newline, and the settings
  // are wrapped in "sync".
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"sync\": {\n"
            "    \"state\": \"enabled\",\n"
            "    \"remote_url\": \"https://example.test/ctx.git\",\n"
            "    \"last_prompted_ts\": null,\n"
            "    \"remind_after_ts\": null,\n"
            "    \"acked_ts\": null,\n"
            "    \"consecutive_failures\": 3,\n"
            "    \"recovered_aborts\": 0,\n"
            "    \"last_failure_ts\": null,\n"
            "    \"last_failure_reason\": null,\n"
            "    \"next_retry_after_ts\": null\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the permission bits are compared, and they must be owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, OtherMembersKeepTheirPlaceAndValues) {
  // The other members keep both their place and their values. The "x" inside sync is not kept,
  // since the expected sync member is exactly s.to_json().
  put(file(),
      R"({"other_tool":{"foo":"bar"},"sync":{"state":"declined","x":1},"z":[1.5,"\u00e9"]})");
  EXPECT_EQ(read_sync_settings().state, SyncState::Declined);
  SyncSettings s;
  s.state = SyncState::Enabled;
  ASSERT_TRUE(write_sync_settings(s).has_value());
  json::Json expected = json::Json::object();
  expected["other_tool"] = {{"foo", "bar"}};
  expected["sync"] = s.to_json();
  expected["z"] = json::Json::array({1.5, "\xC3\xA9"});
  EXPECT_EQ(slurp(file()), json::dump_pretty(expected));

  // Without a "sync" member, it is appended after the others.
  put(file(), R"({"other_tool":{}})");
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  ASSERT_TRUE(write_sync_settings(s).has_value());
  json::Json appended = json::Json::object();
  appended["other_tool"] = json::Json::object();
  appended["sync"] = s.to_json();
  EXPECT_EQ(slurp(file()), json::dump_pretty(appended));
  EXPECT_EQ(read_sync_settings().state, SyncState::Enabled);
}

TEST_F(SettingsFile, AFileThatDoesNotParseIsNeverOverwritten) {
  SyncSettings s;
  s.state = SyncState::Enabled;
  // Each text here is unusable: invalid JSON, a leading byte-order mark, a duplicate key, a file
  // cut short, a top level that is not an object, and invalid UTF-8. Each reads as the defaults,
  // makes both write and update fail, and is left byte-identical.
  for (std::string_view text : {
           std::string_view("{ this is not valid json ]]]"),
           std::string_view("\xEF\xBB\xBF{\"keep\":1}"),
           std::string_view(R"({"a":1,"a":2})"),
           std::string_view(R"({"sync": {"state": "enab)"),  // cut short mid-write
           std::string_view("[1,2]"),
           std::string_view("{\"bad\":\"\xFF\"}"),
       }) {
    put(file(), text);
    EXPECT_EQ(read_sync_settings(), SyncSettings{}) << text;
    EXPECT_FALSE(write_sync_settings(s).has_value()) << text;
    EXPECT_FALSE(update_sync_settings([](SyncSettings& x) { x.recovered_aborts = 9; })) << text;
    EXPECT_EQ(slurp(file()), text);
  }
  // An empty file holds nothing to lose.
  put(file(), "");
  EXPECT_TRUE(write_sync_settings(s).has_value());
  EXPECT_EQ(read_sync_settings(), s);
}

TEST_F(SettingsFile, UndecodableSyncIsReplacedInPlace) {
  // A sync member that does not decode reads as the defaults, and writing replaces it at its
  // original place between "a" and "b".
  put(file(), R"({"a":1,"sync":{"state":"Enabled"},"b":2})");
  EXPECT_EQ(read_sync_settings(), SyncSettings{});
  ASSERT_TRUE(write_sync_settings(SyncSettings{}).has_value());
  auto doc = json::parse(slurp(file()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::dump_compact(*doc),
            std::string(R"({"a":1,"sync":)") + std::string(kDefaultCompact) + R"(,"b":2})");
}

TEST_F(SettingsFile, ConcurrentUpdatesFromSeveralProcessesLoseNothing) {
  // Four child processes each increment the counter 25 times. The final count of 100 only holds if
  // every read-modify-write runs alone, and the unrelated "other" member must survive all of them.
  constexpr int kProcesses = 4;
  constexpr int kRounds = 25;
  put(file(), R"({"other":true})");
  ASSERT_TRUE(test::run_in_children(kProcesses, [](int) {
    for (int i = 0; i < kRounds; ++i) {
      if (!update_sync_settings([](SyncSettings& s) { ++s.consecutive_failures; })) return false;
    }
    return true;
  }));
  EXPECT_EQ(read_sync_settings().consecutive_failures,
            static_cast<std::uint32_t>(kProcesses * kRounds));
  EXPECT_NE(slurp(file()).find("\"other\": true"), std::string::npos);
}

}  // namespace
}  // namespace tamsel
