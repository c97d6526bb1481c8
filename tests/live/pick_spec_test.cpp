/*
 * Tests build_spec, which reads the current repository's roster and the perches under
 * tamselery_dir and returns a JSON question: three starters ("prompt-new"), a single offline agent
 * ("auto"), a choice among offline agents ("pick"), forks of live agents ("all-live"), or, given a
 * name, a "resolve" report. The PickSpec fixture changes into a scratch folder named "repo" for
 * each test, and the starter names are taken from that folder name. roster and perch write the
 * files by hand, with times counted back from now. repo_starter_prefix and same_path are also
 * tested on their own.
 */
#include "live/pick_spec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

#include "common/perch/agent_ids.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "base/time.hpp"
#include "common/perch/types.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::int64_t kHour = 3600;
// Ages are in seconds, subtracted from now_epoch.
constexpr std::int64_t kDay = 24 * kHour;

// A scratch home whose working folder is a repository folder named "repo",
// with a roster and perches written by hand.
class PickSpec : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(repo_);
    // build_spec works from the current folder, so the repo must be entered first.
    fs::current_path(repo_);
  }
  // The folder is restored so that later tests do not start inside the scratch home.
  void TearDown() override { fs::current_path(old_cwd_); }

  // Roster entries, each active `age` seconds ago.
  void roster(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
    agent_ids::AgentIdsFile file;
    // Each age becomes an ISO UTC time that many seconds before now.
    for (const auto& [id, age] : entries) file.ids.push_back({id, format_iso_utc(now_epoch() - age)});
    ASSERT_TRUE(agent_ids::write_to(repo_ / agent_ids::kRosterPath, file));
  }
  // A flat perch; online means `ready` and the listener as its pid.
  void perch(const std::string& id, bool online, const std::optional<std::string>& cwd,
             const std::string& tamsel_id = "") {
    const fs::path dir = tamselery_dir() / id;
    fs::create_directories(dir);
    // tamsel_id defaults to the folder's id; passing another id makes a perch recorded under a
    // different id, as the worker pemrose-w1 is. The pid comes from listener_.
    const auto info =
        InfoJson::create(tamsel_id.empty() ? id : tamsel_id, "live", listener_.number(id), "",
                         PerchState::Live, std::nullopt, cwd);
    std::ofstream(dir / "info.json") << info.serialize();
    // An offline perch is simply one without a ready file.
    if (online) std::ofstream(dir / "ready") << "";
  }
  static std::vector<std::string> labels(const Json& spec) {
    std::vector<std::string> out;
    for (const auto& o : spec["options"]) out.push_back(o["label"]);
    return out;
  }
  static std::vector<std::string> keys(const Json& spec) {
    std::vector<std::string> out;
    // Keys are collected in the order the spec holds them, so the tests also check key order.
    for (const auto& [key, value] : spec.items()) out.push_back(key);
    return out;
  }

  test::ScratchHome scratch;
  fs::path repo_ = scratch.root() / "repo";
  fs::path old_cwd_;
  const test::StandIn listener_ =
      test::StandIn::listener({"gone-dir", "last", "live-one", "pemrose", "pemrose-w1", "tarvik"});
};

