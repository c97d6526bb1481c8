/*
 * Tests the alarm list file. write_back writes an AlarmList as a two-space JSON array by way of a
 * temporary, and load_with_mtime reads it back together with the file's modification time.
 * next_pulse_epoch picks the next epoch still to come, alarm_file maps a checked agent id to a
 * file under pulses, and append_alarm adds one entry. The fixture works in a lists folder under
 * the scratch root and counts the folder's files to show that no temporary is left.
 */
#include "common/perch/alarms.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/perch/home.hpp"
#include "base/text_file.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class Alarms : public test::HomeTest {
 protected:
  void SetUp() override { fs::create_directories(dir()); }
  fs::path dir() const { return scratch.root() / "lists"; }
  fs::path file(const std::string& name) const { return dir() / name; }
  // Counts every entry in the lists folder, temporaries included.
  std::size_t files_in_dir() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir()), fs::directory_iterator()));
  }
  void put(const fs::path& path, std::string_view text) const {
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(Alarms, WritesTheTwoSpaceListAndReadsItBack) {
  const fs::path empty = file("empty.json");
  // An empty list is written as [] with no trailing newline.
  ASSERT_TRUE(write_back(empty, {}));
  EXPECT_EQ(*read_text_file(empty), "[]");

  const fs::path path = file("roundtrip.json");
  const AlarmList entries{{1700000000, "first"}, {1700000100, "say \"hi\"\n"}};
  ASSERT_TRUE(write_back(path, entries));
  // Quotes and newlines in a message come out as JSON escapes.
  EXPECT_EQ(*read_text_file(path),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000000,\n"
            "    \"message\": \"first\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 1700000100,\n"
            "    \"message\": \"say \\\"hi\\\"\\n\"\n"
            "  }\n"
            "]");
  LoadedAlarms loaded = load_with_mtime(path);
  EXPECT_EQ(loaded.entries, entries);
  // modified is optional; it holds a value here because the file exists.
  EXPECT_TRUE(loaded.modified);
  EXPECT_EQ(files_in_dir(), 2u) << "no temporary stays behind";
}

TEST_F(Alarms, AFailedWriteSaysSoAndLeavesNoTemporary) {
  // The parent folder is absent, so the write reports false.
  EXPECT_FALSE(write_back(dir() / "missing" / "list.json", {{2, "x"}}));
  const fs::path path = file("list.json");
  fs::create_directories(path / "inner");  // a folder in its place cannot be renamed over
  EXPECT_FALSE(write_back(path, {{2, "x"}}));
  EXPECT_TRUE(fs::is_directory(path / "inner"));
  // Only the folder in the target's place remains.
  EXPECT_EQ(files_in_dir(), 1u) << "no temporary stays behind";
}

TEST_F(Alarms, AnUnreadableFileIsAnEmptyListWithItsTime) {
  // A missing file gives no time and no entries.
  EXPECT_EQ(load_with_mtime(file("absent.json")).modified, std::nullopt);
  EXPECT_TRUE(load_with_mtime(file("absent.json")).entries.empty());
  // An object instead of an array, trailing text, bytes that are not UTF-8, and an empty file each
  // read as an empty list, yet each still reports the file's time.
  for (std::string_view text : {std::string_view(R"({"epoch": 1, "message": "a"})"),
                                std::string_view(R"([{"epoch": 1, "message": "a"}] trailing)"),
                                std::string_view("[{\"epoch\": 1, \"message\": \"\xff\"}]"),
                                std::string_view("")}) {
    SCOPED_TRACE(text);
    put(file("odd.json"), text);
    LoadedAlarms loaded = load_with_mtime(file("odd.json"));
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_TRUE(loaded.modified);
  }
  // Whitespace around the array is accepted.
  put(file("spaced.json"), " \n[{\"epoch\": 3, \"message\": \"m\"}]\n\t");
  EXPECT_EQ(load_with_mtime(file("spaced.json")).entries, (AlarmList{{3, "m"}}));
}

TEST_F(Alarms, ElementsThatAreNoAlarmAreSkipped) {
  // An element is kept only if its epoch is an integer literal that fits in int64 and its message
  // is a string. 1.5 and 1e9 are refused as non-integer forms, as are a string epoch and a numeric
  // message, and 2^63 is out of range. Extra keys, negative epochs and the int64 maximum all pass.
  put(file("mixed.json"),
      R"([5, "text", null, [1], {"epoch": 1.5, "message": "a"}, {"epoch": 1e9, "message": "b"},
          {"epoch": 1700000000}, {"message": "no epoch"}, {"epoch": "1", "message": "c"},
          {"epoch": 9223372036854775808, "message": "too big"}, {"epoch": 7, "message": 3},
          {"epoch": -5, "message": "a", "extra": true},
          {"epoch": 9223372036854775807, "message": "largest"}])");
  EXPECT_EQ(load_with_mtime(file("mixed.json")).entries,
            (AlarmList{{-5, "a"}, {9223372036854775807, "largest"}}));
}

TEST_F(Alarms, NextPulseIsTheEarliestStillToCome) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    AlarmList entries;
    std::optional<std::int64_t> next;
  };
  // Epochs at or before now do not count. The earliest later epoch is returned, or nullopt if
  // there is none.
  const Case cases[] = {
      {{{now - 10, "a"}, {now + 9999, "b"}, {now + 500, "c"}}, now + 500},
      {{{now - 10, "a"}, {now - 5, "b"}}, std::nullopt},
      {{{now, "due now"}}, std::nullopt},
      {{{now, "due now"}, {now + 1, "next"}}, now + 1},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(next_pulse_epoch(c.entries, now), c.next);
}

TEST_F(Alarms, TheFileOfAnIdThatIsNoAgentIdIsRefusedBeforeAnyPath) {
  // Each text fails the agent id check, and the error names the text.
  for (std::string_view id : {"", "..", "a/b", "../../etc/passwd", "x y"}) {
    auto path = alarm_file(id);
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().message, "INVALID_ID:" + std::string(id));
  }
  // The refused ids created nothing on disk. Only the valid id pem creates the pulses folder, as
  // it returns its path.
  EXPECT_FALSE(fs::exists(scratch.vmr_home() / "pulses"));
  EXPECT_EQ(*alarm_file("pem"), scratch.vmr_home() / "pulses" / "pem.json");
  EXPECT_TRUE(fs::is_directory(scratch.vmr_home() / "pulses"));
}

TEST_F(Alarms, AppendsFromManyWritersAtOnceLoseNothing) {
  // One entry is seeded, then eight threads append ten entries each, every one with a distinct
  // epoch.
  const fs::path path = *alarm_file("pem");
  ASSERT_TRUE(append_alarm(path, {1, "first"}));
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(append_alarm(path, {1000 + w * 100 + i, "w" + std::to_string(w)}));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  AlarmList entries = load_with_mtime(path).entries;
  // All 81 entries survive, the seed stays first, and all epochs are distinct, so no append
  // overwrote another.
  ASSERT_EQ(entries.size(), 1u + kWriters * kEach);
  EXPECT_EQ(entries.front(), (AlarmEntry{1, "first"}));
  std::set<std::int64_t> epochs;
  for (const AlarmEntry& e : entries) epochs.insert(e.epoch);
  EXPECT_EQ(epochs.size(), entries.size());
}

}  // namespace
}  // namespace tamsel
