// `_echo-commune` as the psyche wrapper starts it: the built binary, the fake
// `claude` first on PATH, a Self whose session transcript sits in Claude
// Code's projects folder, and the briefs found in the spools afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/perch/atomic_write.hpp"
#include "common/claude/claude_paths.hpp"
#include "common/perch/home.hpp"
#include "common/context/slice_router.hpp"
#include "common/messaging/spool.hpp"
#include "common/perch/types.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

std::string user_line(const std::string& at, const std::string& text) {
  return R"({"type":"user","timestamp":")" + at + R"(","message":{"content":")" + text + R"("}})";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class EchoCommuneRun : public HomeTest {
 protected:
  void SetUp() override {
    const fs::path bin = scratch.root() / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(TAMSEL_FIXTURES) / "fake-claude", bin / "claude");
    scratch.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    scratch.set_env("FAKE_CLAUDE_DIR", fake_.string());
    scratch.set_env("FAKE_CLAUDE_ENV", "TAMSEL_ECHO_COMMUNE TAMSEL_SESSION_ID");
    scratch.set_env("TAMSEL_SESSION_ID", "the-outer-session");

    init_repo(app_);
    commit_file(app_, "README", "app\n", "app head");
    record(app_.string());
    transcript_ = scratch.claude_dir() / "projects" / encode_project_path(app_) / (kUuid + ".jsonl");
    write_file(transcript_,
               user_line("2024-04-20T07:59:59Z", "before the cursor") + "\n" +
                   user_line("2024-04-20T08:00:01Z", "the new turn") + "\n" +
                   R"({"type":"system","timestamp":"2024-04-20T08:00:02Z"})" + "\n");
    fs::create_directories(tamselery_dir() / "agent");
    write_last_commune_epoch("agent", kCursor);
    answer(R"({"type":"result","is_error":false,"result":"[COMMUNE]\nfirst brief\n[/COMMUNE]\n)"
           R"([COMMUNE]\nsecond <brief>\n[/COMMUNE]"})");
  }

  void record(const std::optional<std::string>& cwd) {
    const auto info = InfoJson::create("agent", "live", 1, kUuid, PerchState::Live, std::nullopt, cwd);
    write_file(tamselery_dir() / "agent" / "info.json", info.serialize());
  }
  void answer(const std::string& json, int exit_code = 0) {
    write_file(fake_ / "stdout", json);
    write_file(fake_ / "exit", std::to_string(exit_code));
  }
  RunResult echo(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"_echo-commune"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {kUuid, "agent", "agent-psyche"});
    return run_tamsel(args, {.cwd = scratch.root()});
  }
  std::vector<SpoolRow> spooled(const fs::path& perch) {
    auto rows = peek_all_at(tamselery_dir() / perch);
    return rows ? *rows : std::vector<SpoolRow>{};
  }
  std::vector<SpoolRow> psyche_rows() { return spooled("agent/nested/agent-psyche"); }
  std::vector<SpoolRow> self_rows() { return spooled("agent"); }
  std::string cursor() { return read_file(tamselery_dir() / "agent" / ".last-commune-epoch"); }
  fs::path run(int n) const { return fake_ / ("run-" + std::to_string(n)); }
  bool excerpts_left() const {
    for (const auto& entry : fs::directory_iterator(psyche_dir())) {
      if (entry.path().filename().string().starts_with("echo-input-")) return true;
    }
    return false;
  }

  fs::path fake_ = scratch.root() / "fake";
  fs::path app_ = scratch.root() / "app";
  fs::path transcript_;
};

