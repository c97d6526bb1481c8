/*
 * Tests set_up_perch. It checks the id and parent of a PerchSetup, and on refusal fails with
 * INVALID_ID without creating any perch. Otherwise it places the perch as perch_path does, writes
 * info.json and the ready file, and makes the inbox. When it rewrites a perch that already has a
 * record, project_history is carried over. record_at reads the written record back through
 * InfoJson::deserialize.
 */
#include "common/perch/perch_setup.hpp"

#include <gtest/gtest.h>

#include "common/perch/atomic_write.hpp"
#include "common/perch/home.hpp"
#include "base/text_file.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class PerchSetupTest : public test::HomeTest {
 protected:
  // Builds a PerchSetup with only the id and parent set; each test fills in the remaining fields
  // itself.
  static PerchSetup setup_of(std::string id, std::optional<std::string> parent = std::nullopt) {
    PerchSetup setup;
    setup.id = std::move(id);
    setup.parent = std::move(parent);
    return setup;
  }
  static InfoJson record_at(const fs::path& perch) {
    return *InfoJson::deserialize(*read_text_file(perch / "info.json"));
  }
};

TEST_F(PerchSetupTest, WritesRecordReadyAndInbox) {
  // The state, pid, session and working folder set here must appear unchanged in the record.
  PerchSetup setup = setup_of("tarvik");
  setup.state = PerchState::Live;
  setup.pid = PidValue::number(4242);
  setup.session_id = "s-1";
  setup.cwd = "/repo/foo";
  auto perch = set_up_perch(setup);
  ASSERT_TRUE(perch) << perch.error().message;
  EXPECT_EQ(*perch, tamselery_dir() / "tarvik");
  EXPECT_TRUE(fs::is_regular_file(*perch / "ready"));
  EXPECT_TRUE(fs::is_directory(*perch / "inbox"));
  InfoJson record = record_at(*perch);
  EXPECT_EQ(record.tamsel_id, "tarvik");
  EXPECT_EQ(record.pid, PidValue::number(4242));
  EXPECT_EQ(record.state, PerchState::Live);
  EXPECT_EQ(record.session_id, "s-1");
  EXPECT_EQ(record.cwd, "/repo/foo");
  EXPECT_EQ(record.parent_id, std::nullopt);
  // started was not given in the setup, so set_up_perch must fill it in.
  EXPECT_FALSE(record.started.empty());
}

TEST_F(PerchSetupTest, NestedPerchesRecordTheirParent) {
  auto given = set_up_perch(setup_of("tarvik-psyche", "pemrose"));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, tamselery_dir() / "pemrose" / "nested" / "tarvik-psyche");
  EXPECT_EQ(record_at(*given).parent_id, "pemrose");

  auto inferred = set_up_perch(setup_of("tarvik-w3"));
  ASSERT_TRUE(inferred);
  EXPECT_EQ(*inferred, tamselery_dir() / "tarvik" / "nested" / "tarvik-w3");
  EXPECT_EQ(record_at(*inferred).parent_id, "tarvik");
}

TEST_F(PerchSetupTest, ARestartKeepsTheProjectHistory) {
  fs::path perch = tamselery_dir() / "tarvik";
  fs::create_directories(perch);
  // The record written beforehand has the text pid "BUSY" and one project_history entry. The
  // rewrite must replace the pid and keep the entry.
  ASSERT_TRUE(atomic_write_string(
      perch / "info.json",
      R"({"tamsel_id":"tarvik","started":"old","mode":"listen","pid":"BUSY","session_id":"","state":"live",)"
      R"("project_history":[{"name":"app","branch":"main","first_seen":"2026-05-21T08:00:00Z","last_seen":"2026-05-21T08:00:00Z"}]})"));
  PerchSetup again = setup_of("tarvik");
  again.pid = PidValue::number(7);
  ASSERT_TRUE(set_up_perch(again));
  InfoJson record = record_at(perch);
  EXPECT_EQ(record.pid, PidValue::number(7));
  ASSERT_EQ(record.project_history.size(), 1u);
  EXPECT_EQ(record.project_history[0].name, "app");
}

TEST_F(PerchSetupTest, RefusesInvalidIdsAndWritesNothing) {
  for (auto [id, parent] : {std::pair<std::string, std::optional<std::string>>{"../x", std::nullopt},
                            {"", std::nullopt},
                            {"x-psyche", ".."},
                            {"x-psyche", "a/b"}}) {
    auto done = set_up_perch(setup_of(id, parent));
    ASSERT_FALSE(done);
    // The error names the part refused. For ("x-psyche", "..") the message is "INVALID_ID:.."
    // because the parent is judged as well as the id.
    EXPECT_EQ(done.error().message, "INVALID_ID:" + (parent ? *parent : id));
  }
  // No refused setup left anything under tamselery.
  EXPECT_TRUE(fs::is_empty(tamselery_dir()));
}

}  // namespace
}  // namespace tamsel
