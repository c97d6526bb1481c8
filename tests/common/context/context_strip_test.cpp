/*
 * Checks strip_route_marker, which removes one routing marker comment, and
 * read_context_body_stripped, which reads a file and strips it or returns the file system error
 * code. It also checks read_route_guard_window_secs, which reads the window from
 * .planning/config.json or falls back to 60. ContextFiles enters the scratch root in SetUp and
 * restores the old directory in TearDown, because both readers take paths relative to the current
 * directory.
 */
#include "common/context/context_strip.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker =
    "<!-- vmr:source=direct vmr:routed_at=2026-05-22T18:30:00Z -->";

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "k: v\n";
  return out;
}

TEST(StripRouteMarker, RemovesOneMarkerAtAMarkerPlaceOnly) {
  const std::string m(kMarker);
  struct Case {
    std::string in;
    std::string out;
  };
  // A marker is removed only at the very start or right after a head block of at most ten lines
  // with LF fences, and its LF or CRLF ending goes with it. An empty head, a CRLF head, eleven
  // lines or a different comment leave the text alone. A first line merely starting like a marker
  // is taken as the marker, so it goes and the real marker after it stays.
  const Case cases[] = {
      {m + "\nbody line one\nbody line two\n", "body line one\nbody line two\n"},
      {m + "\n", ""},
      {m, ""},
      {m + "\r\nbody\n", "body\n"},
      {"---\nmachine: m1\n---\n" + m, "---\nmachine: m1\n---\n"},
      {"---\nmachine: m1\nproject: foo\n---\n" + m + "\n<live-context>body</live-context>\n",
       "---\nmachine: m1\nproject: foo\n---\n<live-context>body</live-context>\n"},
      {"---\nmachine: m1\nproject: foo\n---\n<live-context>body</live-context>\n",
       "---\nmachine: m1\nproject: foo\n---\n<live-context>body</live-context>\n"},
      {"---\n" + lines(10) + "---\n" + m + "\nbody\n", "---\n" + lines(10) + "---\nbody\n"},
      {"---\n" + lines(11) + "---\n" + m + "\nbody\n",
       "---\n" + lines(11) + "---\n" + m + "\nbody\n"},
      {"---\nmachine: m1\nproject: foo (no closing fence)\nmore body\n",
       "---\nmachine: m1\nproject: foo (no closing fence)\nmore body\n"},
      {"---\n---\n" + m + "\nbody\n", "---\n---\n" + m + "\nbody\n"},
      {"---\r\nk: v\r\n---\r\n" + m + "\nbody\n", "---\r\nk: v\r\n---\r\n" + m + "\nbody\n"},
      {"<!-- vmr:routedhmm something else -->\nbody\n",
       "<!-- vmr:routedhmm something else -->\nbody\n"},
      {"plain body without marker\nmore lines\n", "plain body without marker\nmore lines\n"},
      {"<!-- vmr:source=anything at all\n" + m + "\nx", m + "\nx"},
      {"ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_route_marker(c.in), c.out) << c.in;
}

class ContextFiles : public test::HomeTest {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(scratch.root());
  }
  void TearDown() override { fs::current_path(old_); }
  void put(const fs::path& p, std::string_view text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path old_;
};

TEST_F(ContextFiles, ReadStripsOrHandsOnTheFileSystemError) {
  put("live_context.md", std::string(kMarker) + "\nbody\n");
  EXPECT_EQ(read_context_body_stripped("live_context.md"), "body\n");

  auto missing = read_context_body_stripped("nothing-here.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // Bytes that are not valid UTF-8 give illegal_byte_sequence instead of text.
  put("bad.md", "\xFF\xFE");
  auto bad = read_context_body_stripped("bad.md");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::illegal_byte_sequence);
}

TEST_F(ContextFiles, GuardWindowComesFromThePlanningConfigOr60) {
  // With no config file at all the window is 60.
  EXPECT_EQ(read_route_guard_window_secs(), 60);
  struct Case {
    const char* text;
    std::int64_t window;
  };
  // Only a JSON integer that fits in int64 is taken, negative and zero included, and the last
  // duplicate key wins. Floats, strings, booleans, null, a number too large for int64, a
  // non-object and unparsable text all fall back to 60.
  const Case cases[] = {
      {R"({"route_guard_window_secs": 120})", 120},
      {R"({"route_guard_window_secs": -5})", -5},
      {R"({"route_guard_window_secs": 0, "other": [1]})", 0},
      {R"({"route_guard_window_secs": 10, "route_guard_window_secs": 90})", 90},
      {R"({"route_guard_window_secs": 30.0})", 60},
      {R"({"route_guard_window_secs": "30"})", 60},
      {R"({"route_guard_window_secs": true})", 60},
      {R"({"route_guard_window_secs": null})", 60},
      {R"({"route_guard_window_secs": 9223372036854775808})", 60},
      {R"({"other": 1})", 60},
      {"[120]", 60},
      {"not json", 60},
  };
  for (const auto& c : cases) {
    put(".planning/config.json", c.text);
    EXPECT_EQ(read_route_guard_window_secs(), c.window) << c.text;
  }
}

}  // namespace
}  // namespace tamsel
