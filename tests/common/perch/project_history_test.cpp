/*
 * Tests how project names are kept as a history list inside a perch record. It covers the
 * JSON-level helpers that add or bump one entry and turn old bare-string entries into objects, and
 * the record-level calls that read info.json, change its list and write it back. It also covers
 * the checks that ask whether a record lists any of some names. Failures are expected to leave the
 * record's text untouched.
 */
#include "common/perch/project_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/perch/types.hpp"
#include "support/scratch_home.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Two fixed timestamps one hour apart, so a bump is visible in last_seen.
constexpr const char* kT0 = "2026-05-20T00:00:00Z";
constexpr const char* kT1 = "2026-05-20T01:00:00Z";

// A new entry gets its keys in the order name, branch, first_seen, last_seen. At this level the
// branch key is left out when no branch is given.
TEST(HistoryEntry, AppendsWithOrWithoutBranch) {
  ordered_json list = ordered_json::array();
  EXPECT_TRUE(append_history_entry(list, "foo", "main", kT0));
  EXPECT_TRUE(append_history_entry(list, "box", std::nullopt, kT0));
  EXPECT_EQ(
      list.dump(),
      R"([{"name":"foo","branch":"main","first_seen":"2026-05-20T00:00:00Z",)"
      R"("last_seen":"2026-05-20T00:00:00Z"},)"
      R"({"name":"box","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])");
}

// The leading 7 is skipped because it is not an object. Only the first "foo" object gets the new
// branch and last_seen; its first_seen and the extra "x" stay, and the later "foo" is untouched.
TEST(HistoryEntry, BumpsTheFirstMatchOnly) {
  ordered_json list = ordered_json::parse(
      R"([7,{"name":"foo","branch":"main","first_seen":"a","last_seen":"a","x":1},)"
      R"({"name":"box","first_seen":"a","last_seen":"a"},)"
      R"({"name":"foo","branch":"old","first_seen":"b","last_seen":"b"}])");
  append_history_entry(list, "foo", "dev", kT1);
  append_history_entry(list, "box", std::nullopt, kT1);
  EXPECT_EQ(
      list.dump(),
      R"([7,{"name":"foo","branch":"dev","first_seen":"a","last_seen":"2026-05-20T01:00:00Z","x":1},)"
      R"({"name":"box","first_seen":"a","last_seen":"2026-05-20T01:00:00Z"},)"
      R"({"name":"foo","branch":"old","first_seen":"b","last_seen":"b"}])");
  // A match without the keys gets last_seen, then branch, at its end.
  ordered_json bare = ordered_json::parse(R"([{"name":"n"}])");
  append_history_entry(bare, "n", "b", kT1);
  EXPECT_EQ(bare.dump(), R"([{"name":"n","last_seen":"2026-05-20T01:00:00Z","branch":"b"}])");
}

// Each string becomes an object with an empty branch and the fallback time for both timestamps. A
// string whose name already has an object, or that repeats an earlier string, is dropped. The
// number 1 stays where it is.
TEST(HistoryEntry, NormalizesLegacyStrings) {
  ordered_json list = ordered_json::parse(
      R"(["foo",{"name":"bar","branch":"main","first_seen":"a","last_seen":"a"},"bar","foo",1,"baz"])");
  normalize_legacy_strings_to_objects(list, "fallback-ts");
  const std::string once = list.dump();
  EXPECT_EQ(once,
            R"([{"name":"foo","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"},)"
            R"({"name":"bar","branch":"main","first_seen":"a","last_seen":"a"},1,)"
            R"({"name":"baz","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"}])");
  // A second run with another fallback changes nothing, since no strings are left.
  normalize_legacy_strings_to_objects(list, "different-fallback-ts");
  EXPECT_EQ(list.dump(), once);
  // A string before an object of its name goes too.
  ordered_json before = ordered_json::parse(R"(["foo",{"name":"foo","branch":"m"}])");
  normalize_legacy_strings_to_objects(before, kT0);
  EXPECT_EQ(before.dump(), R"([{"name":"foo","branch":"m"}])");
}

using PerchHistory = test::HomeTest;

// Path of the info.json of perch `id` under the scratch home.
fs::path perch(const test::ScratchHome& home, const std::string& id) {
  return home.vmr_home() / "tamselery" / id / "info.json";
}

