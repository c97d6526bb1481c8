/*
 * Tests how agent ids are judged. id_is_valid accepts an id, or refuses it and returns the id
 * unchanged as the error. classify sorts an id into a PerchKind by its last suffix.
 * validate_id_chars checks characters only, with no length limit. nests_under_parent and
 * inferred_parent tell which kinds live under a parent and which id that parent has.
 */
#include "common/perch/id_validate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/perch/perch_path.hpp"

namespace tamsel {
namespace {

using K = PerchKind;

// The expected kind is checked on invalid rows too, because classify works on the text whatever
// its validity.
struct IdCase {
  std::string id;
  bool valid;
  PerchKind kind;
};

// Every id goes through all three judges; classify and is_worker_perch must
// agree on every row.
TEST(IdValidate, IdsThroughEveryJudge) {
  // The rows pin these rules. Length 64 passes and 65 fails. A worker suffix is "-w" followed by
  // one or more ASCII digits at the very end, and leading zeros are allowed. Something must come
  // before the hyphen. Suffixes are case-sensitive. Only the last suffix counts, so "a-w1-w" is
  // Self_ and "x-psyche-spine" is Spine. Sixty-four x's plus "-w1" is refused for its length yet
  // still classifies as Worker.
  const IdCase cases[] = {
      {"tarvik", true, K::Self_},
      {"alpha-1", true, K::Self_},
      {"a_b_c", true, K::Self_},
      {"A1", true, K::Self_},
      {"X-Y-Z-9", true, K::Self_},
      {std::string(64, 'q'), true, K::Self_},
      {"tarvik-psyche", true, K::Psyche},
      {"tarvik-w1", true, K::Worker},
      {"tarvik-w42", true, K::Worker},
      {"tarvik-w0", true, K::Worker},
      {"tarvik-w007", true, K::Worker},
      {"tarvik-spine", true, K::Spine},
      {"tarvik-touch", true, K::Touch},
      {"tarvik-psyche-w1", true, K::Worker},
      {"-w1", true, K::Self_},
      {"w1", true, K::Self_},
      {"tarvik-w", true, K::Self_},
      {"tarvik-wa", true, K::Self_},
      {"tarvik-w1x", true, K::Self_},
      {"my-widget", true, K::Self_},
      {"-psyche", true, K::Self_},
      {"-spine", true, K::Self_},
      {"-touch", true, K::Self_},
      {"x-psyche", true, K::Psyche},
      {"x-spine", true, K::Spine},
      {"x-touch", true, K::Touch},
      {"tarvik-W1", true, K::Self_},
      {"tarvik-Psyche", true, K::Self_},
      {"a-w1-w", true, K::Self_},
      {"a-wx-w3", true, K::Worker},
      {"a-w12-psyche", true, K::Psyche},
      {"x-psyche-spine", true, K::Spine},
      {"", false, K::Self_},
      {std::string(65, 'x'), false, K::Self_},
      {std::string(64, 'x') + "-w1", false, K::Worker},
      {"../x", false, K::Self_},
      {"\xC3\xA9", false, K::Self_},
      {"caf\xC3\xA9-psyche", false, K::Psyche},
      {"tarvik-w\xD9\xA1", false, K::Self_},  // an Arabic-Indic digit is no digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id: " + c.id);
    const auto verdict = id_is_valid(c.id);
    EXPECT_EQ(verdict.has_value(), c.valid);
    if (!verdict) {
      EXPECT_EQ(verdict.error(), c.id);
    }
    EXPECT_EQ(classify(c.id), c.kind);
    EXPECT_EQ(is_worker_perch(c.id), c.kind == K::Worker);
  }
}

TEST(IdValidate, RefusesEveryForeignCharacterAndCarriesTheIdUnchanged) {
  // The explicit length keeps the embedded NUL inside the view instead of ending the string there.
  for (const char c : std::string_view("/\\ ;|&$`\"'.\n\0*:\t", 17)) {
    // Each character sits between two valid ones, so it alone can cause the refusal.
    const std::string id = std::string("a") + c + "b";
    SCOPED_TRACE(static_cast<int>(c));
    const auto verdict = id_is_valid(id);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(), id);
    EXPECT_FALSE(validate_id_chars(id));
  }
}

TEST(IdValidate, DerivedIdsAreJudgedByCharactersNotLength) {
  // Sixty-four plus "-psyche" makes 71 characters. That passes the character check but fails
  // id_is_valid on length. The empty string fails both checks.
  const std::string long_self(64, 'a');
  EXPECT_TRUE(validate_id_chars(long_self + "-psyche"));
  EXPECT_FALSE(id_is_valid(long_self + "-psyche").has_value());
  EXPECT_FALSE(validate_id_chars(""));
  EXPECT_FALSE(validate_id_chars("a b"));
}

TEST(IdValidate, KindsThatNestAndTheParentTheyImply) {
  EXPECT_TRUE(nests_under_parent(K::Psyche));
  EXPECT_TRUE(nests_under_parent(K::Worker));
  EXPECT_FALSE(nests_under_parent(K::Self_));
  EXPECT_FALSE(nests_under_parent(K::Spine));
  EXPECT_FALSE(nests_under_parent(K::Touch));

  // inferred_parent strips only the last suffix, so "tarvik-psyche-w1" gives "tarvik-psyche".
  // Kinds that do not nest give nullopt.
  EXPECT_EQ(inferred_parent("tarvik-psyche"), "tarvik");
  EXPECT_EQ(inferred_parent("tarvik-w42"), "tarvik");
  EXPECT_EQ(inferred_parent("tarvik-psyche-w1"), "tarvik-psyche");
  EXPECT_EQ(inferred_parent("a-wx-w3"), "a-wx");
  EXPECT_EQ(inferred_parent("tarvik"), std::nullopt);
  EXPECT_EQ(inferred_parent("tarvik-spine"), std::nullopt);

  EXPECT_EQ(to_string(K::Self_), "Self_");
  // Pins the enum's numeric value, so reordering PerchKind shows up here.
  EXPECT_EQ(static_cast<int>(K::Touch), 4);
}

}  // namespace
}  // namespace tamsel
