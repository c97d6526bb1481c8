/*
 * Tests how the text answer and the session id are taken from a client's printed output. That
 * output may be one JSON document, JSON lines mixed with plain text, or plain text alone.
 */
#include "live/wrapper/response.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

// A well-formed uuid, the only shape extract_session_id accepts.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ResponseText, EveryFormTheClientPrints) {
  struct Case {
    const char* name;
    std::string output;
    std::string answer;
  };
  // Text items are gathered from assistant lines and tool_use items are left out, so these two
  // lines give "a" and then "b".
  const std::string assistant_a =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","name":"Read"}]}})";
  const std::string assistant_b =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"b"}]}})";
  // The cases show the order of preference. Text from assistant lines wins over any result.
  // Without such text, the last string result wins. A result that is not a string leaves the
  // trimmed output as it is. JSON lines with neither text nor a result are returned trimmed. Plain
  // text is trimmed, unless one JSON line in it carries a result.
  const Case cases[] = {
      {"nothing", " \n\t", ""},
      {"one result document", R"(  {"type":"result","result":"r","session_id":"x"} )", "r"},
      {"a result that is no text", R"({"result":5})", R"({"result":5})"},
      {"text items win over a result",
       assistant_a + "\n" + assistant_b + "\r\n" + R"({"type":"result","result":"r"})" + "\n", "a\nb"},
      {"the last result", "{\"result\":\"r1\"}\nnot json\n{\"result\":\"r2\"}\n", "r2"},
      {"json lines without text or result", "{\"type\":\"system\"}\n[1]\n",
       "{\"type\":\"system\"}\n[1]"},
      {"plain text", "  first line\nsecond line\n\n", "first line\nsecond line"},
      {"plain text with one json line", "Sure.\n{\"result\":\"r\"}\nDone.", "r"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_response_text(c.output), c.answer) << c.name;
}

TEST(ResponseSessionId, OnlyAClaudeSessionIdFromTheJsonForms) {
  const std::string id = kId;
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> session;
  };
  // An id is taken only from the session_id field of a JSON form, and the last line that has one
  // wins. A value that is not uuid-shaped, is not a string, or appears only in plain text gives no
  // id.
  const Case cases[] = {
      {"result document", R"({"type":"result","result":"ok","session_id":")" + id + "\"}", id},
      {"stream lines, the last wins",
       R"({"type":"system","session_id":"11111111-2222-3333-4444-555555555555"})" "\n"
       R"({"type":"result","session_id":")" + id + "\"}\n",
       id},
      {"no id", R"({"type":"result","result":"ok"})", std::nullopt},
      {"an id of another shape", R"({"session_id":"../../etc"})", std::nullopt},
      {"an id that is no text", R"({"session_id":7})", std::nullopt},
      {"plain text naming an id", std::string("session_id ") + id, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_session_id(c.output), c.session) << c.name;
}

}  // namespace
}  // namespace tamsel::wrapper
