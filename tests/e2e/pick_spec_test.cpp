// `live pick-spec` through the built binary, in a repository folder named
// "repo".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each test runs `live pick-spec` with any extra arguments after it, in a plain folder named
// "repo" created by SetUp.
class PickSpecCommand : public HomeTest {
 protected:
  fs::path repo = scratch.root() / "repo";
  void SetUp() override { fs::create_directories(repo); }
  RunResult pick_spec(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"live", "pick-spec"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tamsel(args, {.cwd = repo});
  }
};

// With no id file, the spec is "prompt-new" and offers three ids, each made from the folder name
// "repo" plus a role suffix.
TEST_F(PickSpecCommand, PrintsTheSpecOfTheFolderItRunsIn) {
  RunResult fresh = pick_spec();
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  ASSERT_TRUE(fresh.out.ends_with("}\n"));
  Json spec = Json::parse(fresh.out);
  EXPECT_EQ(spec["kind"], "prompt-new");
  std::vector<std::string> labels;
  for (const auto& option : spec["options"]) labels.push_back(option["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"repo-bug-handler", "repo-executor", "repo-planner"}));

  // Once `LIVE_AGENT_IDS.json` lists a single id that is also `last_used`, the spec becomes "auto"
  // with that id.
  write_file(repo / ".claude" / "LIVE_AGENT_IDS.json",
             R"({"version": 2, "ids": [{"id": "pemrose", "last_active": "2026-01-02T03:04:05Z"}], )"
             R"("last_used": "pemrose"})");
  RunResult one = pick_spec();
  EXPECT_EQ(one.out, "{\"kind\":\"auto\",\"id\":\"pemrose\"}\n");

  // `--resolve` reports on the named id: it is in this repository's history, it is not live, and
  // no other repository has it.
  RunResult resolved = pick_spec({"--resolve", "pemrose"});
  EXPECT_EQ(resolved.out,
            "{\"kind\":\"resolve\",\"name\":\"pemrose\",\"in_this_repo_history\":true,"
            "\"live\":false,\"other_repos\":[]}\n");
}

}  // namespace
}  // namespace tamsel::test