TEST_F(PerchHistory, RecordsNamesInThePerchRecord) {
  const fs::path record = perch(scratch, "pem");
  test::write_file(record, R"({"tamsel_id":"pem","cwd":"/w"})");
  // The repeated "foo" is recorded once. The list is added after the record's existing keys, and
  // each entry carries an empty branch.
  ASSERT_TRUE(append_project_history_at("pem", {"foo", "bar", "foo"}, std::nullopt, kT0));
  const std::string text = test::read_file(record);
  // Entries without a branch carry an empty one, as the typed reader needs.
  const std::string t = std::string("\"") + kT0 + "\"";
  EXPECT_EQ(text, R"({"tamsel_id":"pem","cwd":"/w","project_history":[)"
                  R"({"name":"foo","branch":"","first_seen":)" +
                      t + R"(,"last_seen":)" + t + R"(},{"name":"bar","branch":"","first_seen":)" +
                      t + R"(,"last_seen":)" + t + "}]}");
  // A name already listed with the same time changes nothing, so the call returns false and the
  // file stays byte for byte. No temporary file is left beside the record.
  EXPECT_FALSE(append_project_history_at("pem", {"foo"}, std::nullopt, kT0));
  EXPECT_EQ(test::read_file(record), text);
  EXPECT_FALSE(fs::exists(record.string() + ".tmp"));

  // The typed perch reader takes the record afterwards.
  test::write_file(record, R"({"tamsel_id":"pem","started":"s","mode":"listen","pid":1,)"
                           R"("session_id":"x","state":"live"})");
  ASSERT_TRUE(append_project_history("pem", {"foo"}, std::nullopt));
  auto typed = InfoJson::deserialize(test::read_file(record));
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_EQ(typed->project_history.size(), 1u);
  EXPECT_EQ(typed->project_history[0].branch, "");

  // A given branch goes onto the entry; a legacy string becomes an object in place.
  test::write_file(record, R"({"project_history":["foo"],"z":1})");
  ASSERT_TRUE(append_project_history("pem", {"foo"}, "main"));
  const auto doc = ordered_json::parse(test::read_file(record));
  EXPECT_EQ(doc["project_history"].size(), 1u);
  EXPECT_EQ(doc["project_history"][0]["branch"], "main");
  EXPECT_EQ(doc.begin().key(), "project_history");
}

// With no record the call returns false and creates no folder. Invalid JSON, an array or a string
// at top level are refused, and so is an empty name list.
TEST_F(PerchHistory, FailuresLeaveTheRecordAlone) {
  const fs::path record = perch(scratch, "pem");
  EXPECT_FALSE(append_project_history("pem", {"foo"}, "main"));
  EXPECT_FALSE(fs::exists(record.parent_path()));
  for (const char* text : {"{not valid json", "[1]", "\"s\""}) {
    test::write_file(record, text);
    EXPECT_FALSE(append_project_history("pem", {"foo"}, "main")) << text;
    EXPECT_EQ(test::read_file(record), text);
  }
  test::write_file(record, "{}");
  EXPECT_FALSE(append_project_history("pem", {}, "main"));
  EXPECT_EQ(test::read_file(record), "{}");
}

// Names match bare strings and the "name" of objects exactly, with no case folding or trimming. An
// object with only a branch, and the number 7, never match.
TEST_F(PerchHistory, HistoryChecksMatchStringsAndEntryNames) {
  test::write_file(
      perch(scratch, "pem"),
      R"({"project_history":["A",{"name":"B","branch":"","first_seen":"","last_seen":""},)"
      R"(7,{"branch":"C"}]})");
  struct Case {
    std::vector<std::string> names;
    bool want;
  };
  for (const Case& c :
       {Case{{"A"}, true}, Case{{"B"}, true}, Case{{"X", "B"}, true}, Case{{"X", "Y"}, false},
        Case{{}, false}, Case{{"a"}, false}, Case{{" A"}, false}, Case{{"C"}, false}}) {
    // A list matches when any one of its names is present, so an empty list gives false.
    EXPECT_EQ(perch_has_any_repo_history("pem", c.names), c.want)
        << (c.names.empty() ? "" : c.names.back());
  }
  EXPECT_FALSE(perch_has_repo_history("nobody", "A"));
  test::write_file(perch(scratch, "list"), "[]");
  // A record whose top level is an array has no history.
  EXPECT_FALSE(perch_has_repo_history("list", "A"));
}

}  // namespace
}  // namespace tamsel
