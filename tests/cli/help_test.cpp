// Generated help against the system's own texts: the listings of the two
// command levels, and for every command its about text, usage line and the
// help text of each argument.

#include <gtest/gtest.h>

#include "parse_helpers.hpp"

namespace tamsel::cli::test {
namespace {

// Appends --help to the path and parses it. Help comes back through the error channel, so a
// successful parse is itself a test failure and yields an empty text; otherwise the rendered help
// is returned.
std::string help_of(const Words& path) {
  Words words = path;
  words.push_back("--help");
  auto cli = parse(words);
  if (cli) {
    ADD_FAILURE() << joined(words) << " parsed as " << describe(*cli);
    return {};
  }
  // The help error must also be classed as a success by is_success, which sets it apart from a
  // real parse failure.
  EXPECT_EQ(cli.error().kind, ErrorKind::DisplayHelp) << render(cli.error());
  EXPECT_TRUE(is_success(cli.error()));
  return render(cli.error());
}

// The names listed under "Commands:", in order.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::size_t at = help.find("\nCommands:\n");
  // A help text with no Commands: section, such as a leaf command's, yields an empty list.
  if (at == std::string::npos) return names;
  // Skips the 11 characters of the newline-framed heading, so at points at the first listing row.
  at += 11;
  // Each listing row starts with two spaces; the first row that does not, such as the blank line
  // ending the section, stops the scan.
  while (at < help.size() && help.compare(at, 2, "  ") == 0) {
    // The name runs from after the two-space indent to the next space, which separates it from its
    // description.
    const std::size_t end = help.find(' ', at + 2);
    names.push_back(help.substr(at + 2, end - at - 2));
    // Moves to the first character of the next row.
    at = help.find('\n', at) + 1;
  }
  return names;
}

TEST(Help, TopLevelListsTheVisibleCommandsInDeclarationOrder) {
  // An empty path asks for the top-level help.
  const std::string help = help_of({});
  EXPECT_TRUE(
      help.starts_with("Carrier tamsel messaging for Claude Code\n\nUsage: tamsel [COMMAND]\n"))
      << help;
  // The order is the tree's declaration order and ends with the generated help entry; hidden
  // commands are left out, not moved.
  EXPECT_EQ(listed_commands(help),
            (std::vector<std::string>{
                "setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session",
                "wbt-setup", "reboot", "session-resume", "plugin-session-start", "sync-pull-async",
                "psyche-sync-setup", "live", "new-alarm", "list-working", "doctor", "help"}));
  // Hidden commands must not appear as a listing row, checked as the name between a two-space
  // indent and a following space.
  for (const char* hidden :
       {"deliver", "ask", "signoff", "stash", "reply", "version-remind", "hook-subagent-start",
        "hook-subagent-stop", "hook-check", "hook-idle", "hook-prompt", "_psyche-wrapper",
        "_spine-wrapper", "_touch-wrapper", "_echo-commune"}) {
    EXPECT_EQ(help.find(std::string("  ") + hidden + " "), std::string::npos) << hidden;
  }
  // The version option is listed at this level; the live test below checks that it is absent
  // there.
  EXPECT_NE(help.find("  -V, --version  Print version\n"), std::string::npos) << help;
}

TEST(Help, LiveListsItsFifteenCommandsInDeclarationOrder) {
  const std::string help = help_of({"live"});
  // The live level lists fifteen commands plus help.
  EXPECT_TRUE(help.starts_with("Live agent subcommands\n\nUsage: tamsel live <COMMAND>\n"));
  EXPECT_EQ(listed_commands(help),
            (std::vector<std::string>{"start", "stop", "list", "commune", "pulse-wait",
                                      "list-psyches", "psyche-download", "clear-psyche",
                                      "suppress-drift", "revive", "boot-spine", "signoff",
                                      "amend-signoff", "fork", "pick-spec", "help"}));
  // No version option is offered below the top level.
  EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST(Help, LayoutOfALeafCommand) {
  // The whole leaf layout: about text, usage with positionals before the option, an Arguments
  // block with no help text for either positional, and an Options block whose descriptions start
  // in one column.
  EXPECT_EQ(help_of({"live", "signoff"}),
            "Graceful signoff with INIT_SIGNOFF\n"
            "\n"
            "Usage: tamsel live signoff <ID> [HAS_PSYCHE] [-m <MESSAGE>]\n"
            "\n"
            "Arguments:\n"
            "  <ID>\n"
            "  [HAS_PSYCHE]\n"
            "\n"
            "Options:\n"
            "  -m, --message <MESSAGE>  Optional final commune message bundled with signoff\n"
            "  -h, --help               Print help\n");
  // A positional's default is shown in brackets after its name, even with no help text.
  const std::string setup = help_of({"setup"});
  EXPECT_NE(setup.find("  [MODE]  [default: listen]\n"), std::string::npos) << setup;
  const std::string poll = help_of({"poll"});
  // An option with no short form is indented past the place a short form would take.
  EXPECT_NE(poll.find("      --timeout <TIMEOUT>  "), std::string::npos) << poll;
  // The help text's own default note and the generated default bracket both appear, one after the
  // other.
  EXPECT_NE(poll.find("(default: 500) [default: 500]\n"), std::string::npos) << poll;
}

TEST(Help, HelpSubcommandAndShortFlagReachTheSameText) {
  // Four other spellings of the request must render exactly the same text as live fork --help.
  const std::string fork = help_of({"live", "fork"});
  for (const Words& words : {Words{"help", "live", "fork"}, Words{"live", "help", "fork"},
                             Words{"live", "fork", "-h"}, Words{"live", "fork", "a", "--help"}}) {
    SCOPED_TRACE(joined(words));
    auto cli = parse(words);
    // Each spelling must fail parsing with the help kind before its text is compared.
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().kind, ErrorKind::DisplayHelp);
    EXPECT_EQ(render(cli.error()), fork);
  }
  // The help command alone gives the top-level help.
  auto top = parse({"help"});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(render(top.error()), help_of({}));
  // Help on deliver must render the same text as help on send.
  auto alias = parse({"help", "deliver"});
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(render(alias.error()), help_of({"send"}));
  // The help command has its own help, whose usage takes a list of command words.
  const std::string help_help = help_of({"help"});
  EXPECT_NE(help_help.find("Usage: tamsel help [COMMAND]...\n"), std::string::npos) << help_help;
}

TEST(Help, VersionOnTheTopLevelOnly) {
  // Both spellings of the version request end in the DisplayVersion kind and render the program
  // name and version on one line.
  for (const Words& words : {Words{"--version"}, Words{"-V"}}) {
    auto cli = parse(words);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().kind, ErrorKind::DisplayVersion);
    EXPECT_EQ(render(cli.error()), "tamsel 1.11.21\n");
  }
}

