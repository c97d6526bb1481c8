/*
 * Tests parse_wrapper_state on literal JSON. With files in a HomeTest home, it also tests which of
 * two locations wrapper_state_path_resolved picks, and the retrying read. That read needs a
 * non-empty session_uuid and reports its timing or failure on stderr.
 */
#include "common/wrapper_state_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/home.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The four keys as written, with pulse_psyche true.
constexpr std::string_view kRecord =
    "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": "
    "1714000000,\n  \"pulse_psyche\": true\n}";

TEST(ParseWrapperState, ReadsTheWrittenFormAndRefusesMalformedOnes) {
  EXPECT_EQ(parse_wrapper_state(kRecord), (WrapperHandoffState{"abc-123", 42, 1714000000, true}));
  // Key order is free, unknown keys are ignored, and a negative epoch is accepted. A missing
  // pulse_psyche reads as false.
  EXPECT_EQ(parse_wrapper_state(
                R"({"gen":3,"last_fresh_launch_epoch":-5,"extra":[1],"session_uuid":"legacy"})"),
            (WrapperHandoffState{"legacy", 3, -5, false}));
  // Refused cases: empty or non-JSON text, a missing session_uuid, a negative gen, gen of 2^32, a
  // gen written as 1.0, a duplicate key, a non-boolean pulse_psyche, text after the object, and a
  // top-level array.
  for (const char* bad :
       {"", "not json", R"({"gen":1,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":-1,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":4294967296,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":1.0,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":1,"gen":2,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":0,"pulse_psyche":1})",
        R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":0} x)", "[]"}) {
    EXPECT_FALSE(parse_wrapper_state(bad)) << bad;
  }
}

class WrapperStateFile : public test::HomeTest {
 protected:
  fs::path nested() const { return tamselery_dir() / "tarvik/nested/tarvik-psyche/wrapper-state.json"; }
  fs::path flat() const { return tamselery_dir() / "tarvik-psyche/wrapper-state.json"; }
  // With these values, a read that never finds a session_uuid gives up after 3 ms, as the warning
  // below shows.
  static constexpr WrapperStateWait kQuick{3, std::chrono::milliseconds(1)};
};

TEST_F(WrapperStateFile, ResolvesToTheNestedFileUnlessTheFlatOneIsNewerOrAlone) {
  // wrapper_state_path_at always names the nested file. The resolved path falls back to the flat
  // file when neither file exists or when only the flat one does.
  EXPECT_EQ(*wrapper_state_path_at("tarvik", "tarvik-psyche"), nested());
  EXPECT_EQ(*wrapper_state_path_resolved("tarvik", "tarvik-psyche"), flat()) << "neither";
  write_file(flat(), std::string(kRecord));
  EXPECT_EQ(*wrapper_state_path_resolved("tarvik", "tarvik-psyche"), flat()) << "flat alone";
  write_file(nested(), std::string(kRecord));
  // The flat file is aged 10 s, so the nested one is newer and wins. Aging the nested file to 20 s
  // makes the flat one newer again. An id with "../" yields no path.
  test::set_age(flat(), std::chrono::seconds(10));
  EXPECT_EQ(*wrapper_state_path_resolved("tarvik", "tarvik-psyche"), nested());
  test::set_age(nested(), std::chrono::seconds(20));
  EXPECT_EQ(*wrapper_state_path_resolved("tarvik", "tarvik-psyche"), flat()) << "flat newer";
  EXPECT_FALSE(wrapper_state_path_resolved("../x", "x-psyche"));
}

TEST_F(WrapperStateFile, TheWaitingReadNeedsASessionUuid) {
  write_file(nested(), std::string(kRecord));
  testing::internal::CaptureStderr();
  auto state = read_wrapper_state_with_retry("tarvik", "tarvik-psyche", "boot", kQuick);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session_uuid, "abc-123");
  // The success line ends with the elapsed milliseconds and the caller's label in parentheses.
  EXPECT_TRUE(err.starts_with("wrapper-state read: ")) << err;
  EXPECT_TRUE(err.ends_with("ms (boot)\n")) << err;
  EXPECT_TRUE(fs::exists(nested())) << "reading never consumes the file";

  // A present but empty session_uuid counts like a missing one. The read fails and warns with the
  // agent, the time waited and the label.
  write_file(nested(), R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":0})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_wrapper_state_with_retry("tarvik", "tarvik-psyche", "signoff", kQuick));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for tarvik after 3ms "
            "(signoff); skipping row\n");
}

}  // namespace
}  // namespace tamsel
