/*
 * Checks read_hook_record, which parses one hook JSON object and returns the values of the asked
 * keys as strings in the order asked. It also checks hook_string for a single key and
 * hook_reply_line for the compact reply object.
 */
#include "common/claude/hook_input.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

namespace tamsel {
namespace {

using Fields = std::vector<std::optional<std::string>>;

TEST(HookRecord, ReadsStringMembersAndRefusesWhatIsNoRecord) {
  struct Case {
    const char* input;
    std::optional<Fields> want;  // session_id, source
  };
  // Surrounding whitespace is allowed. A null or absent key reads as nullopt, and an empty string
  // is kept. A requested key holding a number, array, object or bool, or given twice, refuses the
  // whole record. So do empty input, a non-object, trailing text and a leading BOM.
  const Case cases[] = {
      {R"({"session_id":"s1","source":"clear","other":[1,{"x":2}]})", Fields{"s1", "clear"}},
      {" \n{\"source\":\"startup\"}\t", Fields{std::nullopt, "startup"}},
      {R"({"session_id":null,"source":""})", Fields{std::nullopt, ""}},
      {"{}", Fields{std::nullopt, std::nullopt}},
      // Keys the record does not read may hold anything, even twice.
      {R"({"cwd":1,"cwd":{"session_id":5},"session_id":"s2"})", Fields{"s2", std::nullopt}},
      {R"({"session_id":5})", std::nullopt},
      {R"({"session_id":["s"]})", std::nullopt},
      {R"({"session_id":{"a":"b"}})", std::nullopt},
      {R"({"source":true})", std::nullopt},
      {R"({"session_id":"a","session_id":"b"})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["session_id"])", std::nullopt},
      {R"("session_id")", std::nullopt},
      {R"({"session_id":"s"} {})", std::nullopt},
      {"\xEF\xBB\xBF{\"session_id\":\"s\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The want vectors follow this key order: session_id, then source.
    EXPECT_EQ(read_hook_record(c.input, {"session_id", "source"}), c.want) << c.input;
  }
}

TEST(HookRecord, AFaultInOneKeyLeavesRecordsOfOtherKeysReadable) {
  const char* input = R"({"session_id":42,"source":"clear"})";
  // Only a read that asks for the faulty key fails.
  EXPECT_EQ(read_hook_record(input, {"session_id"}), std::nullopt);
  EXPECT_EQ(read_hook_record(input, {"source", "agent_type"}), (Fields{"clear", std::nullopt}));
  EXPECT_EQ(hook_string(input, "source"), "clear");
  // hook_string treats an empty string as absent, unlike read_hook_record, which keeps "".
  EXPECT_EQ(hook_string(R"({"source":""})", "source"), std::nullopt);
}

TEST(HookReply, IsOneCompactObjectWithEscapedContext) {
  // An empty context still appears, as "". Keys come in this fixed order with no whitespace.
  EXPECT_EQ(hook_reply_line("SessionStart", ""),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":""}})");
  // Quotes, a newline and angle brackets survive the round trip through the strict parser
  // unchanged.
  auto reply = json::parse(hook_reply_line("PreToolUse", "a \"b\"\n<c>"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["hookSpecificOutput"]["additionalContext"], "a \"b\"\n<c>");
}

}  // namespace
}  // namespace tamsel
