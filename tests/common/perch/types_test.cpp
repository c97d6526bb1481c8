/*
 * Tests for the perch info record and the perch state names: the JSON text written and read for a
 * perch, a pid that is either a number or a text, record creation, a file round trip, and the
 * mapping between states and their lowercase texts. Required keys come first in a fixed order, and
 * optional ones are written only when set, so a full record and a minimal one each round-trip byte
 * for byte. Reading tolerates any key order, null optional fields, unknown keys and whitespace,
 * but refuses wrong types, duplicate keys and text after the object.
 */
#include "common/perch/types.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

// All the optional fields (parent_pid, parent_id, agent_id, cwd and project_history) are present,
// in the order serialize writes them.
constexpr std::string_view kFull =
    R"({"tamsel_id":"pemrose","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":4242,)"
    R"("session_id":"5f0c-aa","state":"live","parent_pid":4100,"parent_id":"boss",)"
    R"("agent_id":"sub-7","cwd":"/repo/foo","project_history":[{"name":"tamsel",)"
    R"("branch":"main","first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})";

// Only the six required keys; this is also what a record whose optional fields are null or empty
// serializes to.
constexpr std::string_view kMinimal =
    R"({"tamsel_id":"pemrose","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1,)"
    R"("session_id":"","state":"listener"})";

TEST(InfoJson, FullRecordRoundTripsByteForByte) {
  auto info = InfoJson::deserialize(kFull);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->tamsel_id, "pemrose");
  EXPECT_EQ(info->pid, PidValue::number(4242));
  EXPECT_EQ(info->state, PerchState::Live);
  EXPECT_EQ(info->parent_pid, 4100u);
  EXPECT_EQ(info->cwd, "/repo/foo");
  ASSERT_EQ(info->project_history.size(), 1u);
  EXPECT_EQ(info->project_history[0].name, "tamsel");
  EXPECT_EQ(info->project_history[0].branch, "main");
  EXPECT_EQ(info->serialize(), kFull);
}

TEST(InfoJson, MinimalRecordStaysMinimal) {
  auto info = InfoJson::deserialize(kMinimal);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // Absent optional keys read as unset, not as zero or empty texts.
  EXPECT_FALSE(info->parent_pid || info->parent_id || info->agent_id || info->cwd);
  EXPECT_TRUE(info->project_history.empty());
  // Nothing optional is written back, not even an empty project_history array.
  EXPECT_EQ(info->serialize(), kMinimal);
}

TEST(InfoJson, AnyOrderNullsUnknownKeysAndBlanksReadTheSame) {
  // Optional fields given as null and an empty project_history read as absent, and the unknown
  // project key is skipped whatever it nests.
  constexpr std::string_view text = R"(
    { "state" : "listener", "project" : {"deep": [1, {"x": null}]},
      "parent_pid": null, "cwd": null, "agent_id": null, "parent_id": null,
      "project_history": [],
      "session_id": "", "pid": 1, "mode": "listen",
      "started": "2026-01-01 00:00:00 PST", "tamsel_id": "pemrose" }
  )";
  auto info = InfoJson::deserialize(text);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // Comparing the rewritten text with kMinimal proves all of that at once, including the restored
  // key order.
  EXPECT_EQ(info->serialize(), kMinimal);
}

