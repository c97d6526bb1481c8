/*
 * Tests for the tracked agent record: its JSON object text, the positional array form it also
 * reads, and the error messages for malformed input. A full record must come back byte for byte
 * from serialize, and an empty record writes every text field and both histories but leaves out
 * the absent project. deserialize accepts keys in any order, unknown keys and surrounding
 * whitespace, at the top level and inside history entries. Errors are matched by substring, so
 * each case pins only the part of the message that names the fault.
 */
#include "common/perch/tracked_info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamsel {
namespace {

// Keys are in the order serialize writes them and history entries are in object form, so the round
// trip below can compare the whole text.
constexpr std::string_view kFull =
    R"({"agent_id":"pemrose","last_started":"2026-05-21T08:00:00Z","last_machine_name":"TESTBOX",)"
    R"("last_project_name":"tamsel","machine_history":[{"name":"TESTBOX",)"
    R"("first_seen":"2026-05-20T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}],)"
    R"("project_history":[{"name":"tamsel","branch":"main","first_seen":"2026-05-20T08:00:00Z",)"
    R"("last_seen":"2026-05-21T08:00:00Z"}]})";

TEST(TrackedAgentInfo, FullRecordRoundTripsByteForByte) {
  auto info = TrackedAgentInfo::deserialize(kFull);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->last_project_name, "tamsel");
  ASSERT_EQ(info->machine_history.size(), 1u);
  EXPECT_EQ(info->machine_history[0].name, "TESTBOX");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].branch, "main");
  // Byte-for-byte equality checks key order, the absence of whitespace and the history entry
  // layout all at once.
  EXPECT_EQ(info->serialize(), kFull);
}

TEST(TrackedAgentInfo, AbsentProjectAndEmptyHistoriesAreWrittenAsSuch) {
  // A default record has empty texts and histories and no project, so last_project_name is omitted
  // rather than written as null.
  const std::string written = TrackedAgentInfo{}.serialize();
  EXPECT_EQ(written,
            R"({"agent_id":"","last_started":"","last_machine_name":"","machine_history":[],)"
            R"("project_history":[]})");
  // Reading the written text back gives a record equal to the default one.
  EXPECT_EQ(TrackedAgentInfo::deserialize(written), TrackedAgentInfo{});

  // Only the three texts, the project as null, keys the record lacks at
  // any level, and blanks around the value: all read.
  auto info = TrackedAgentInfo::deserialize(R"(
    {"last_machine_name":"m","extra":{"a":[1]},"last_project_name":null,
     "project_history":[{"first_seen":"f","name":"p","zz":0,"branch":"","last_seen":"l"}],
     "last_started":"s","agent_id":"a"}	)");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->last_project_name, std::nullopt);
  EXPECT_TRUE(info->machine_history.empty());
  // Entries inside a history also skip unknown keys such as zz and accept any key order, and an
  // empty branch stays an empty text rather than becoming absent.
  EXPECT_EQ(info->project_history.at(0), (ProjectHistoryEntry{"p", "", "f", "l"}));
}

TEST(TrackedAgentInfo, ReadsThePositionalShape) {
  // Positional order is agent_id, last_started, last_machine_name, last_project_name, machine
  // history, project history; this four-element array still reads, with both histories left empty.
  auto bare = TrackedAgentInfo::deserialize(R"(["a","s","m",null])");
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_EQ(*bare, (TrackedAgentInfo{"a", "s", "m", std::nullopt, {}, {}}));

  // Inside the positional form, each history entry may be an array in field order or an object,
  // and both kinds can be mixed in one list.
  auto nested = TrackedAgentInfo::deserialize(
      R"(["a","s","m","p",[["m","f","l"]],[["p","main","f","l"],{"name":"q","branch":"",)"
      R"("first_seen":"f","last_seen":"l"}]])");
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(nested->machine_history.at(0), (MachineHistoryEntry{"m", "f", "l"}));
  EXPECT_EQ(nested->project_history.at(0), (ProjectHistoryEntry{"p", "main", "f", "l"}));
  EXPECT_EQ(nested->project_history.at(1).name, "q");
  // serialize writes the object form, and that text reads back to the same record.
  EXPECT_EQ(*TrackedAgentInfo::deserialize(nested->serialize()), *nested);

  // from_json takes the positional form of a single entry directly, without a surrounding record.
  auto entry = ProjectHistoryEntry::from_json(json::Json::array({"p", "b", "f", "l"}));
  EXPECT_EQ(entry, (ProjectHistoryEntry{"p", "b", "f", "l"}));
}

TEST(TrackedAgentInfo, RefusesEveryMalformedShape) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // The three texts are required, while the project and the histories may be absent; a history
  // given as null is refused, and a positional record with three or seven elements fails on its
  // length.
  const Case cases[] = {
      {R"({"last_started":"s","last_machine_name":"m"})", "missing field `agent_id`"},
      {R"({"agent_id":"a","last_machine_name":"m"})", "missing field `last_started`"},
      {R"({"agent_id":"a","last_started":"s"})", "missing field `last_machine_name`"},
      {R"({"agent_id":"a","agent_id":"a","last_started":"s","last_machine_name":"m"})",
       "duplicate key"},
      {R"({"agent_id":"a","last_started":"s","last_machine_name":"m","project_history":)"
       R"([{"name":"p","first_seen":"f","last_seen":"l"}]})",
       "missing field `branch`"},
      {R"({"agent_id":"a","last_started":"s","last_machine_name":"m","project_history":)"
       R"([{"name":"p","branch":null,"first_seen":"f","last_seen":"l"}]})",
       "invalid type: null"},
      {R"({"agent_id":"a","last_started":"s","last_machine_name":"m","project_history":["p"]})",
       "expected struct ProjectHistoryEntry"},
      {R"({"agent_id":"a","last_started":"s","last_machine_name":"m","machine_history":null})",
       "invalid type: null"},
      {R"({"agent_id":"a","last_started":"s","last_machine_name":1})", "integer `1`"},
      {R"(["a","s","m"])", "invalid length 3, expected struct TrackedAgentInfo with 6 elements"},
      {R"(["a","s","m",null,[],[],7])", "invalid length 7"},
      {R"(["a","s","m",null,[["m","f"]]])",
       "invalid length 2, expected struct MachineHistoryEntry with 3 elements"},
      {R"(["a","s","m",null,[],[["p","b","f"]]])",
       "expected struct ProjectHistoryEntry with 4 elements"},
      {R"("pemrose")", "expected struct TrackedAgentInfo"},
      {R"(["a","s","m",null] x)", "expected end of input"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = TrackedAgentInfo::deserialize(c.text);
    // ASSERT stops at the first accepted text, since r.error() must not be read when r holds a
    // value.
    ASSERT_FALSE(r.has_value()) << c.text;
    // An empty fragment is found in any message, so the empty-input case only checks that reading
    // fails.
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.text << "\n"
                                                                         << r.error().message;
  }
}

}  // namespace
}  // namespace tamsel
