/*
 * Tests the wrapper handoff record: its exact JSON text and strict parser, the nested and flat
 * file locations under the tamselery directory, atomic writes, and the plain, consuming and
 * retrying reads. Writers and readers find the file from parsed agent ids. When both layouts
 * exist, the resolved path prefers the nested file unless the flat one is strictly newer. The
 * retrying read writes a timing line to stderr on success and a fixed warning on failure, and the
 * tests capture both.
 */
#include "live/wrapper/handoff_state.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "base/text_file.hpp"
#include "platform/file_times.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared record: session_uuid, gen, last_fresh_launch_epoch and pulse_psyche in that order, with
// pulsing off.
const WrapperHandoffState kState{"abc-123", 42, 1714000000, false};

// Plants raw bytes directly, creating the parent folders, so tests can place torn or foreign files
// the writer would never produce.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WrapperStateText, ExactFormAndBack) {
  // The quote in the uuid checks string escaping and the negative epoch checks signed output; the
  // text is indented by two spaces and has no trailing newline.
  const WrapperHandoffState state{"q\"uote", 7, -5, true};
  const std::string text = serialize_wrapper_state(state);
  EXPECT_EQ(text,
            "{\n  \"session_uuid\": \"q\\\"uote\",\n  \"gen\": 7,\n  \"last_fresh_launch_epoch\": -5,\n"
            "  \"pulse_psyche\": true\n}");
  EXPECT_EQ(parse_wrapper_state(text), state);
}

TEST(WrapperStateText, ReadsAnyOrderAndRefusesEveryTornOrForeignFile) {
  // Keys may come in any order, and unknown keys are ignored whatever their type.
  EXPECT_EQ(parse_wrapper_state(
                R"({"pulse_psyche":false,"x":[1],"last_fresh_launch_epoch":1714000000,"gen":42,"session_uuid":"abc-123"})"),
            kState);
  // pulse_psyche may be absent and then reads as false; the other three keys are required.
  EXPECT_EQ(parse_wrapper_state(
                R"({"session_uuid":"legacy-uuid","gen":3,"last_fresh_launch_epoch":1700000000})"),
            (WrapperHandoffState{"legacy-uuid", 3, 1700000000, false}));
  const std::string full = serialize_wrapper_state(kState);
  // Refused: empty or non-JSON text, a cut-off record, trailing text, extra leading bytes, a
  // non-object, any missing required key, gen of -1 or 4294967296 (one past the largest 32-bit
  // unsigned value), gen written as 3.0 or "3", a non-string uuid, a non-boolean pulse_psyche and
  // a repeated key.
  const std::string refused[] = {
      "",
      "not json",
      full.substr(0, full.size() / 2),  // torn
      full + "x",
      "\xEF\xBB\xBF" + full,
      "[]",
      R"({"gen":3,"last_fresh_launch_epoch":1})",
      R"({"session_uuid":"u","last_fresh_launch_epoch":1})",
      R"({"session_uuid":"u","gen":3})",
      R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":1})",
      R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":1})",
      R"({"session_uuid":"u","gen":3.0,"last_fresh_launch_epoch":1})",
      R"({"session_uuid":"u","gen":"3","last_fresh_launch_epoch":1})",
      R"({"session_uuid":7,"gen":3,"last_fresh_launch_epoch":1})",
      R"({"session_uuid":"u","gen":3,"last_fresh_launch_epoch":1,"pulse_psyche":1})",
      R"({"session_uuid":"u","gen":3,"gen":4,"last_fresh_launch_epoch":1})",
  };
  for (const std::string& text : refused) EXPECT_EQ(parse_wrapper_state(text), std::nullopt) << text;
}

class WrapperStateFile : public test::HomeTest {
 protected:
  // The nested layout is tamselery/<self>/nested/<self>-psyche/wrapper-state.json and the flat
  // layout is tamselery/<self>-psyche/wrapper-state.json.
  static fs::path nested(const std::string& self) {
    return tamselery_dir() / self / "nested" / (self + "-psyche") / "wrapper-state.json";
  }
  static fs::path flat(const std::string& self) {
    return tamselery_dir() / (self + "-psyche") / "wrapper-state.json";
  }
};