TEST(InfoJson, PidTakesAU32OrAnyStringAndNothingElse) {
  // Builds an otherwise valid record with the pid text inserted raw, so quotes decide whether it
  // is a string or a number.
  auto with_pid = [](std::string_view pid) {
    return "{\"tamsel_id\":\"a\",\"started\":\"s\",\"mode\":\"listen\",\"pid\":" +
           std::string(pid) + ",\"session_id\":\"\",\"state\":\"live\"}";
  };
  auto busy = InfoJson::deserialize(with_pid(R"("BUSY")"));
  ASSERT_TRUE(busy.has_value());
  ASSERT_NE(busy->pid.as_text(), nullptr);
  EXPECT_EQ(*busy->pid.as_text(), "BUSY");
  // A text pid is written back quoted.
  EXPECT_EQ(busy->serialize(), with_pid(R"("BUSY")"));

  // A string of digits stays a text pid and is not turned into a number.
  EXPECT_EQ(InfoJson::deserialize(with_pid(R"("1234")"))->pid, PidValue::text("1234"));
  // The largest 32-bit unsigned value is still accepted as a number.
  EXPECT_EQ(InfoJson::deserialize(with_pid("4294967295"))->pid, PidValue::number(4294967295u));

  // Negative, too large, float-looking, null, boolean, array and object pids all fail with the
  // same fixed message, which is compared in full.
  for (const char* bad : {"-1", "4294967296", "12.0", "1e2", "null", "true", "[]", "{}"}) {
    auto r = InfoJson::deserialize(with_pid(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, kPidValueMismatch) << bad;
  }
}

TEST(InfoJson, RefusesRecordsOfTheWrongShape) {
  // Edits the first match of from in kFull; the EXPECT names any pattern that no longer matches,
  // because replace at npos would throw instead.
  auto replace = [](std::string_view from, std::string_view to) {
    std::string text(kFull);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string message_part;
  };
  // State must be a known lowercase name, and parent_pid only a non-negative integer, so 4100.0 is
  // refused. A null project_history fails although an absent one reads, and each history entry
  // must be an object with a branch.
  const Case cases[] = {
      {replace(R"("state":"live")", R"("state":"Capsule")"), "unknown variant `Capsule`"},
      {replace(R"("state":"live")", R"("state":3)"), "expected variant identifier"},
      {replace(R"("tamsel_id":"pemrose",)", ""), "missing field `tamsel_id`"},
      {replace(R"("mode":"listen",)", ""), "missing field `mode`"},
      {replace(R"("pid":4242,)", ""), "missing field `pid`"},
      {replace(R"("state":"live",)", ""), "missing field `state`"},
      {replace(R"("mode":"listen")", R"("mode":"listen","mode":"listen")"), "duplicate key"},
      {replace(R"("session_id":"5f0c-aa")", R"("session_id":null)"), "invalid type: null"},
      {replace(R"("parent_pid":4100)", R"("parent_pid":4100.0)"), "floating point"},
      {replace(R"("parent_pid":4100)", R"("parent_pid":-1)"), "integer `-1`"},
      {replace(R"("cwd":"/repo/foo")", R"("cwd":7)"), "integer `7`"},
      {replace(R"("project_history":[)", R"("project_history":null,"x":[)"), "invalid type: null"},
      {replace(R"({"name":"tamsel",)", R"("tamsel","other",{"name":"tamsel",)"),
       "string \"tamsel\""},
      {replace(R"("branch":"main",)", ""), "missing field `branch`"},
      {std::string(kFull) + " x", "expected end of input"},
      {"[]", "expected struct InfoJson"},
  };
  for (const auto& c : cases) {
    auto r = InfoJson::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.text << "\n"
                                                                         << r.error().message;
  }
}

TEST(InfoJson, CreateStampsTheStartAndKeepsCwdOnlyWhenGiven) {
  const InfoJson live =
      InfoJson::create("pemrose", "listen", 4242, "sess", PerchState::Live, 4100, "/repo/foo");
  EXPECT_FALSE(live.started.empty());
  EXPECT_EQ(live.pid, PidValue::number(4242));
  EXPECT_FALSE(live.parent_id || live.agent_id);
  const std::string text = live.serialize();
  EXPECT_NE(text.find(R"("cwd":"/repo/foo")"), std::string::npos) << text;
  // The created record survives a text round trip unchanged.
  EXPECT_EQ(InfoJson::deserialize(text), live);

  const InfoJson listener =
      InfoJson::create("quill", "listen", 7, "", PerchState::Listener, std::nullopt, std::nullopt);
  EXPECT_EQ(listener.serialize().find("cwd"), std::string::npos);
  EXPECT_EQ(listener.serialize().find("parent_pid"), std::string::npos);
}

class InfoJsonFile : public test::HomeTest {};

TEST_F(InfoJsonFile, WritesWholeAndReadsBack) {
  const auto path = scratch.root() / "info.json";
  // No file exists yet, so the read before the write fails.
  EXPECT_FALSE(read_info_json(path).has_value());
  auto info = InfoJson::deserialize(kFull);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(write_info_json(path, *info).has_value());
  std::ifstream in(path, std::ios::binary);
  // The file holds exactly the serialized text, with nothing added around it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kFull);
  EXPECT_EQ(read_info_json(path), info);
}

TEST(PerchState, EachStateHasOneLowerCaseText) {
  // All seven states, so each one's text must map back to it.
  const PerchState all[] = {PerchState::Listener, PerchState::Capsule, PerchState::Live,
                            PerchState::Psyche,   PerchState::Spine,   PerchState::Touch,
                            PerchState::Working};
  for (auto s : all) EXPECT_EQ(perch_state_from_text(perch_state_text(s)), s);
  EXPECT_EQ(perch_state_text(PerchState::Capsule), "capsule");
  // Matching is exact and case-sensitive, and an empty text matches no state.
  EXPECT_EQ(perch_state_from_text("Live"), std::nullopt);
  EXPECT_EQ(perch_state_from_text(""), std::nullopt);
}

}  // namespace
}  // namespace tamsel