// No roster, and a roster whose ids all break the id rule (they are never
// offered), leave nobody to offer: starters, never an empty question.
TEST_F(PickSpec, AnEmptyRosterOffersThreeStartersNamedAfterTheFolder) {
  const std::vector<std::vector<std::pair<std::string, std::int64_t>>> rosters = {
      {}, {{"bad id", kHour}, {"../up", 2 * kHour}, {std::string(65, 'a'), 0}}};
  for (const auto& entries : rosters) {
    // The empty roster writes no roster file at all.
    if (!entries.empty()) roster(entries);
    const Json spec = build_spec(std::nullopt);
    EXPECT_EQ(keys(spec),
              (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
    EXPECT_EQ(spec["kind"], "prompt-new") << entries.size();
    EXPECT_EQ(labels(spec),
              (std::vector<std::string>{"repo-bug-handler", "repo-executor", "repo-planner"}));
    EXPECT_EQ(spec["options"][0]["description"], "starter: bug investigation specialist");
    const std::string body = spec["body_addendum"];
    EXPECT_TRUE(body.starts_with(
        "No agents in this repo's history yet. Pick a starter or type your own short single-word "
        "ID.\n\nFull starter pool:\n- repo-bug-handler"))
        << body;
    EXPECT_NE(body.find("\n- repo-runner \u2014 starter: build/CI runs\n"), std::string::npos);
    EXPECT_TRUE(
        body.ends_with("\n\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)"));
  }
}

TEST_F(PickSpec, OneOfflineAgentIsLaunchedWithoutAQuestion) {
  // pemrose has no perch, so it is offline; tarvik is online and "bad id" is dropped, which leaves
  // one candidate and no question.
  roster({{"pemrose", kHour}, {"tarvik", 2 * kHour}, {"bad id", kHour}});
  perch("tarvik", true, std::nullopt);
  EXPECT_EQ(json::dump_compact(build_spec(std::nullopt)), R"({"kind":"auto","id":"pemrose"})");
}

TEST_F(PickSpec, SeveralOfflineAgentsAreAskedAboutNewestFirst) {
  // live-one is online and left out; of the five offline agents the options hold the three newest,
  // and the body lists all five.
  roster({{"alder", 5 * kDay}, {"pemrose", 3 * kHour}, {"birch", kDay}, {"cedar", 6 * kDay},
          {"zeta", kDay}, {"live-one", 0}});
  perch("live-one", true, std::nullopt);
  const Json spec = build_spec(std::nullopt);
  EXPECT_EQ(spec["kind"], "pick");
  EXPECT_EQ(spec["question"], "Which agent to launch?");
  // Equal times: the smaller id first.
  EXPECT_EQ(labels(spec), (std::vector<std::string>{"pemrose", "birch", "zeta"}));
  EXPECT_EQ(spec["options"][0]["description"], "3h ago");
  EXPECT_EQ(spec["body_addendum"],
            "All known agents in this repo:\n- pemrose \u2014 3h ago\n- birch \u2014 1d ago\n"
            "- zeta \u2014 1d ago\n- alder \u2014 5d ago\n- cedar \u2014 6d ago\n\n"
            "(Or type a different name as 'Other'.)");
}

TEST_F(PickSpec, AnUnreadableTimeSortsLastAndCountsFrom1970) {
  agent_ids::AgentIdsFile file;
  // "yesterday" cannot be read, so it is counted as 1970: it sorts last and its age is given in
  // years.
  file.ids = {{"old", "yesterday"}, {"new", format_iso_utc(now_epoch() - 60)}};
  ASSERT_TRUE(agent_ids::write_to(repo_ / agent_ids::kRosterPath, file));
  const Json spec = build_spec(std::nullopt);
  EXPECT_EQ(labels(spec), (std::vector<std::string>{"new", "old"}));
  EXPECT_TRUE(spec["options"][1]["description"].get<std::string>().ends_with("y ago"));
}

TEST_F(PickSpec, WhenAllAreLiveItOffersForksAndTellsWhereEachRuns) {
  roster({{"pemrose", kHour}, {"tarvik", 2 * kHour}, {"gone-dir", 3 * kHour}, {"last", 4 * kHour}});
  perch("pemrose", true, std::nullopt);
  perch("tarvik", true, (scratch.root() / "other-repo").string());
  // A folder that no longer exists is compared as recorded.
  perch("gone-dir", true, (scratch.root() / "gone" / ".." / "repo").string());
  perch("last", true, repo_.string());
  const Json spec = build_spec(std::nullopt);
  // Unlike the other kinds, all-live carries no body_addendum.
  EXPECT_EQ(keys(spec), (std::vector<std::string>{"kind", "header", "question", "options"}));
  EXPECT_EQ(spec["kind"], "all-live");
  EXPECT_EQ(labels(spec),
            (std::vector<std::string>{"Fork pemrose", "Fork tarvik", "Fork gone-dir"}));
  EXPECT_EQ(spec["options"][0]["description"], "live (1h ago, this repo)");
  EXPECT_EQ(spec["options"][1]["description"], "live (2h ago, other repo)");
  EXPECT_EQ(spec["options"][2]["description"], "live (3h ago, other repo)");
}

TEST_F(PickSpec, ResolveTellsHistoryLivenessAndOtherRepositories) {
  struct Case {
    std::string name;
    bool in_roster;
    bool online;
    std::optional<std::string> cwd;
    bool live;
    std::vector<std::string> others;
  };
  const std::string here = repo_.string();
  const std::string other = (scratch.root() / "other-repo").string();
  // other_repos names the last component of each other folder, or "<unknown>" when a perch records
  // no folder and the name is not in the roster; live follows the ready file.
  const Case cases[] = {
      {"no perch", true, false, std::nullopt, false, {}},
      {"online here", true, true, here, true, {}},
      {"offline elsewhere", true, false, other, false, {"other-repo"}},
      {"online elsewhere, not in roster", false, true, other, true, {"other-repo"}},
      {"no folder, not in roster", false, true, std::nullopt, true, {"<unknown>"}},
      {"no folder, in roster", true, false, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tamselery_dir());
    // Each case starts with no perches and no roster left over from the one before.
    fs::remove_all(repo_ / ".claude");
    if (c.in_roster) roster({{"pemrose", kHour}});
    if (c.name != "no perch") perch("pemrose", c.online, c.cwd);
    // Online, in another repo, recorded as pemrose, and still never in live or other_repos.
    perch("pemrose-w1", true, other, "pemrose");  // a worker never counts
    const Json spec = build_spec("pemrose");
    EXPECT_EQ(keys(spec), (std::vector<std::string>{"kind", "name", "in_this_repo_history", "live",
                                                    "other_repos"}));
    EXPECT_EQ(spec["in_this_repo_history"], c.in_roster);
    EXPECT_EQ(spec["live"], c.live);
    EXPECT_EQ(spec["other_repos"].get<std::vector<std::string>>(), c.others);
  }
}

TEST_F(PickSpec, ResolveRefusesANameThatIsNoIdAndReadsNothing) {
  // An invalid name is reported with the reason and false/empty answers, and nothing is read.
  EXPECT_EQ(json::dump_compact(build_spec("../etc/passwd")),
            R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id )"
            R"('../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,)"
            R"("live":false,"other_repos":[]})");
}

TEST(PickSpecParts, StarterPrefixKeepsIdCharactersUpTo52) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"my.project", "myproject"}, {"foo bar", "foobar"}, {"repo(1)", "repo1"},
      {"a-B_9", "a-B_9"},          {".", std::nullopt},   {"", std::nullopt},
      {"...", std::nullopt},       {"d\u00e9j\u00e0", "dj"},
      {std::string(60, 'a'), std::string(52, 'a')},
  };
  for (const auto& [name, prefix] : cases) EXPECT_EQ(repo_starter_prefix(name), prefix) << name;
  for (const char* starter : {"bug-handler", "executor", "planner", "reviewer", "architect",
                              "debugger", "scout", "mapper", "tester", "runner"}) {
    // 52 characters plus "-" plus the longest starter, "bug-handler", make exactly 64, the limit.
    EXPECT_TRUE(id_is_valid(std::string(52, 'a') + "-" + starter)) << starter;
  }
}

TEST(PickSpecParts, PathsCompareByComponents) {
  EXPECT_TRUE(same_path("/home/u/repo", "/home/u/repo"));
  // Doubled and trailing separators do not matter, and backslashes count as slashes.
  EXPECT_TRUE(same_path("/home//u/repo/", "/home/u/repo"));
  EXPECT_TRUE(same_path("\\home\\u\\repo", "/home/u/repo"));
  // Case matters, a relative path never equals an absolute one, and an empty path matches nothing.
  EXPECT_FALSE(same_path("/home/u/Repo", "/home/u/repo"));
  EXPECT_FALSE(same_path("home/u/repo", "/home/u/repo"));
  EXPECT_FALSE(same_path("", "/home/u/repo"));
}

}  // namespace
}  // namespace tamsel
