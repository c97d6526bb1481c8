#include "base/json_strict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamsel::json {
namespace {

TEST(JsonStrict, RefusesWhatALenientParserLetsThrough) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {R"({"a":1,"a":2})", "duplicate key at the top"},
      {R"({"x":[{"k":1,"k":1}]})", "duplicate key deep inside"},
      {"{} x", "trailing text"},
      {"{}\f", "form feed is no JSON whitespace"},
      {"", "empty text"},
      {"{\"a\":1,}", "trailing comma"},
      {"// c\n{}", "comment"},
      {"1e400", "number overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text).has_value()) << c.why;
  }
  EXPECT_NE(parse(R"({"a":1,"a":2})").error().message.find("`a`"), std::string::npos);
}

TEST(JsonStrict, KeepsOrderNullAndNumberKinds) {
  auto v = parse(" \t\r\n{\"z\":null,\"a\":12.0,\"m\":-1,\"b\":18446744073709551615} \n");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(dump_compact(*v), R"({"z":null,"a":12.0,"m":-1,"b":18446744073709551615})");
  EXPECT_TRUE(v->contains("z"));
  EXPECT_TRUE((*v)["z"].is_null());
  EXPECT_FALSE(v->contains("absent"));
  EXPECT_TRUE((*v)["a"].is_number_float());
}

TEST(JsonStrict, IntegerReadsCheckKindAndRange) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"0", 0u, 0u, 0},
      {"4294967295", 4294967295u, 4294967295u, 4294967295},
      {"4294967296", {}, 4294967296u, 4294967296},
      {"-1", {}, {}, -1},
      {"9223372036854775808", {}, 9223372036854775808u, {}},
      {"-9223372036854775808", {}, {}, INT64_MIN},
      {"18446744073709551616", {}, {}, {}},  // too big: read as a float
      {"12.0", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"\"12\"", {}, {}, {}},
      {"true", {}, {}, {}},
      {"null", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(to_u32(*v), c.u32) << c.text;
    EXPECT_EQ(to_u64(*v), c.u64) << c.text;
    EXPECT_EQ(to_i64(*v), c.i64) << c.text;
  }
}

TEST(JsonStrict, WritersEscapeOnlyWhatJsonNeeds) {
  Json o = Json::object();
  o["path"] = "/repo/f\xC3\xBC\"\\\n\x01";
  o["list"] = Json::array();
  o["map"] = Json::object();
  EXPECT_EQ(dump_compact(o),
            "{\"path\":\"/repo/f\xC3\xBC\\\"\\\\\\n\\u0001\",\"list\":[],\"map\":{}}");
  EXPECT_EQ(
      dump_pretty(o),
      "{\n  \"path\": \"/repo/f\xC3\xBC\\\"\\\\\\n\\u0001\",\n  \"list\": [],\n  \"map\": {}\n}");
  // Bytes that are not UTF-8 do not make a writer fail.
  EXPECT_NO_THROW(dump_compact(Json("\xFF")));
}

}  // namespace
}  // namespace tamsel::json