// One command's expected texts: the words that reach it, its about line, its usage line, and the
// help texts its arguments show.
struct Surface {
  Words path;
  std::string about;
  std::string usage;
  // Empty when none of the command's arguments shows a help text of its own.
  std::vector<std::string> helps;
};

// Every command, hidden ones included, with its texts as the system gives them.
const std::vector<Surface> kSurfaces = {
    {{"setup"}, "Register a perch (listener inbox)", "tamsel setup <ID> [MODE]", {}},
    {{"poll"},
     "Poll for incoming messages",
     "tamsel poll <ID> [MODE] [--setup] [--live] [--psyche] [--timeout <TIMEOUT>] [--session-id "
     "<SESSION_ID>] [--pulse-interval <PULSE_INTERVAL>] [--parent <PARENT>] [--once]",
     {"TCP accept timeout in milliseconds (default: 500)",
      "Use this session ID instead of generating one (accepts Claude Code UUID)",
      "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
      "message",
      "Phase 25.4 D-01/D-02: explicit parent id for nested perch-path composition. When set, "
      "perch-path writes (info.json, ready, status, inbox/) land under "
      "`tamselery/<parent>/nested/<id>/`. When omitted, behavior is unchanged (flat). Passed by "
      "the Psyche wrapper at `src/live/wrapper/mod::poll_psyche`. See "
      "`.planning/phases/25.4-.../25.4-CONTEXT.md` (D-02, D-04)",
      "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
      "behavior is stream mode (long-running, one <EVENT> line per delivery)"}},
    {{"send"},
     "Send a message to a target perch (fire-and-forget)",
     "tamsel send <TARGET> [FROM] [--reply-to <REPLY_TO>] [--deferred]",
     {"Reply to a sender",
      "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"}},
    {{"ring"}, "Send a message and wait for reply (alias: ask)", "tamsel ring <TARGET> [FROM]", {}},
    {{"list"},
     "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the "
     "full info.json dump and pending counts. Use --all to include offline, --offline for "
     "offline-only, --here to filter by current repo (matched via info.json.project_history "
     "overlap)",
     "tamsel list [--all] [--offline] [--here] [--verbose]",
     {"Include offline perches alongside online ones",
      "Show only offline perches (mutually exclusive with --all)",
      "Filter perches by current-cwd repo-name overlap (project_history)",
      "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
      "line per agent"}},
    {{"whoami"}, "Identify which active perch belongs to this session", "tamsel whoami", {}},
    {{"stop"}, "Stop a perch or all perches", "tamsel stop [ID] [--all]", {}},
    {{"cleanup-session"}, "Clean up a session", "tamsel cleanup-session [SESSION_ID]", {}},
    {{"wbt-setup"}, "Set up WBT workflow", "tamsel wbt-setup", {}},
    {{"reboot"}, "Reboot an agent", "tamsel reboot [ID]", {}},
    {{"signoff"}, "Deprecated: use `live signoff` instead", "tamsel signoff <ID> [HAS_PSYCHE]", {}},
    {{"stash"}, "Deprecated: use signoff instead", "tamsel stash <ID> [HAS_PSYCHE]", {}},
    {{"reply"}, "Deprecated: use `send --reply-to` instead", "tamsel reply <SENDER> [MY_ID]", {}},
    {{"session-resume"}, "Resume a session", "tamsel session-resume", {}},
    {{"plugin-session-start"},
     "Plugin SessionStart hook handler (env var injection + session-resume)",
     "tamsel plugin-session-start",
     {}},
    {{"sync-pull-async"},
     "Phase 35: fire-and-forget pull for the UserPromptSubmit detached child. Always exits 0; "
     "silent on no-op (D-14). Not user-facing",
     "tamsel sync-pull-async --agent <AGENT> [--project <PROJECT>]",
     {}},
    {{"psyche-sync-setup"},
     "Phase 35: unified setup driver (auto + manual paths both route through here). Idempotent; "
     "safe to re-run",
     "tamsel psyche-sync-setup [--disable]",
     {"Force-disable sync (D-19 user-driven hard stop)"}},
    {{"live"}, "Live agent subcommands", "tamsel live <COMMAND>", {}},
    {{"new-alarm"},
     "Schedule a one-shot timed reminder. The Self listener owns firing (relocated under $TAMSEL "
     "in Phase 18.7)",
     "tamsel new-alarm <SELF_ID> <TIME_SPEC> [--message-file <MESSAGE_FILE>] [MESSAGE]...",
     {"Optional path to a file whose contents are used as the alarm body. Takes precedence over "
      "stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)"}},
    {{"version-remind"},
     "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
     "infinite-loop risk (sentinel rollback → next Stop fires immediately → loop). Subcommand "
     "retained for any in-flight invocations from older block payloads; do NOT advertise. Future "
     "cleanup: full removal in a later milestone",
     "tamsel version-remind <OLD>",
     {"The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` "
      "value from the <vmr-version-changelog> block Claude received — the subcommand has no way to "
      "infer it otherwise"}},
    {{"list-working"}, "List active working perches", "tamsel list-working [SELF_ID]", {}},
    {{"doctor"},
     "Run diagnostic checks on tamsel/vmr health",
     "tamsel doctor [--fix]",
     {"Auto-fix issues (clean stale perches, registry entries)"}},
    {{"_psyche-wrapper"},
     "Hidden: Psyche wrapper loop (spawned by live start)",
     "tamsel _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> [PULSE_PSYCHE]",
     {"260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via `arg == "
      "\"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, id, period, gen, "
      "session_name, pulse_psyche]`"}},
    {{"_spine-wrapper"},
     "Hidden: Spine wrapper loop (spawned by boot-spine)",
     "tamsel _spine-wrapper <SPINE_ID> <TOUCH_ID>",
     {}},
    {{"_touch-wrapper"},
     "Hidden: Touch health-check loop (spawned by Spine wrapper)",
     "tamsel _touch-wrapper <SPINE_ID> <TOUCH_ID>",
     {}},
    {{"_echo-commune"},
     "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
     "tamsel _echo-commune [--force] [--forward-to-self] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>",
     {"Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
      "`TAMSEL_ECHO_COMMUNE` recursion guard and the freshness invariant (no `--resume`) "
      "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay "
      "backward compatible",
      "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" "
      "...>` envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults "
      "to false so cadence + Stop-hook fires stay Psyche-only"}},
    {{"live", "start"},
     "Start a live agent",
     "tamsel live start <ID> [--period <PERIOD>] [--pulse-psyche]",
     {"260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Psyche LLM resume "
      "turn. When unset (default), cadence wakes fire only the echo-commune gate"}},
    {{"live", "stop"}, "Stop a live agent or all live agents", "tamsel live stop [ID] [--all]", {}},
    {{"live", "list"},
     "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the "
     "full info.json dump and pending counts. Use --all to include offline, --offline for "
     "offline-only, --here to filter by current repo",
     "tamsel live list [--all] [--offline] [--here] [--verbose]",
     {"Include offline live agents alongside online ones",
      "Show only offline live agents (mutually exclusive with --all)",
      "Filter live agents by current-cwd repo-name overlap (project_history)",
      "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
      "line per agent"}},
    {{"live", "revive"},
     "Revive a live agent",
     "tamsel live revive <ID> [--period <PERIOD>] [--pulse-psyche]",
     {"260523-648: see LiveCommands::Start"}},
    {{"live", "boot-spine"}, "Start the Spine supervisor", "tamsel live boot-spine <ID>", {}},
    {{"live", "signoff"},
     "Graceful signoff with INIT_SIGNOFF",
     "tamsel live signoff <ID> [HAS_PSYCHE] [-m <MESSAGE>]",
     {"Optional final commune message bundled with signoff"}},
    {{"live", "fork"},
     "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
     "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated "
     "against id_validate regex",
     "tamsel live fork <SRC> <NEW_ID> [--period <PERIOD>] [--pulse-psyche]",
     {"Source agent ID — must have an existing context file in psyches/tracked/",
      "New agent ID — must not already have an tamselery perch",
      "260523-648: see LiveCommands::Start"}},
    {{"live", "pick-spec"},
     "Build an AskUserQuestion-ready JSON spec for /vmr:live no-arg picker. Without --resolve, "
     "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve "
     "<name>, emits a `resolve` spec describing cross-repo collision state for that name",
     "tamsel live pick-spec [--resolve <RESOLVE>]",
     {"Resolve a user-typed agent name against project + tamselery state. When set, output kind is "
      "\"resolve\" instead of auto/pick/prompt-new"}},
    {{"live", "commune"},
     "Send a communal update (reads message body from stdin)",
     "tamsel live commune [SELF_ID]",
     {}},
    {{"live", "pulse-wait"}, "Wait for a pulse", "tamsel live pulse-wait <SECONDS>", {}},
    {{"live", "list-psyches"}, "List psyche processes", "tamsel live list-psyches", {}},
    {{"live", "psyche-download"},
     "Download psyche state",
     "tamsel live psyche-download [SELF_ID]",
     {}},
    {{"live", "clear-psyche"}, "Clear psyche state", "tamsel live clear-psyche [SELF_ID]", {}},
    {{"live", "suppress-drift"},
     "Write a per-(self_id, project) drift suppression marker so future psyche-download "
     "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)",
     "tamsel live suppress-drift <SELF_ID> <PROJECT>",
     {}},
    {{"live", "amend-signoff"},
     "Amend Psyche context after signoff with additional notes",
     "tamsel live amend-signoff <SELF_ID> [MESSAGE]...",
     {}},
    {{"hook-subagent-start"},
     "Hidden: SubagentStart hook handler (reads stdin JSON)",
     "tamsel hook-subagent-start",
     {}},
    {{"hook-subagent-stop"},
     "Hidden: SubagentStop hook handler (reads stdin JSON)",
     "tamsel hook-subagent-stop",
     {}},
    {{"hook-check"}, "Hidden: PreToolUse hook handler (reads stdin JSON)", "tamsel hook-check", {}},
    {{"hook-idle"},
     "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
     "tamsel hook-idle",
     {}},
    {{"hook-prompt"},
     "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
     "tamsel hook-prompt",
     {}},
};

TEST(Help, EveryCommandShowsItsAboutUsageAndArgumentHelp) {
  // Hidden commands are included, so each must still answer --help even though the listings omit
  // it.
  for (const Surface& s : kSurfaces) {
    SCOPED_TRACE(joined(s.path));
    const std::string help = help_of(s.path);
    // The help must open with the about text, a blank line and the usage line, in that order.
    EXPECT_TRUE(help.starts_with(s.about + "\n\nUsage: " + s.usage + "\n")) << help;
    for (const std::string& text : s.helps) {
      // The text ends its row, or is followed by the generated default.
      const std::size_t at = help.find("  " + text);
      ASSERT_NE(at, std::string::npos) << text << "\n---\n" << help;
      // rest is what follows the help text on its row; for the poll timeout help it is " [default:
      // 500]", the generated default seen in the layout test.
      const std::string rest = help.substr(at + 2 + text.size());
      // Any other continuation, such as more text on the same row, fails the check.
      EXPECT_TRUE(rest.starts_with("\n") || rest.starts_with(" [default: ")) << rest;
    }
  }
}

}  // namespace
}  // namespace tamsel::cli::test
