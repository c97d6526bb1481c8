#include "common/context/context_blocks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "common/context/slice_router.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "common/perch/types.hpp"
#include "support/git_repo.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::write_file;

const std::string kNoLive = "CURRENT_LIVE_CONTEXT:\n(none \u2014 first commune)";

// The Self "agent" in a scratch home; the process stands in the repository
// "work" unless a test moves it.
class Blocks : public test::TrackedTest {
 protected:
  // A perch record with a `cwd` and, as older records had, a top-level `project`.
  void record(const std::optional<std::string>& cwd,
              const std::optional<std::string>& legacy_project = std::nullopt) {
    auto doc = json::parse(
        InfoJson::create("agent", "live", 1, "s", PerchState::Live, std::nullopt, cwd).serialize());
    if (legacy_project) (*doc)["project"] = *legacy_project;
    write_file(tamselery_dir() / "agent" / "info.json", json::dump_pretty(*doc));
  }
  fs::path repo(const std::string& relative) {
    const fs::path path = scratch.root() / relative;
    test::init_repo(path);
    return path;
  }
};

TEST_F(Blocks, QuoteBothStoredSlicesWithoutTheirMarkers) {
  record(repo("my_resolved_repo").string());
  testing::internal::CaptureStderr();
  route_two_slice_with_precedence(
      "agent",
      "<live-context>---\nmachine: m\nproject: test_project\n---\nAGENT BODY\n</live-context>"
      "<project-context>PROJECT BODY MARKER</project-context>",
      "commune-inbound", "s", "direct");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(build_current_context_blocks("agent"),
            "CURRENT_LIVE_CONTEXT:\n---\nmachine: m\nproject: test_project\n---\nAGENT BODY"
            "\n\nCURRENT_PROJECT_CONTEXT (name=my_resolved_repo):\nPROJECT BODY MARKER");

  // The project comes from the record; the rest of the stamp from where we stand.
  const Stamp here = stamp();
  Stamp want = here;
  want.project = "my_resolved_repo";
  EXPECT_EQ(here.project, "work");
  EXPECT_EQ(resolve_self_project_stamp("agent"), want);
  EXPECT_EQ(want.head_sha, work_head());
}

TEST_F(Blocks, StandInTextsForSlicesNotYetWritten) {
  record(repo("first_commune_repo").string());
  EXPECT_EQ(build_current_context_blocks("agent"),
            kNoLive + "\n\nCURRENT_PROJECT_CONTEXT (name=first_commune_repo):\n(none \u2014 "
                      "first commune in project)");

  // An empty slice, or one that is only a marker, quotes as nothing.
  const fs::path worktree = *ensure_agent_worktree("agent");
  write_file(worktree / "live_context.md",
             "<!-- vmr:source=direct vmr:routed_at=2026-05-22T18:30:00Z -->\n");
  EXPECT_TRUE(build_current_context_blocks("agent")
                  .starts_with("CURRENT_LIVE_CONTEXT:\n\n\nCURRENT_PROJECT_CONTEXT"));
  // A slice that is no UTF-8 is as good as none.
  write_file(worktree / "live_context.md", "\xff\xfe");
  EXPECT_TRUE(build_current_context_blocks("agent").starts_with(kNoLive + "\n\n"));
}

TEST_F(Blocks, NeverTakeTheStoresOwnFolderForAProject) {
  fs::create_directories(tracked());
  const fs::path named_tracked = repo("elsewhere/tracked");
  const fs::path bare_tracked = scratch.root() / "loose" / "tracked";
  fs::create_directories(bare_tracked);
  struct Case {
    std::string name;
    std::optional<std::string> cwd;     // of the record; nothing: no record
    std::optional<std::string> legacy;  // the record's legacy `project`
    fs::path here;                      // where the process stands
    std::optional<std::string> blocks;  // the project header's name
    std::string stamp;                  // the stamp's project
  };
  const std::string root = tracked().string();
  const Case cases[] = {
      {"record in the store, process in work", root, {}, work_, "work", "work"},
      {"record and legacy key in the store, process in the store", root, "tracked", tracked(), {},
       ""},
      {"no record, process in the store", {}, {}, tracked(), {}, ""},
      {"no record, loose folder named tracked", {}, {}, bare_tracked, {}, ""},
      {"repository named tracked elsewhere", named_tracked.string(), "tracked", work_, "tracked",
       "tracked"},
      {"legacy key beside a cwd outside any repository", bare_tracked.string(), "legacy_p", work_,
       "work", "legacy_p"},
      {"empty legacy key", bare_tracked.string(), "", work_, "work", "work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tamselery_dir() / "agent");
    if (c.cwd || c.legacy) record(c.cwd, c.legacy);
    fs::current_path(c.here);
    const std::string blocks = build_current_context_blocks("agent");
    if (c.blocks) {
      EXPECT_NE(blocks.find("\n\nCURRENT_PROJECT_CONTEXT (name=" + *c.blocks + "):\n"),
                std::string::npos)
          << blocks;
    } else {
      EXPECT_EQ(blocks, kNoLive);
    }
    EXPECT_EQ(resolve_self_project_stamp("agent").project, c.stamp);
  }
}

TEST_F(Blocks, ALegacyProjectKeyStandsWhereTheRecordIsNoTypedRecord) {
  // A record without the typed fields, or with a `project` of another kind.
  struct Case {
    std::string text;
    std::string stamp;
  };
  const Case cases[] = {
      {R"({"project": "old_layout"})", "old_layout"},
      {R"({"project": "tracked"})", "tracked"},
      {R"({"project": 7})", "work"},
      {R"(["project", "x"])", "work"},
      {"not json", "work"},
  };
  for (const auto& c : cases) {
    write_file(tamselery_dir() / "agent" / "info.json", c.text);
    EXPECT_EQ(resolve_self_project_stamp("agent").project, c.stamp) << c.text;
  }
}

}  // namespace
}  // namespace tamsel
