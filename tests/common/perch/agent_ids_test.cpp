/*
 * Tests the roster file LIVE_AGENT_IDS.json. read_from parses it into an AgentIdsFile, write_to
 * writes it back as version 2 with two-space indentation, and bump refreshes or appends one id
 * under a lock file. The Roster fixture writes a roster into a project's .claude folder with put,
 * which also dates the file; slurp reads the bytes back. The tests cover reading version 1,
 * skipping malformed entries, repeated keys, which triggers set last_used, processes bumping at
 * once, and the ISO time helpers.
 */
#include "common/perch/agent_ids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/file_times.hpp"
#include "support/forked.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::agent_ids {
namespace {

namespace fs = std::filesystem;

class Roster : public test::HomeTest {
 protected:
  // Where the roster sits inside the scratch root's project folder.
  fs::path file() const { return scratch.root() / "project" / ".claude" / "LIVE_AGENT_IDS.json"; }
  // Writes `text` and dates the file 2024-03-01T12:00:00Z.
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
    // read_from fills in this modification time as last_active wherever an entry has none, which
    // is why tests compare against kBackfill.
    ASSERT_TRUE(
        platform::set_modified_time(file(), std::chrono::system_clock::from_time_t(1709294400)));
  }
  std::string slurp() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The file time that put sets, in the text form read_from gives it.
constexpr std::string_view kBackfill = "2024-03-01T12:00:00Z";

TEST_F(Roster, VersionOneReadsAndIsWrittenBackAsVersionTwoByteForByte) {
  put(R"({"ids":["pemrose","quill"],"last_used":"pemrose"})");
  // A version 1 file lists bare id strings. Each becomes an entry dated by the file's time, and
  // the version stays 1 in memory.
  const AgentIdsFile roster = read_from(file());
  EXPECT_EQ(
      roster,
      (AgentIdsFile{
          1, {{"pemrose", std::string(kBackfill)}, {"quill", std::string(kBackfill)}}, "pemrose"}));
  ASSERT_TRUE(write_to(file(), roster).has_value());
  // write_to writes version 2 with object entries here, although the roster it was given read as
  // version 1.
  EXPECT_EQ(slurp(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"pemrose\",\n"
            "      \"last_active\": \"2024-03-01T12:00:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"quill\",\n"
            "      \"last_active\": \"2024-03-01T12:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"pemrose\"\n"
            "}");
  // Reading the rewrite gives back the same entries, now with version 2.
  EXPECT_EQ(read_from(file()), (AgentIdsFile{2, roster.ids, "pemrose"}));

  // A default roster writes an empty ids array and an empty last_used.
  ASSERT_TRUE(write_to(file(), AgentIdsFile{}).has_value());
  EXPECT_EQ(slurp(), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST_F(Roster, ReadsEveryEntryFormAndSkipsWhatIsNoEntry) {
  // A last_used that is not a string reads as empty. Elements with no id, and elements that are
  // not objects, are skipped. An empty id string is kept. A missing or empty last_active gets the
  // backfill. The repeated pemrose is kept as a second entry.
  put(R"({"version":2,"last_used":7,"ids":[
        {"id":"pemrose","last_active":"2026-01-01T00:00:00Z"},
        {"id":"quill"}, {"id":"rook","last_active":""}, {"id":""}, {"last_active":"x"},
        "", 12, null, ["x"], {"id":"pemrose","last_active":"2026-02-02T00:00:00Z"}]})");
  const AgentIdsFile roster = read_from(file());
  EXPECT_EQ(roster.version, 2u);
  EXPECT_EQ(roster.last_used, "");
  EXPECT_EQ(roster.ids, (std::vector<AgentEntry>{{"pemrose", "2026-01-01T00:00:00Z"},
                                                 {"quill", std::string(kBackfill)},
                                                 {"rook", std::string(kBackfill)},
                                                 {"", std::string(kBackfill)},
                                                 {"pemrose", "2026-02-02T00:00:00Z"}}));
}

TEST_F(Roster, WhatIsNoRosterReadsAsEmpty) {
  // With no file at all, the roster reads as the default.
  EXPECT_EQ(read_from(file()), AgentIdsFile{});

  put("{not valid json");
  // Malformed JSON also reads as the default roster, but logs one line to stderr that names the
  // file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_from(file()), AgentIdsFile{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[agent_ids] malformed JSON at " + file().string() + ": ", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(" \u2014 treating as empty\n")) << err;

  testing::internal::CaptureStderr();
  // A file that is not valid UTF-8 reads as empty without logging. A top-level array and a
  // negative version each read as version 1 with no ids and no last_used.
  put("{\"ids\":[\"\xFF\"]}");  // not UTF-8: silent
  EXPECT_EQ(read_from(file()), AgentIdsFile{});
  put(R"(["pemrose"])");
  EXPECT_EQ(read_from(file()), (AgentIdsFile{1, {}, ""}));
  put(R"({"version":-2,"ids":[],"last_used":""})");
  EXPECT_EQ(read_from(file()), (AgentIdsFile{1, {}, ""}));
  // None of these three reads logs anything.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Roster, ARepeatedKeyTakesTheLaterValueAndLosesNoEntry) {
  // The entry names id twice and the roster names last_used twice; each time the later value is
  // the one read.
  put(R"({"version":2,"last_used":"quill","ids":[{"id":"quill","id":"pemrose",)"
      R"("last_active":"2020-01-01T00:00:00Z"}],"last_used":"pemrose"})");
  testing::internal::CaptureStderr();
  // bump must read this file and append rook without a malformed-JSON warning. Commune leaves
  // last_used alone.
  bump(file(), "rook", BumpTrigger::Commune);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const AgentIdsFile roster = read_from(file());
  // The first entry is pemrose with its date kept, and rook is appended after it.
  ASSERT_EQ(roster.ids.size(), 2u);
  EXPECT_EQ(roster.ids[0], (AgentEntry{"pemrose", "2020-01-01T00:00:00Z"}));
  EXPECT_EQ(roster.ids[1].id, "rook");
  EXPECT_EQ(roster.last_used, "pemrose");
}

TEST_F(Roster, BumpRefreshesOrAppendsAndOnlyStartOrReviveTakeLastUsed) {
  // Start on a missing roster creates it with one entry dated now and sets last_used to that id.
  bump(file(), "pemrose", BumpTrigger::Start);
  AgentIdsFile roster = read_from(file());
  ASSERT_EQ(roster.ids.size(), 1u);
  EXPECT_EQ(roster.last_used, "pemrose");
  EXPECT_LT(std::abs(iso_to_epoch(roster.ids[0].last_active) - std::time(nullptr)), 2);

  // Between them, these three triggers append quill once, and none of them moves last_used.
  for (auto trigger : {BumpTrigger::Commune, BumpTrigger::ReAttach, BumpTrigger::EchoCommune}) {
    bump(file(), "quill", trigger);
    EXPECT_EQ(read_from(file()).last_used, "pemrose");
  }
  // Two entries: quill was appended once, not three times.
  EXPECT_EQ(read_from(file()).ids.size(), 2u);
  // Revive, like Start, takes last_used.
  bump(file(), "rook", BumpTrigger::Revive);
  EXPECT_EQ(read_from(file()).last_used, "rook");

  put(R"({"version":2,"ids":[{"id":"pemrose","last_active":"2020-01-01T00:00:00Z"},)"
      R"({"id":"quill","last_active":"2020-02-02T00:00:00Z"}],"last_used":"quill"})");
  // Commune on an id already present refreshes only that entry's last_active, in place. The other
  // entry and last_used stay as they were.
  bump(file(), "pemrose", BumpTrigger::Commune);
  roster = read_from(file());
  ASSERT_EQ(roster.ids.size(), 2u);
  EXPECT_NE(roster.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(roster.ids[1], (AgentEntry{"quill", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(roster.last_used, "quill");
}

TEST_F(Roster, ProcessesBumpingAtOnceLoseNoId) {
  constexpr int kProcesses = 4;
  constexpr int kIds = 15;
  // Four child processes each bump 15 distinct ids at the same time. A lost update would show up
  // as fewer than 60 ids.
  ASSERT_TRUE(test::run_in_children(kProcesses, [&](int p) {
    for (int i = 0; i < kIds; ++i) bump(file(), fmt::format("p{}-a{}", p, i), BumpTrigger::Start);
    return true;
  }));
  std::set<std::string> ids;
  for (const auto& entry : read_from(file()).ids) ids.insert(entry.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kIds));
  // Nothing but the roster and its lock remains in the folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    names.insert(e.path().filename());
  }
  // The lock file beside the roster stays; no temporary from the writes is left.
  EXPECT_EQ(names, (std::set<std::string>{"LIVE_AGENT_IDS.json", "LIVE_AGENT_IDS.json.lock"}));
}

TEST(RosterTimes, IsoTextsAndTheirEpochs) {
  // Empty or unparsable text yields 0. An offset is applied, so 13:00 at +01:00 is the same
  // instant as 12:00Z.
  EXPECT_EQ(iso_to_epoch(""), 0);
  EXPECT_EQ(iso_to_epoch("not-a-timestamp"), 0);
  EXPECT_EQ(iso_to_epoch("2024-03-01T12:00:00Z"), 1709294400);
  EXPECT_EQ(iso_to_epoch("2024-03-01T13:00:00+01:00"), 1709294400);
  const std::string now = now_iso();
  // 20 characters is the length of the Z-suffixed form without fractional seconds, the same form
  // as kBackfill.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_LT(std::abs(iso_to_epoch(now) - std::time(nullptr)), 2);
}

}  // namespace
}  // namespace tamsel::agent_ids