TEST_F(WrapperStateFile, PathsAreNestedUnlessOnlyTheFlatFileIsThere) {
  // Given only the psyche id, the path is built for the self it names: "tarvik-psyche" gives the
  // same nested path as passing "tarvik" explicitly.
  EXPECT_EQ(*wrapper_state_path(test::id("tarvik-psyche")), nested("tarvik"));
  EXPECT_EQ(*wrapper_state_path_at(test::id("tarvik"), test::id("tarvik-psyche")),
            nested("tarvik"));
  // The paths take a parsed id only; these texts are refused where they are parsed.
  EXPECT_FALSE(AgentId::parse_name(".."));
  EXPECT_FALSE(AgentId::parse_name("a/b-psyche"));

  // With neither file present, resolution gives the flat path; with only the flat file present it
  // gives the same.
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("transition"), test::id("transition-psyche")),
            flat("transition"));
  put(flat("transition"), serialize_wrapper_state(kState));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("transition"), test::id("transition-psyche")),
            flat("transition"));
  EXPECT_EQ(load_and_delete(flat("transition")), kState);

  ASSERT_TRUE(write_wrapper_state_at(test::id("tarvik"), test::id("tarvik-psyche"), kState));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")),
            nested("tarvik"));

  // The nested file now exists. A flat copy with the same modification time loses to it, and one
  // second newer takes over.
  put(flat("tarvik"), serialize_wrapper_state(kState));
  const auto when = platform::file_times(nested("tarvik"))->modified;
  ASSERT_TRUE(platform::set_modified_time(flat("tarvik"), when));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")),
            nested("tarvik"));
  ASSERT_TRUE(platform::set_modified_time(flat("tarvik"), when + 1s));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")),
            flat("tarvik"));
}

TEST_F(WrapperStateFile, WrittenAndReadBackByteForByte) {
  ASSERT_TRUE(write_wrapper_state(test::id("pemrose-psyche"), kState));
  // The file holds exactly the serialized text, and repeated reads return the same record.
  const std::string written = *read_text_file(nested("pemrose"));
  EXPECT_EQ(written, serialize_wrapper_state(kState));
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche")), kState);
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche")), kState);
  EXPECT_EQ(*read_text_file(nested("pemrose")), written);  // reading changes nothing
  // Only the record remains in the folder, so the atomic write left no temporary file behind.
  for (const auto& entry : fs::directory_iterator(nested("pemrose").parent_path())) {
    EXPECT_EQ(entry.path().filename(), "wrapper-state.json");  // no temporary left
  }
  EXPECT_EQ(read_wrapper_state(test::id("never-spawned-psyche")), std::nullopt);

  // write_atomic creates no folder.
  EXPECT_FALSE(write_atomic(scratch.root() / "no-such-dir" / "wrapper-state.json", kState));
}

TEST_F(WrapperStateFile, ConsumingReadDeletesWhatItCouldRead) {
  // Pulsing is on here so the consuming read is seen to keep pulse_psyche.
  const WrapperHandoffState pulsing{"abc-123", 42, 1714000000, true};
  fs::path path = nested("pemrose");
  ASSERT_TRUE(write_wrapper_state(test::id("pemrose-psyche"), pulsing));
  EXPECT_EQ(load_and_delete(path), pulsing);
  EXPECT_FALSE(fs::exists(path));
  // Once the file is gone, a second consuming read finds nothing.
  EXPECT_EQ(load_and_delete(path), std::nullopt);

  // Text that can be read but not parsed is still deleted; only text that cannot be read at all,
  // such as the non-UTF-8 case below, is kept.
  put(path, "not json");
  EXPECT_EQ(load_and_delete(path), std::nullopt);
  EXPECT_FALSE(fs::exists(path));

  // The plain read never deletes, even when the contents are bad.
  put(path, "not valid json {{");
  EXPECT_EQ(read_wrapper_state(test::id("pemrose-psyche")), std::nullopt);
  EXPECT_TRUE(fs::exists(path));

  put(path, "{\"session_uuid\":\"\xFF\"}");  // not UTF-8: unreadable, so kept
  EXPECT_EQ(load_and_delete(path), std::nullopt);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(WrapperStateFile, WaitingReadFindsARecordThatAppearsLater) {
  // An empty session_uuid counts as no record, so the retrying read keeps looking until the thread
  // replaces it with kState about a second later.
  ASSERT_TRUE(
      write_wrapper_state_at(test::id("pemrose"), test::id("pemrose-psyche"), {"", 1, 0, false}));
  std::thread writer([] {
    std::this_thread::sleep_for(1s);
    (void)write_wrapper_state_at(test::id("pemrose"), test::id("pemrose-psyche"), kState);
  });
  testing::internal::CaptureStderr();
  auto found =
      read_wrapper_state_with_retry(test::id("pemrose"), test::id("pemrose-psyche"), "boot");
  const std::string err = testing::internal::GetCapturedStderr();
  writer.join();
  EXPECT_EQ(found, kState);
  // On success the read logs "wrapper-state read: <n>ms (<label>)".
  EXPECT_TRUE(err.starts_with("wrapper-state read: ")) << err;
  EXPECT_TRUE(err.ends_with("ms (boot)\n")) << err;
  // The retrying read leaves the file in place.
  EXPECT_TRUE(fs::exists(nested("pemrose")));
}

TEST_F(WrapperStateFile, WaitingReadGivesUpWithItsWarning) {
  testing::internal::CaptureStderr();
  // With three attempts 1 ms apart, the warning reports 3 × 1 ms = 3ms, followed by the label in
  // parentheses.
  auto found = read_wrapper_state_with_retry(test::id("pemrose"), test::id("pemrose-psyche"),
                                             "signoff", {3, 1ms});
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for pemrose after 3ms "
            "(signoff); skipping row\n");
  testing::internal::CaptureStderr();
  (void)read_wrapper_state_with_retry(test::id("pemrose"), test::id("pemrose-psyche"), "boot",
                                      {1, 0ms});
  // One attempt at 0 ms reports "after 0ms"; the figure is attempts times interval, not measured
  // time.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("after 0ms (boot)"), std::string::npos);
  EXPECT_EQ(RetryPlan{}.attempts, 80);  // about 20 s: what live start waits for a new wrapper
  EXPECT_EQ(RetryPlan{}.interval, 250ms);
}

