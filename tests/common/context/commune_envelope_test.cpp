/*
 * Pins compose_commune_envelope's exact output: an EVENT element carrying the timestamp and the
 * stamp's fields as attributes, with absent optional fields left out entirely. The body goes
 * between the tags with < and & escaped and newlines turned into <br>, and no older COMMUNE text
 * form appears.
 */
#include "common/context/commune_envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamsel {
namespace {

TEST(CommuneEnvelope, ExactForms) {
  Stamp full{"m", "p", "main", "abc1234", "hello"};
  EXPECT_EQ(compose_commune_envelope("ts", full, "body"),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">body</EVENT>)");
  Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(compose_commune_envelope("ts", bare, "body"),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">body</EVENT>)");
  EXPECT_EQ(compose_commune_envelope("ts", bare, ""),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)");
  std::string escaped = compose_commune_envelope("ts", bare, "a<b&c\nd");
  EXPECT_NE(escaped.find(">a&lt;b&amp;c<br>d</EVENT>"), std::string::npos);
  EXPECT_EQ(escaped.find("COMMUNE ("), std::string::npos);
}

}  // namespace
}  // namespace tamsel
