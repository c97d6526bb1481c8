// The command line through the real binary: streams, exit statuses, texts.

#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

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

// A command whose handler is not there yet says so (the touch loop, for now).
TEST(Cli, CommandWithoutHandlerSaysSo) {
  ScratchHome scratch;
  RunResult r = run_tamsel({"_touch-wrapper", "pemrose-spine", "pemrose-touch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NOT_BUILT: _touch-wrapper\n");
}

}  // namespace
}  // namespace tamsel::test
