/*
 * Tests for the per-agent status record: where it lives under the scratch home, the fixed
 * five-line JSON text it is written as, that a rewrite replaces the file whole, and which texts
 * read back as a record. The fixture points every check at one file in the status folder. put
 * writes raw text there to feed the reader, and slurp returns the exact bytes the writer left so
 * they can be compared in full.
 */
#include "common/perch/status_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class PsycheStatusFile : public test::HomeTest {
 protected:
  // Expected location of the record for the test id; the first test checks that the writer's path
  // equals it exactly.
  fs::path file() const { return scratch.vmr_home() / "status" / "pemrose.json"; }
  void put(std::string_view text) {
    // The reader tests call put before anything has been written, so the status folder may not
    // exist yet.
    fs::create_directories(file().parent_path());
    // Binary mode keeps the text byte-exact, so the CR LF in one accepted sample reaches the
    // reader unchanged.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string slurp() {
    // Binary mode so the comparison with the expected five lines sees the exact bytes, with no
    // newline translation.
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(PsycheStatusFile, WritesFiveLinesAndReadsThemBack) {
  EXPECT_EQ(psyche_status_path(test::id("pemrose")), file());
  // The path takes a parsed id only; these texts are refused where they are parsed.
  for (const char* id : {"", ".", "..", "../pemrose", "a/b"}) {
    const auto parsed = AgentId::parse_name(id);
    ASSERT_FALSE(parsed) << id;
    // Each refused text comes back in the error message after the INVALID_ID: prefix.
    EXPECT_EQ(parsed.error().message, std::string("INVALID_ID:") + id);
  }
  // Nothing has been written yet, so the read gives nullopt rather than a record.
  EXPECT_EQ(read_psyche_status(test::id("pemrose")), std::nullopt);

  // A longer record is written first, so the exact text checked below also shows that the shorter
  // rewrite leaves none of the old tail behind.
  write_psyche_status(test::id("pemrose"), {3, "pemrose-psyche-3-00-00-with-a-long-tail", "x"});
  const PsycheStatus status{3, "pemrose-psyche-3-00-00", "2026-05-20T08:00:00-07:00"};
  write_psyche_status(test::id("pemrose"), status);
  // Fixed layout: braces on their own lines, two-space indent, keys in generation, session_name,
  // last_started order, and no trailing newline.
  EXPECT_EQ(slurp(),
            "{\n"
            "  \"generation\": 3,\n"
            "  \"session_name\": \"pemrose-psyche-3-00-00\",\n"
            "  \"last_started\": \"2026-05-20T08:00:00-07:00\"\n"
            "}");
  EXPECT_EQ(read_psyche_status(test::id("pemrose")), status);
}

// The record is replaced whole: a reader that has the old file open reads
// the old record to its end, never a cut one; no temporary stays behind.
TEST_F(PsycheStatusFile, ARewriteReplacesTheFileWhole) {
  const PsycheStatus first{1, "pemrose-psyche-1-08-00", "2026-05-20T08:00:00-07:00"};
  write_psyche_status(test::id("pemrose"), first);
  const std::string before = slurp();
  // The reader is opened before the rewrite, so it holds the first file while the second is
  // written.
  std::ifstream reader(file(), std::ios::binary);
  write_psyche_status(test::id("pemrose"), {2, "pemrose-psyche-2-09-00", "later"});
  std::stringstream old;
  // This read happens only after the rewrite, yet the stream still yields the first record's bytes
  // in full.
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), before);
  EXPECT_EQ(read_psyche_status(test::id("pemrose")),
            (PsycheStatus{2, "pemrose-psyche-2-09-00", "later"}));
  // Only the record itself may remain in the folder, so any temporary used while writing must be
  // gone once the write returns.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"pemrose.json"});
}

TEST_F(PsycheStatusFile, AnIdThatIsNoFileNameReachesNoFile) {
  // "../x" would name <home>/x.json, outside the status folder; it never
  // becomes an id, and the status file takes nothing else.
  EXPECT_FALSE(AgentId::parse_name("../x"));
}

TEST_F(PsycheStatusFile, ReadsOnlyAWellFormedRecord) {
  const PsycheStatus want{7, "s", "t"};
  // Key order, surrounding whitespace including CR LF, and an extra key of any type do not change
  // the record read.
  for (const char* good : {
           R"({"last_started":"t","generation":7,"session_name":"s"})",
           "\n\t{ \"generation\" : 7, \"session_name\" : \"s\", \"pid\": [1], "
           "\"last_started\" : \"t\" }\r\n",
       }) {
    put(good);
    EXPECT_EQ(read_psyche_status(test::id("pemrose")), want) << good;
  }
  // Refused in turn: a negative, fractional or 2^32 generation, a generation given as a string, a
  // missing field, a null text, a repeated key, content after the object, and an array in place of
  // an object.
  for (const char* bad : {
           R"({"generation":-1,"session_name":"s","last_started":"t"})",
           R"({"generation":1.5,"session_name":"s","last_started":"t"})",
           R"({"generation":4294967296,"session_name":"s","last_started":"t"})",
           R"({"generation":"7","session_name":"s","last_started":"t"})",
           R"({"generation":7,"session_name":"s"})",
           R"({"generation":7,"session_name":null,"last_started":"t"})",
           R"({"generation":7,"generation":7,"session_name":"s","last_started":"t"})",
           R"({"generation":7,"session_name":"s","last_started":"t"} {})",
           R"([7,"s","t"])",
       }) {
    // The default ofstream open truncates, so each bad text is read on its own.
    put(bad);
    EXPECT_EQ(read_psyche_status(test::id("pemrose")), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tamsel
