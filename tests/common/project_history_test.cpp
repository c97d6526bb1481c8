/*
 * Tests for the history list helpers, which work on ordered JSON arrays: appending an entry or
 * updating the first one with the same name, and turning bare name strings into entry objects.
 * ordered_json keeps keys in insertion order, so every check compares the whole dumped text and
 * pins where each key lands.
 */
#include "common/project_history.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

using nlohmann::ordered_json;

constexpr const char* kT0 = "2026-05-20T00:00:00Z";
constexpr const char* kT1 = "2026-05-20T01:00:00Z";

TEST(HistoryEntry, AppendsWithOrWithoutBranch) {
  ordered_json list = ordered_json::array();
  EXPECT_TRUE(append_history_entry(list, "foo", "main", kT0));
  // Without a branch, the entry gets no branch key at all rather than an empty one.
  EXPECT_TRUE(append_history_entry(list, "box", std::nullopt, kT0));
  EXPECT_EQ(list.dump(),
            R"([{"name":"foo","branch":"main","first_seen":"2026-05-20T00:00:00Z",)"
            R"("last_seen":"2026-05-20T00:00:00Z"},)"
            R"({"name":"box","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])");
}

TEST(HistoryEntry, BumpsTheFirstMatchOnly) {
  ordered_json list = ordered_json::parse(
      R"([7,{"name":"foo","branch":"main","first_seen":"a","last_seen":"a","x":1},)"
      R"({"name":"box","first_seen":"a","last_seen":"a"},)"
      R"({"name":"foo","branch":"old","first_seen":"b","last_seen":"b"}])");
  // Only the first object named foo gets the new branch and last_seen; its first_seen, its extra
  // key and the non-object 7 stay as they are, and the later foo is untouched.
  append_history_entry(list, "foo", "dev", kT1);
  append_history_entry(list, "box", std::nullopt, kT1);
  EXPECT_EQ(list.dump(),
            R"([7,{"name":"foo","branch":"dev","first_seen":"a","last_seen":"2026-05-20T01:00:00Z","x":1},)"
            R"({"name":"box","first_seen":"a","last_seen":"2026-05-20T01:00:00Z"},)"
            R"({"name":"foo","branch":"old","first_seen":"b","last_seen":"b"}])");
  // A match without the keys gets last_seen, then branch, at its end.
  ordered_json bare = ordered_json::parse(R"([{"name":"n"}])");
  append_history_entry(bare, "n", "b", kT1);
  EXPECT_EQ(bare.dump(), R"([{"name":"n","last_seen":"2026-05-20T01:00:00Z","branch":"b"}])");
}

TEST(HistoryEntry, NormalizesLegacyStrings) {
  ordered_json list = ordered_json::parse(
      R"(["foo",{"name":"bar","branch":"main","first_seen":"a","last_seen":"a"},"bar","foo",1,"baz"])");
  // Each string becomes an object with an empty branch and the fallback time, unless an object of
  // that name is already in the list; a later repeat of a converted name is dropped, and
  // non-string items stay.
  normalize_legacy_strings_to_objects(list, "fallback-ts");
  const std::string once = list.dump();
  EXPECT_EQ(once,
            R"([{"name":"foo","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"},)"
            R"({"name":"bar","branch":"main","first_seen":"a","last_seen":"a"},1,)"
            R"({"name":"baz","branch":"","first_seen":"fallback-ts","last_seen":"fallback-ts"}])");
  // A second pass finds no strings left, so a different fallback changes nothing.
  normalize_legacy_strings_to_objects(list, "different-fallback-ts");
  EXPECT_EQ(list.dump(), once);
  // A string before an object of its name goes too.
  ordered_json before = ordered_json::parse(R"(["foo",{"name":"foo","branch":"m"}])");
  normalize_legacy_strings_to_objects(before, kT0);
  EXPECT_EQ(before.dump(), R"([{"name":"foo","branch":"m"}])");
}

}  // namespace
}  // namespace tamsel
