/*
 * Tests for worker perches: the counter text that picks a worker's number, the folder made under
 * the parent perch for each worker, its info record, the lookup of a worker by agent id, and
 * numbering when several processes spawn at once. Each spawn reads the parent's .working-counter
 * and takes the next number. It rewrites the counter as the bare number, then creates
 * nested/<parent>-w<n> with an inbox folder, a ready file and info.json.
 */
#include "common/perch/worker_perch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "common/perch/home.hpp"
#include "base/json_strict.hpp"
#include "common/perch/types.hpp"
#include "support/forked.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ostringstream text;
  // Reads the whole file in binary so counter and record texts compare exactly.
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(WorkerNumber, FollowsAUsableCounterAndElseStartsAtOne) {
  struct Case {
    const char* counter;
    std::uint32_t next;
  };
  // Whitespace around the digits and a single plus sign are accepted. Texts that are not a plain
  // non-negative integer restart at one, and so do counters of 4294967295 or more, while
  // 4294967294 still gives 4294967295.
  const Case cases[] = {{"7\n", 8},       {"  41 ", 42},     {"+3", 4},       {"0", 1},
                        {"", 1},          {"seven", 1},      {"-2", 1},       {"1.5", 1},
                        {"++3", 1},       {"4294967294", 4294967295u},        {"4294967295", 1},
                        {"4294967296", 1}};
  for (const auto& c : cases) EXPECT_EQ(next_worker_number(c.counter), c.next) << c.counter;
}

class WorkerPerch : public test::HomeTest {
 protected:
  // Each test starts with a parent perch under the tamselery folder; workers are made below it, in
  // nested.
  fs::path parent = test::make_perch(tamselery_dir() / "pemrose");
};

TEST_F(WorkerPerch, NestsUnderTheParentWithInboxReadyAndRecord) {
  ASSERT_EQ(spawn_worker_perch("pemrose", "s-1", "agent-a"), "pemrose-w1");
  ASSERT_EQ(spawn_worker_perch("pemrose", std::nullopt, std::nullopt), "pemrose-w2");
  for (const char* id : {"pemrose-w1", "pemrose-w2"}) {
    const fs::path dir = parent / "nested" / id;
    EXPECT_TRUE(fs::is_directory(dir / "inbox")) << id;
    EXPECT_TRUE(fs::is_regular_file(dir / "ready")) << id;
    // Workers are not created as top-level perches beside their parent.
    EXPECT_FALSE(fs::exists(tamselery_dir() / id)) << id;
  }
  // Two spawns leave the counter at 2, written without a newline.
  EXPECT_EQ(read_all(parent / ".working-counter"), "2");

  auto record = json::parse(read_all(parent / "nested" / "pemrose-w1" / "info.json"));
  ASSERT_TRUE(record);
  std::vector<std::string> keys;
  for (const auto& [key, _] : record->items()) keys.push_back(key);
  // Key order of a worker record: cwd and parent_pid are left out, and parent_id and agent_id
  // follow the required keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"tamsel_id", "started", "mode", "pid", "session_id",
                                            "state", "parent_id", "agent_id"}));
  EXPECT_EQ((*record)["mode"], "working");
  EXPECT_EQ((*record)["state"], "working");
  // A worker record has pid 0, and its mode and state are both working.
  EXPECT_EQ((*record)["pid"], 0);
  EXPECT_EQ((*record)["session_id"], "s-1");
  EXPECT_EQ((*record)["parent_id"], "pemrose");
  EXPECT_EQ((*record)["agent_id"], "agent-a");
  // Local time with a "%:z" offset: 2025-01-02T03:04:05+00:00.
  const std::string started = (*record)["started"];
  // The 25-character length pins the date-time-offset layout, and the suffix pins the offset this
  // test expects.
  EXPECT_EQ(started.size(), 25u) << started;
  EXPECT_EQ(started.substr(19), "+00:00") << started;

  auto second = read_info_json(parent / "nested" / "pemrose-w2" / "info.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session_id, "");
  // A spawn without a session or an agent stores an empty session_id and no agent_id.
  EXPECT_EQ(second->agent_id, std::nullopt);

  EXPECT_EQ(find_worker_of_agent("pemrose", "agent-a"), parent / "nested" / "pemrose-w1");
  EXPECT_EQ(find_worker_of_agent("pemrose", "agent-b"), std::nullopt);
  // With its ready file removed the worker is no longer found, so lookup returns only workers
  // marked ready.
  fs::remove(parent / "nested" / "pemrose-w1" / "ready");
  EXPECT_EQ(find_worker_of_agent("pemrose", "agent-a"), std::nullopt);
}

TEST_F(WorkerPerch, CounterTextDecidesTheNextNumberAndIsRewrittenBare) {
  std::ofstream(parent / ".working-counter") << "7\n";
  EXPECT_EQ(spawn_worker_perch("pemrose", std::nullopt, std::nullopt), "pemrose-w8");
  EXPECT_EQ(read_all(parent / ".working-counter"), "8");
  // The old counter is replaced, so the unparsable text alone decides and the numbering restarts
  // at one.
  std::ofstream(parent / ".working-counter", std::ios::trunc) << "not a number";
  EXPECT_EQ(spawn_worker_perch("pemrose", std::nullopt, std::nullopt), "pemrose-w1");
}

TEST_F(WorkerPerch, WithoutAParentPerchTheNumberIsStillUsedAndABadIdMakesNothing) {
  // Without a parent perch, the spawn makes the folders it needs and still starts at one.
  EXPECT_EQ(spawn_worker_perch("tarvik", std::nullopt, std::nullopt), "tarvik-w1");
  EXPECT_TRUE(fs::exists(tamselery_dir() / "tarvik" / "nested" / "tarvik-w1" / "info.json"));
  // An id that would reach outside the tamselery folder, and an empty id, are refused with
  // nullopt.
  EXPECT_EQ(spawn_worker_perch("../x", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(spawn_worker_perch("", std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(WorkerPerch, SubagentsStartingTogetherGetNumbersOfTheirOwn) {
  constexpr int kStarts = 8;
  // Eight child processes spawn at once, and each reports whether its spawn gave a name.
  ASSERT_TRUE(test::run_in_children(kStarts, [](int) {
    return spawn_worker_perch("pemrose", std::nullopt, std::nullopt).has_value();
  }));
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(parent / "nested")) {
    made.insert(entry.path().filename().string());
  }
  // Eight distinct folders and a final counter of 8 show that each spawn took its own number and
  // no update was lost.
  EXPECT_EQ(made.size(), static_cast<std::size_t>(kStarts));
  EXPECT_EQ(read_all(parent / ".working-counter"), std::to_string(kStarts));
}

}  // namespace
}  // namespace tamsel