TEST_F(WrapperStateFile, AWaitWhileTheWrapperLivesEndsWithIt) {
  // No pid file names a wrapper: the wait ends after its first look, else
  // it would take hours.
  const RetryPlan plan{2, std::chrono::hours(1), true};
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_wrapper_state_with_retry(test::id("pemrose"), test::id("pemrose-psyche"), "boot",
                                          plan),
            std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for pemrose after 7200000ms "
            "(boot); skipping row\n");
  // What the wrapper published before it ended is still read.
  ASSERT_TRUE(write_wrapper_state_at(test::id("pemrose"), test::id("pemrose-psyche"), kState));
  // A record that is already there is returned at the first look.
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_wrapper_state_with_retry(test::id("pemrose"), test::id("pemrose-psyche"), "boot",
                                          plan),
            kState);
  (void)testing::internal::GetCapturedStderr();
}

// The written form, fixed as literal text so the parser is checked against known bytes and not
// only against the serializer.
constexpr std::string_view kRecord =
    "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": "
    "1714000000,\n  \"pulse_psyche\": true\n}";

TEST(WrapperStateText, ReadsTheWrittenFormAndRefusesMalformedOnes) {
  EXPECT_EQ(parse_wrapper_state(kRecord), (WrapperHandoffState{"abc-123", 42, 1714000000, true}));
  // An old record with a negative epoch and an extra array reads with pulse_psyche false.
  EXPECT_EQ(parse_wrapper_state(
                R"({"gen":3,"last_fresh_launch_epoch":-5,"extra":[1],"session_uuid":"legacy"})"),
            (WrapperHandoffState{"legacy", 3, -5, false}));
  for (const char* bad :
       {"", "not json", R"({"gen":1,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":-1,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":4294967296,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":1.0,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":1,"gen":2,"last_fresh_launch_epoch":0})",
        R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":0,"pulse_psyche":1})",
        R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":0} x)", "[]"}) {
    // Also refused: trailing text after a complete object.
    EXPECT_FALSE(parse_wrapper_state(bad)) << bad;
  }
}

class WrapperStateFileRead : public test::HomeTest {
 protected:
  fs::path nested() const { return tamselery_dir() / "tarvik/nested/tarvik-psyche/wrapper-state.json"; }
  fs::path flat() const { return tamselery_dir() / "tarvik-psyche/wrapper-state.json"; }
  // Three attempts 1 ms apart, so failing waits report 3ms.
  static constexpr RetryPlan kQuick{3, std::chrono::milliseconds(1)};
};

TEST_F(WrapperStateFileRead, ResolvesToTheNestedFileUnlessTheFlatOneIsNewerOrAlone) {
  EXPECT_EQ(*wrapper_state_path_at(test::id("tarvik"), test::id("tarvik-psyche")), nested());
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")), flat())
      << "neither";
  test::write_file(flat(), std::string(kRecord));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")), flat())
      << "flat alone";
  test::write_file(nested(), std::string(kRecord));
  // set_age makes a file older. A flat file 10 s old loses to the fresh nested one; once the
  // nested file is 20 s old, the flat one is newer and wins.
  test::set_age(flat(), std::chrono::seconds(10));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")), nested());
  test::set_age(nested(), std::chrono::seconds(20));
  EXPECT_EQ(*wrapper_state_path_resolved(test::id("tarvik"), test::id("tarvik-psyche")), flat())
      << "flat newer";
  EXPECT_FALSE(AgentId::parse_name("../x")) << "refused where it is parsed";
}

TEST_F(WrapperStateFileRead, TheWaitingReadNeedsASessionUuid) {
  test::write_file(nested(), std::string(kRecord));
  testing::internal::CaptureStderr();
  auto state =
      read_wrapper_state_with_retry(test::id("tarvik"), test::id("tarvik-psyche"), "boot", kQuick);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session_uuid, "abc-123");
  EXPECT_TRUE(err.starts_with("wrapper-state read: ")) << err;
  EXPECT_TRUE(err.ends_with("ms (boot)\n")) << err;
  EXPECT_TRUE(fs::exists(nested())) << "reading never consumes the file";

  // A present but empty session_uuid gives the same warning as a missing file.
  test::write_file(nested(), R"({"session_uuid":"","gen":1,"last_fresh_launch_epoch":0})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_wrapper_state_with_retry(test::id("tarvik"), test::id("tarvik-psyche"),
                                             "signoff", kQuick));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: wrapper-state.json missing or empty session_uuid for tarvik after 3ms "
            "(signoff); skipping row\n");
}

}  // namespace
}  // namespace tamsel::wrapper