TEST_F(EchoCommuneRun, DistilsTheNewTurnsAndSendsEachBriefToThePsycheAndTheSelf) {
  testing::internal::CaptureStderr();
  route_two_slice_with_precedence("agent", "<live-context>PRIOR LIVE BODY</live-context>",
                                  "commune-inbound", "s", "direct");
  testing::internal::GetCapturedStderr();

  // The model waits until the excerpt it was pointed at has been looked at.
  write_file(fake_ / "hold", "");
  const auto before = std::chrono::system_clock::now();
  auto running = std::async(std::launch::async, [&] { return echo({"--forward-to-self"}); });
  (void)eventually([&] { return fs::exists(run(1) / "environ"); });
  ASSERT_TRUE(fs::exists(run(1) / "environ"));
  const std::string prompt = read_file(run(1) / "stdin");
  const auto at = prompt.find(psyche_dir().string() + "/echo-input-");
  ASSERT_NE(at, std::string::npos) << prompt;
  const fs::path excerpt = prompt.substr(at, prompt.find(".jsonl", at) + 6 - at);
  EXPECT_EQ(read_file(excerpt), user_line("2024-04-20T08:00:01Z", "the new turn") + "\n");
  fs::remove(fake_ / "hold");
  const RunResult r = running.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  EXPECT_NE(prompt.find("CURRENT_LIVE_CONTEXT:\nPRIOR LIVE BODY"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("CURRENT_PROJECT_CONTEXT (name=app):"), std::string::npos);
  const std::vector<std::string> args = {
      "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
      "--disable-slash-commands", "--allowed-tools",
      "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
      psyche_dir().string(), "--add-dir", transcript_.parent_path().string()};
  EXPECT_EQ(lines_of(read_file(run(1) / "args")), args);
  EXPECT_EQ(fs::canonical(lines_of(read_file(run(1) / "cwd")).at(0)), fs::canonical(psyche_dir()));
  EXPECT_EQ(read_file(run(1) / "env"), "TAMSEL_ECHO_COMMUNE=1\nTAMSEL_SESSION_ID unset\n");
  EXPECT_FALSE(fs::exists(excerpt));

  const auto to_psyche = psyche_rows();
  const auto to_self = self_rows();
  ASSERT_EQ(to_psyche.size(), 2u);
  ASSERT_EQ(to_self.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(to_psyche[i].from_id, "");
    EXPECT_EQ(to_self[i].from_id, "agent-psyche");
    EXPECT_EQ(to_self[i].body, to_psyche[i].body);
    EXPECT_TRUE(to_psyche[i].body.starts_with(
        "<EVENT type=\"echo_commune\" from=\"agent-psyche\" timestamp=\""));
    EXPECT_NE(to_psyche[i].body.find(" machine=\"TESTBOX\" project=\"app\""), std::string::npos)
        << to_psyche[i].body;
    EXPECT_NE(to_psyche[i].body.find(" note=\"Echo commune brief \u2014 auto-fired\">"),
              std::string::npos);
  }
  EXPECT_TRUE(to_psyche[0].body.ends_with(">first brief</EVENT>"));
  EXPECT_TRUE(to_psyche[1].body.ends_with(">second &lt;brief&gt;</EVENT>"));
  EXPECT_GE(std::stoll(cursor()),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST_F(EchoCommuneRun, WithNothingNewOnlyAForcedRunAsksTheModel) {
  write_last_commune_epoch("agent", kCursor + 60);
  // The transcript is found without the recorded working folder too.
  record(std::nullopt);
  const RunResult quiet = echo();
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_FALSE(fs::exists(run(1)));
  EXPECT_TRUE(psyche_rows().empty());

  const RunResult forced = echo({"--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(read_file(run(1) / "stdin").find(" 0 JSON lines"), std::string::npos);
  EXPECT_EQ(lines_of(read_file(run(1) / "args")).back(), transcript_.parent_path().string());
  EXPECT_EQ(psyche_rows().size(), 2u);
  EXPECT_TRUE(self_rows().empty());
  EXPECT_FALSE(excerpts_left());
}

TEST_F(EchoCommuneRun, FailuresSendNothingAndAMissingTranscriptKeepsTheCursor) {
  struct Case {
    std::string name;
    std::string answer;
    int model_exit;
    bool transcript;
    int exit_code;
    std::size_t briefs;
    bool cursor_moves;
    std::string logged = "";  // a reason the run's log must give
  };
  const std::string empty_brief = R"({"type":"result","result":"[COMMUNE]\n[/COMMUNE]"})";
  const Case cases[] = {
      {"model fails", "{}", 3, true, 1, 0, true},
      // Claude Code tells why in its JSON answer and leaves stderr empty.
      {"model fails and says why",
       R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key"})", 1,
       true, 1, 0, true, "model run exited 1: Invalid API key\n"},
      {"model reports an error", R"({"is_error":true,"result":"x"})", 0, true, 1, 0, true,
       "model reported an error: x\n"},
      {"answer is no JSON", "[COMMUNE] x", 0, true, 1, 0, true},
      {"only an empty brief", empty_brief, 0, true, 0, 0, true},
      {"no transcript", empty_brief, 0, false, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fake_);
    answer(c.answer, c.model_exit);
    if (!c.transcript) fs::remove(transcript_);
    write_last_commune_epoch("agent", kCursor);
    const RunResult r = echo({"--force"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    EXPECT_EQ(psyche_rows().size(), c.briefs);
    EXPECT_EQ(cursor() != std::to_string(kCursor), c.cursor_moves) << cursor();
    EXPECT_EQ(fs::exists(run(1)), c.transcript);
    EXPECT_FALSE(excerpts_left());
  }
}

TEST_F(EchoCommuneRun, RefusesIdsThatCouldLeaveTheirFolders) {
  const std::vector<std::vector<std::string>> lines = {
      {"_echo-commune", kUuid, "../agent", "agent-psyche"},
      {"_echo-commune", kUuid, "agent", "agent psyche"},
      {"_echo-commune", "../../etc/passwd", "agent", "agent-psyche"},
  };
  for (const auto& args : lines) {
    const RunResult r = run_tamsel(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.starts_with("INVALID_ID:")) << r.err;
  }
  EXPECT_FALSE(fs::exists(fake_ / "run-1"));
}

}  // namespace
}  // namespace tamsel::test
