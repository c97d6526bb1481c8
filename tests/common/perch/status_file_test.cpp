#include "common/perch/status_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class PsycheStatusFile : public test::HomeTest {
 protected:
  fs::path file() const { return scratch.vmr_home() / "status" / "pemrose.json"; }
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string slurp() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(PsycheStatusFile, WritesFiveLinesInPlaceAndReadsThemBack) {
  EXPECT_EQ(psyche_status_path("pemrose"), file());
  for (const char* id : {"", ".", "..", "../pemrose", "a/b"}) {
    EXPECT_EQ(psyche_status_path(id), fail(std::string("INVALID_ID:") + id)) << id;
  }
  EXPECT_EQ(read_psyche_status("pemrose"), std::nullopt);

  write_psyche_status("pemrose", {3, "pemrose-psyche-3-00-00-with-a-long-tail", "x"});
  const PsycheStatus status{3, "pemrose-psyche-3-00-00", "2026-05-20T08:00:00-07:00"};
  write_psyche_status("pemrose", status);
  EXPECT_EQ(slurp(),
            "{\n"
            "  \"generation\": 3,\n"
            "  \"session_name\": \"pemrose-psyche-3-00-00\",\n"
            "  \"last_started\": \"2026-05-20T08:00:00-07:00\"\n"
            "}");
  EXPECT_EQ(read_psyche_status("pemrose"), status);
}

TEST_F(PsycheStatusFile, AnIdThatIsNoFileNameReachesNoFile) {
  // "../x" would name <home>/x.json, outside the status folder.
  write_psyche_status("../x", {1, "s", "t"});
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "x.json"));
  std::ofstream(scratch.vmr_home() / "x.json")
      << R"({"generation":1,"session_name":"s","last_started":"t"})";
  EXPECT_EQ(read_psyche_status("../x"), std::nullopt);
}

TEST_F(PsycheStatusFile, ReadsOnlyAWellFormedRecord) {
  const PsycheStatus want{7, "s", "t"};
  for (const char* good : {
           R"({"last_started":"t","generation":7,"session_name":"s"})",
           "\n\t{ \"generation\" : 7, \"session_name\" : \"s\", \"pid\": [1], "
           "\"last_started\" : \"t\" }\r\n",
       }) {
    put(good);
    EXPECT_EQ(read_psyche_status("pemrose"), want) << good;
  }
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
    put(bad);
    EXPECT_EQ(read_psyche_status("pemrose"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tamsel
