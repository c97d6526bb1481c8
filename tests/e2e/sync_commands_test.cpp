#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/perch/home.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kDisabledLine =
    "sync disabled; doctor will report state=failing. Re-run /vmr:psyche-sync-setup without "
    "--disable to re-enable.\n";

class SyncCommandsTest : public HomeTest {
 protected:
  fs::path settings() { return scratch.vmr_home() / "settings.json"; }
  Json stored() { return Json::parse(read_file(settings())); }
};

TEST_F(SyncCommandsTest, DisableStopsTheSyncAndKeepsEverythingElse) {
  write_file(settings(), R"({"other_tool": {"foo": "bar"}, "sync": {"state": "enabled",
    "remote_url": "https://example.invalid/r.git", "consecutive_failures": 3,
    "recovered_aborts": 2, "next_retry_after_ts": "2099-01-01T00:00:00Z"}, "last": 1})");
  RunResult r = run_tamsel({"psyche-sync-setup", "--disable"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), 111u);
  EXPECT_EQ(r.out, kDisabledLine);

  Json file = stored();
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"other_tool", "sync", "last"}));
  EXPECT_EQ(file["other_tool"], Json::parse(R"({"foo": "bar"})"));
  Json sync = file["sync"];
  ASSERT_TRUE(sync["last_failure_ts"].is_string());
  EXPECT_TRUE(std::regex_match(sync["last_failure_ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  sync.erase("last_failure_ts");
  EXPECT_EQ(
      sync.dump(),
      R"({"state":"failing","remote_url":"https://example.invalid/r.git",)"
      R"("last_prompted_ts":null,"remind_after_ts":null,"acked_ts":null,)"
      R"("consecutive_failures":0,"recovered_aborts":2,"last_failure_reason":"user-disabled",)"
      R"("next_retry_after_ts":null})");
}

TEST_F(SyncCommandsTest, DisableWithoutSettingsWritesTheDefaultRecordStopped) {
  RunResult r = run_tamsel({"psyche-sync-setup", "--disable"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kDisabledLine);
  Json sync = stored()["sync"];
  EXPECT_EQ(sync["state"], "failing");
  EXPECT_TRUE(sync["remote_url"].is_null());
  EXPECT_EQ(sync["last_failure_reason"], "user-disabled");
  EXPECT_EQ(sync["consecutive_failures"], 0);
  EXPECT_TRUE(sync["next_retry_after_ts"].is_null());
  struct stat st {};
  ASSERT_EQ(stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(SyncCommandsTest, AFailedSaveWarnsInsteadOfConfirming) {
  write_file(settings(), "{ this is not valid json ]]]");
  RunResult r = run_tamsel({"psyche-sync-setup", "--disable"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("WARNING: ")) << r.err;
  EXPECT_EQ(read_file(settings()), "{ this is not valid json ]]]");
}

TEST_F(SyncCommandsTest, SetupWithoutDisableSwitchesTheSyncBackOnWithTheKnownRemote) {
  // Nothing known: nothing written, and the user is told how to give a remote.
  RunResult none = run_tamsel({"psyche-sync-setup"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("sync not enabled: no sync remote is known.")) << none.err;
  EXPECT_FALSE(fs::exists(settings()));

  // A remote given by hand to the seed repository is taken up.
  init_repo(seed_path());
  git(seed_path(), {"remote", "add", "origin", "https://bob:secret@example.invalid/r.git"});
  RunResult first = run_tamsel({"psyche-sync-setup"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "sync enabled; remote https://***@example.invalid/r.git\n");
  EXPECT_EQ(stored()["sync"]["remote_url"], "https://bob:secret@example.invalid/r.git");

  // After a disable, the recorded remote comes back and the failure is cleared.
  ASSERT_EQ(run_tamsel({"psyche-sync-setup", "--disable"}).exit_code, 0);
  git(seed_path(), {"remote", "remove", "origin"});
  RunResult again = run_tamsel({"psyche-sync-setup"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  Json sync = stored()["sync"];
  EXPECT_EQ(sync["state"], "enabled");
  EXPECT_EQ(sync["remote_url"], "https://bob:secret@example.invalid/r.git");
  EXPECT_TRUE(sync["last_failure_reason"].is_null());
  EXPECT_TRUE(sync["last_failure_ts"].is_null());
  EXPECT_EQ(sync["consecutive_failures"], 0);
}

TEST_F(SyncCommandsTest, SetupRefusesARemoteThatLooksLikeAnOption) {
  write_file(settings(), R"({"sync": {"state": "failing", "remote_url": "--upload-pack=x"}})");
  RunResult r = run_tamsel({"psyche-sync-setup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(stored()["sync"]["state"], "failing");
}

TEST_F(SyncCommandsTest, SyncPullAsyncPullsSilentlyAndAlwaysExitsZero) {
  for (const auto& args : {std::vector<std::string>{"sync-pull-async", "--agent", "pemrose"},
                           {"sync-pull-async", "--agent", "../etc", "--project", "x"}}) {
    RunResult r = run_tamsel(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  fs::path remote = scratch.root() / "remote.git";
  fs::path wt = scratch.vmr_home() / "psyches" / "tracked" / "agents" / "pemrose";
  make_worktree_behind_remote(wt, "a-pemrose", remote, scratch.root() / "other");
  write_file(settings(),
             R"({"sync": {"state": "enabled", "remote_url": ")" + remote.string() + R"("}})");

  RunResult r = run_tamsel({"sync-pull-async", "--agent", "pemrose"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(wt / "live_context.md"), "two\n");
  EXPECT_EQ(stored()["sync"]["consecutive_failures"], 0);
}

// The pull of every prompt leaves git's automatic maintenance alone: fetch
// and rebase start no `git maintenance` or `git gc` of their own.
TEST_F(SyncCommandsTest, APullStartsNoMaintenance) {
  fs::path remote = scratch.root() / "remote.git";
  fs::path wt = scratch.vmr_home() / "psyches" / "tracked" / "agents" / "pemrose";
  make_worktree_behind_remote(wt, "a-pemrose", remote, scratch.root() / "other");
  write_file(settings(),
             R"({"sync": {"state": "enabled", "remote_url": ")" + remote.string() + R"("}})");
  auto calls = traced_calls({"sync-pull-async", "--agent", "pemrose"}, "execve");
  if (!calls) GTEST_SKIP() << "needs strace";
  std::vector<std::string> git_runs;
  for (const std::string& line : *calls) {
    if (line.find("execve(") != std::string::npos && line.find("git") != std::string::npos) {
      git_runs.push_back(line);
    }
  }
  auto runs = [&](const std::string& word) {
    return std::count_if(git_runs.begin(), git_runs.end(), [&](const std::string& line) {
      return line.find("\"" + word + "\"") != std::string::npos;
    });
  };
  EXPECT_EQ(runs("fetch"), 1);
  EXPECT_EQ(runs("rebase"), 1);
  EXPECT_EQ(runs("maintenance"), 0);
  EXPECT_EQ(runs("gc"), 0);
  EXPECT_EQ(read_file(wt / "live_context.md"), "two\n");
}

}  // namespace
}  // namespace tamsel::test
