// The command line through the real binary: streams, exit statuses, texts,
// and a handler for every command of the tree.

#include <gtest/gtest.h>

#include "cli/command_tree.hpp"
#include "cli/parse.hpp"
#include "support/fake_claude.hpp"
#include "support/live_agents.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHint = "For more information, try '--help'.\n";

TEST(Cli, HelpGoesToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"-h"},
                                               {"help"},
                                               {"live", "--help"},
                                               {"signoff", "--help"},
                                               {"_echo-commune", "-h"}}) {
    RunResult r = run_tamsel(args);
    SCOPED_TRACE(args.front());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\nUsage: tamsel"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, VersionLine) {
  RunResult r = run_tamsel({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "tamsel 1.11.21\n");
}

TEST(Cli, MistypedCommandFailsWithASuggestion) {
  RunResult r = run_tamsel({"lsit"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: unrecognized subcommand 'lsit'")) << r.err;
  EXPECT_NE(r.err.find("'list'"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(kHint)) << r.err;
}

TEST(Cli, RefusalsGoToStandardErrorWithStatusTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--all", "--offline"},
        {"send"},
        {"poll", "x", "--timeout", "-1"},
        {"live", "nope"}}) {
    RunResult r = run_tamsel(args);
    SCOPED_TRACE(args.front());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(kHint)) << r.err;
  }
}

TEST(Cli, BareCommandsPrintTheirHelpAsAFailure) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"live"}}) {
    RunResult r = run_tamsel(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nCommands:\n"), std::string::npos) << r.err;
  }
}

// The words of a command line that the tree accepts for `command`: its
// required arguments, each text an id of its own (`word`), each number 0.
std::vector<std::string> required_words(const cli::CommandDef& command, const std::string& word) {
  std::vector<std::string> words;
  for (const cli::ArgDef& arg : command.args) {
    if (!arg.required) continue;
    const bool number = arg.type == cli::ValueType::U64 || arg.type == cli::ValueType::U32;
    if (arg.form == cli::ArgForm::Option) words.push_back("--" + cli::long_name(arg.id));
    words.push_back(number ? "0" : word);
  }
  return words;
}

// Every command and live subcommand of the tree reaches a handler of its
// own: none says it is not built, none dies of a signal or a sanitizer's
// report. A long-lived one still running when its
// bound passes has reached its handler too, and is ended there.
TEST(Cli, EveryCommandOfTheTreeHasItsHandler) {
  ScratchHome scratch;
  FakeClaude fake(scratch);  // a psyche started here never reaches a real claude
  fake.script("stdout", R"({"type":"result","result":"ready","session_id":")"
                        "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\"}");
  const fs::path work = scratch.root() / "work";
  fs::create_directories(work);

  // Each command line of the tree: a command with its required words, or
  // for a command with subcommands, each of them.
  std::vector<std::pair<std::vector<std::string>, const cli::CommandDef*>> commands;
  for (const cli::CommandDef& command : cli::build_command_tree().subcommands) {
    if (command.subcommands.empty()) commands.push_back({{std::string(command.name)}, &command});
    for (const cli::CommandDef& sub : command.subcommands) {
      commands.push_back({{std::string(command.name), std::string(sub.name)}, &sub});
    }
  }
  ASSERT_FALSE(commands.empty());
  for (std::size_t n = 0; n < commands.size(); ++n) {
    // A fresh id for each, so that no command acts on what another left.
    const std::string word = "scan" + std::to_string(n);
    std::vector<std::string> args = commands[n].first;
    for (std::string& w : required_words(*commands[n].second, word)) args.push_back(std::move(w));
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv{"tamsel"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(cli::parse_command_line(argv).has_value());

    RunResult r = run_tamsel(args, {.cwd = work, .timeout = std::chrono::seconds(2)});
    EXPECT_EQ(r.out.find("NOT_BUILT:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("NOT_BUILT:"), std::string::npos) << r.err;
    // Whatever the handler made of the words, it ended on its own terms.
    if (!r.timed_out) {
      EXPECT_LT(r.exit_code, 128) << r.err;
    }
    for (const char* report : {"runtime error:", "AddressSanitizer", "LeakSanitizer"}) {
      EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
    }
    end_psyche_wrappers(word);
    end_spine(word + "-spine");
  }
}

}  // namespace
}  // namespace tamsel::test
