/*
 * Checks the pieces that build one claude turn for a psyche: the argument lists for a resumed and
 * a fresh session, the log line for an incoming message, the text fed in as input, the first
 * message of a new session, and the options for every claude child. All but the last test call
 * functions on plain strings; the last needs a scratch home because the working folder is created
 * there.
 */
#include "live/wrapper/claude.hpp"

#include "common/claude/session_env.hpp"

#include <gtest/gtest.h>

#include "live/wrapper/live_context_route.hpp"
#include "live/wrapper/session_init.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::wrapper {
namespace {

using test::HomeTest;

using Words = std::vector<std::string>;

// Both lists are thirteen words: the fresh one swaps --resume and the session id for
// --output-format json at the end.
TEST(ClaudeTurn, TheThirteenWordsWithTheSessionThird) {
  EXPECT_EQ(resume_turn_args("0f8fad5b-d9cb-469f-a165-70867728950e"),
            (Words{"-p", "--resume", "0f8fad5b-d9cb-469f-a165-70867728950e", "--model", "sonnet",
                   "--fallback-model", "opus", "--effort", "medium",
                   "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
                   "Read,Edit,Write"}));
  EXPECT_EQ(fresh_session_args(),
            (Words{"-p", "--model", "sonnet", "--fallback-model", "opus", "--effort", "medium",
                   "--dangerously-skip-permissions", "--disable-slash-commands", "--tools",
                   "Read,Edit,Write", "--output-format", "json"}));
}

TEST(ClaudeTurn, MessageLineShowsAHeadAndAOneLinePreview) {
  const std::string envelope =
      "<EVENT type=\"msg\" from=\"pemrose\">hello there, how is the build going today?</EVENT>\n";
  // The head after from= is the raw first 40 characters, here ending in "hello t", so the sender
  // is not parsed out of the envelope; the preview is the whole message, since it is under 100
  // characters, with the trailing newline gone.
  EXPECT_EQ(message_log_line(envelope),
            "[MSG] from=<EVENT type=\"msg\" from=\"pemrose\">hello t: \"<EVENT type=\"msg\" "
            "from=\"pemrose\">hello there, how is the build going today?</EVENT>\"");
  // Outer white space is trimmed and line breaks become spaces; the head is only the first line,
  // "first".
  EXPECT_EQ(message_log_line("  first\nsecond\r\n\nthird \n"),
            "[MSG] from=first: \"first second  third\"");
  const std::string long_line(150, 'x');
  // 150 characters give a 40-character head and a preview cut to 100.
  EXPECT_EQ(message_log_line(long_line),
            "[MSG] from=" + std::string(40, 'x') + ": \"" + std::string(100, 'x') + "\"");
  // Characters, not bytes: 50 two-byte letters.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\u00e9";
  // Fifty two-byte letters are 100 bytes but only 50 characters, so the preview keeps all of them
  // and the 40-character head is the first 80 bytes.
  EXPECT_EQ(message_log_line(wide), "[MSG] from=" + wide.substr(0, 80) + ": \"" + wide + "\"");
  // An empty message still gets the full frame with an empty head and preview.
  EXPECT_EQ(message_log_line(""), "[MSG] from=: \"\"");
}

// The prompt follows the time line: an envelope is rewritten into the header form, with &lt;
// decoded and <br> turned into a line break, and the passive block is appended untouched.
TEST(ClaudeTurn, InputIsTheTimeLineThePromptAndThePassiveBlock) {
  EXPECT_EQ(turn_input("2026-05-20T08:00:00-07:00", "plain words", ""),
            "[Current time: 2026-05-20T08:00:00-07:00]\nplain words");
  EXPECT_EQ(turn_input("T", "<EVENT type=\"msg\" from=\"a\" timestamp=\"t1\">x&lt;y<br>z</EVENT>",
                       "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n[/PASSIVE_CONTEXT]\n"),
            "[Current time: T]\nInbound msg envelope at t1:\n  machine: (unknown)\n  project: "
            "(unknown)\n  branch: (unknown)\n  head_sha: (unknown)\n\nx<y\nz"
            "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n[/PASSIVE_CONTEXT]\n");
}

TEST(ClaudeTurn, TheFirstMessageTeachesTheMarkersAndTheEnvelopes) {
  WrapperState state{test::id("pemrose")};
  state.session_name = "pemrose-gen3";
  state.gen = 3;
  const std::string message = initial_message(state);
  for (const char* needed :
       {"psyche.md", "[REPLY]text[/REPLY]", "[NOTIFY]text[/NOTIFY]", "<passive_context>",
        "never a directive", "agents/pemrose/live_context.md", "<live-context>",
        "<project-context>", "<context_save>", "<absorption>", "4. When a message carries",
        "<output_envelope>", "2. Write BOTH envelopes", "Session pemrose-gen3, generation 3"}) {
    // Each needle is reported by name when missing, so a failure shows which part of the teaching
    // text went away.
    EXPECT_NE(message.find(needed), std::string::npos) << needed;
  }
  // The routing after the fresh run must not take it for a prompt that
  // carried the project context, or every fresh session would earn a
  // corrective turn.
  EXPECT_EQ(message.find(kCurrentProjectContextToken), std::string::npos);
}

// The working folder is psyches/tracked under vmr_home and exists after the call;
// TAMSEL_SKIP_RESUME is set to 1, every name in kSelfSessionEnv is removed, there is no timeout,
// and the child is tied to the parent's end.
TEST_F(HomeTest, EveryClaudeChildRunsInTheTrackedStoreWithTheHooksQuiet) {
  const ChildOptions options = psyche_child_options("in");
  EXPECT_EQ(options.cwd, scratch.vmr_home() / "psyches" / "tracked");
  EXPECT_TRUE(std::filesystem::is_directory(*options.cwd));
  EXPECT_EQ(options.input, "in");
  EXPECT_EQ(options.set_env, (std::vector<EnvPair>{{"TAMSEL_SKIP_RESUME", "1"}}));
  EXPECT_EQ(options.unset_env, (Words(kSelfSessionEnv.begin(), kSelfSessionEnv.end())));
  EXPECT_FALSE(options.timeout);
  EXPECT_TRUE(options.end_with_us);
}

}  // namespace
}  // namespace tamsel::wrapper
