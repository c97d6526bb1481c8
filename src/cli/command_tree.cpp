/*
 * Declares the whole `tamsel` command tree as constexpr arrays of ArgDef and CommandDef inside an
 * anonymous namespace, and hands out its root through build_command_tree. Each command's args
 * refers to one of the ArgDef arrays above it, and the live command's subcommands refers to
 * kLiveCommands, so an array must be declared before the command that names it and must keep
 * static storage. Declaration order matters: help prints commands and arguments in that order, and
 * positional arguments are filled by position. Several arrays are shared by more than one command,
 * so editing one changes all of them.
 */
#include "cli/command_tree.hpp"

namespace tamsel::cli {
namespace {

using F = ArgForm;
using T = ValueType;

// Texts shared by the top-level and the `live` forms of a command.
constexpr std::string_view kVerboseHelp =
    "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` "
    "line per agent";
// Help text for the pulse_psyche switch of both revive and fork. It points readers at start's
// fuller description instead of repeating it, so a change here shows in the help of both commands.
constexpr std::string_view kPulsePsycheSeeStart = "260523-648: see LiveCommands::Start";

// ---- live subcommands -----------------------------------------------------

constexpr ArgDef kLiveStartArgs[] = {
    {.id = "id", .required = true},
    {.id = "period", .form = F::Option, .type = T::U64},
    {.id = "pulse_psyche",
     .form = F::Switch,
     .type = T::Flag,
     .help = "260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the Psyche LLM "
             "resume turn. When unset (default), cadence wakes fire only the echo-commune gate"},
};

// The id is optional so that `live stop --all` can be written without an id. The tree declares no
// conflicts_with between id and all, so the command line may give both or neither.
constexpr ArgDef kLiveStopArgs[] = {
    {.id = "id"},
    {.id = "all", .form = F::Switch, .type = T::Flag},
};

// Has the same four switches, ids and conflict as the top-level kListArgs and differs only in help
// text. offline is declared as conflicting with all.
constexpr ArgDef kLiveListArgs[] = {
    {.id = "all",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Include offline live agents alongside online ones"},
    {.id = "offline",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Show only offline live agents (mutually exclusive with --all)",
     .conflicts_with = "all"},
    {.id = "here",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Filter live agents by current-cwd repo-name overlap (project_history)"},
    {.id = "verbose", .form = F::Switch, .type = T::Flag, .help = kVerboseHelp},
};

// Shared by live commune, live psyche-download, live clear-psyche and the top-level list-working.
// Each of them may omit the self_id.
constexpr ArgDef kOptionalSelfIdArgs[] = {{.id = "self_id"}};

// The one required positional is typed U64 rather than left as text, so the word in `live
// pulse-wait 30` is declared as an unsigned 64-bit number.
constexpr ArgDef kPulseWaitArgs[] = {{.id = "seconds", .type = T::U64, .required = true}};

// Both are required positionals in this order, so the usage line reads `live suppress-drift
// <SELF_ID> <PROJECT>`.
constexpr ArgDef kSuppressDriftArgs[] = {
    {.id = "self_id", .required = true},
    {.id = "project", .required = true},
};

// Mirrors kLiveStartArgs in ids, forms and types, so revive accepts the same period and
// pulse_psyche flags as start. Only pulse_psyche's help differs.
constexpr ArgDef kReviveArgs[] = {
    {.id = "id", .required = true},
    {.id = "period", .form = F::Option, .type = T::U64},
    {.id = "pulse_psyche", .form = F::Switch, .type = T::Flag, .help = kPulsePsycheSeeStart},
};

// Used only by live boot-spine.
constexpr ArgDef kRequiredIdArgs[] = {{.id = "id", .required = true}};

// has_psyche is an optional positional after the required id. message is an option that can also
// be written as -m; help lists it as `-m, --message <MESSAGE>`, and the usage line shows `[-m
// <MESSAGE>]`.
constexpr ArgDef kLiveSignoffArgs[] = {
    {.id = "id", .required = true},
    {.id = "has_psyche"},
    {.id = "message",
     .form = F::Option,
     .help = "Optional final commune message bundled with signoff",
     .short_name = 'm'},
};

// message is a List after one positional place. When command words are read, every word after the
// first list word counts as positional, even one starting with '-'. For example, in `amend-signoff
// me a -b` the words me, a and -b are all positionals, because the second positional already
// exceeds the one place before the list.
constexpr ArgDef kAmendSignoffArgs[] = {
    {.id = "self_id", .required = true},
    {.id = "message", .form = F::List},
};

// Two required positionals, source before new, followed by the same period and pulse_psyche flags
// that start and revive take.
constexpr ArgDef kForkArgs[] = {
    {.id = "src",
     .required = true,
     .help = "Source agent ID — must have an existing context file in psyches/tracked/"},
    {.id = "new_id",
     .required = true,
     .help = "New agent ID — must not already have an tamselery perch"},
    {.id = "period", .form = F::Option, .type = T::U64},
    {.id = "pulse_psyche", .form = F::Switch, .type = T::Flag, .help = kPulsePsycheSeeStart},
};

// A single optional option, so `live pick-spec` with no further words is a complete command, and
// its usage line shows `[--resolve <RESOLVE>]`.
constexpr ArgDef kPickSpecArgs[] = {
    {.id = "resolve",
     .form = F::Option,
     .help = "Resolve a user-typed agent name against project + tamselery state. When set, "
             "output kind is \"resolve\" instead of auto/pick/prompt-new"},
};

// The subcommands of `live` in help order. Names such as stop, list and signoff also exist at the
// top level; they stay apart because subcommand lookup is done inside the chosen parent, so the
// same word reads as `live signoff` under live and as `signoff` at the top. list-psyches has no
// args and no group.
constexpr CommandDef kLiveCommands[] = {
    {.name = "start", .about = "Start a live agent", .args = kLiveStartArgs, .group = "Start"},
    {.name = "stop",
     .about = "Stop a live agent or all live agents",
     .args = kLiveStopArgs,
     .group = "Stop"},
    {.name = "list",
     .about = "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose "
              "for the full info.json dump and pending counts. Use --all to include offline, "
              "--offline for offline-only, --here to filter by current repo",
     .args = kLiveListArgs,
     .group = "List"},
    {.name = "commune",
     .about = "Send a communal update (reads message body from stdin)",
     .args = kOptionalSelfIdArgs,
     .group = "Commune"},
    {.name = "pulse-wait",
     .about = "Wait for a pulse",
     .args = kPulseWaitArgs,
     .group = "PulseWait"},
    {.name = "list-psyches", .about = "List psyche processes"},
    {.name = "psyche-download",
     .about = "Download psyche state",
     .args = kOptionalSelfIdArgs,
     .group = "PsycheDownload"},
    {.name = "clear-psyche",
     .about = "Clear psyche state",
     .args = kOptionalSelfIdArgs,
     .group = "ClearPsyche"},
    {.name = "suppress-drift",
     .about = "Write a per-(self_id, project) drift suppression marker so future psyche-download "
              "invocations skip the same-project drift directive (D-09 \"Don't ask again\" "
              "option)",
     .args = kSuppressDriftArgs,
     .group = "SuppressDrift"},
    {.name = "revive", .about = "Revive a live agent", .args = kReviveArgs, .group = "Revive"},
    {.name = "boot-spine",
     .about = "Start the Spine supervisor",
     .args = kRequiredIdArgs,
     .group = "BootSpine"},
    {.name = "signoff",
     .about = "Graceful signoff with INIT_SIGNOFF",
     .args = kLiveSignoffArgs,
     .group = "Signoff"},
    {.name = "amend-signoff",
     .about = "Amend Psyche context after signoff with additional notes",
     .args = kAmendSignoffArgs,
     .group = "AmendSignoff"},
    {.name = "fork",
     .about = "Fork an existing live agent's psyche state to a new ID and start it. Copies "
              "{src}.md and {src}-memformat.xml from psyche_dir, then runs `live start "
              "<new_id>`. Both ids are validated against id_validate regex",
     .args = kForkArgs,
     .group = "Fork"},
    {.name = "pick-spec",
     .about = "Build an AskUserQuestion-ready JSON spec for /vmr:live no-arg picker. Without "
              "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
              "history. With --resolve <name>, emits a `resolve` spec describing cross-repo "
              "collision state for that name",
     .args = kPickSpecArgs,
     .group = "PickSpec"},
};

// ---- top-level commands ---------------------------------------------------

constexpr ArgDef kSetupArgs[] = {
    {.id = "id", .required = true},
    {.id = "mode", .default_value = "listen"},
};

// mode is a positional with a default_value, so help appends `[default: listen]` to its row.
// setup, live, psyche and once are independent switches, and session_id, pulse_interval and parent
// are value options with no default.
constexpr ArgDef kPollArgs[] = {
    {.id = "id", .required = true},
    {.id = "mode", .default_value = "listen"},
    {.id = "setup", .form = F::Switch, .type = T::Flag},
    {.id = "live", .form = F::Switch, .type = T::Flag},
    {.id = "psyche", .form = F::Switch, .type = T::Flag},
    {.id = "timeout",
     .form = F::Option,
     .type = T::U64,
     .default_value = "500",
     .help = "TCP accept timeout in milliseconds (default: 500)"},
    {.id = "session_id",
     .form = F::Option,
     .help = "Use this session ID instead of generating one (accepts Claude Code UUID)"},
    {.id = "pulse_interval",
     .form = F::Option,
     .type = T::U64,
     .help = "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds "
             "with no message"},
    {.id = "parent",
     .form = F::Option,
     .help = "Phase 25.4 D-01/D-02: explicit parent id for nested perch-path composition. When "
             "set, perch-path writes (info.json, ready, status, inbox/) land under "
             "`tamselery/<parent>/nested/<id>/`. When omitted, behavior is unchanged (flat). "
             "Passed by the Psyche wrapper at `src/live/wrapper/mod::poll_psyche`. See "
             "`.planning/phases/25.4-.../25.4-CONTEXT.md` (D-02, D-04)"},
    {.id = "once",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). "
             "Default behavior is stream mode (long-running, one <EVENT> line per delivery)"},
};

// from is an optional positional after target. reply_to and deferred are an option and a switch,
// so they may sit anywhere among the words without shifting which word fills target or from. The
// command can also be reached by the name deliver through kSendAliases.
constexpr ArgDef kSendArgs[] = {
    {.id = "target", .required = true},
    {.id = "from"},
    {.id = "reply_to", .form = F::Option, .help = "Reply to a sender"},
    {.id = "deferred",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"},
};

// The same positionals as send, without the reply_to or deferred flags. The command can also be
// reached as ask.
constexpr ArgDef kRingArgs[] = {
    {.id = "target", .required = true},
    {.id = "from"},
};

// The top-level counterpart of kLiveListArgs, with the same ids and the same offline-against-all
// conflict. Adding a filter to one without the other makes the two list commands accept different
// switches.
constexpr ArgDef kListArgs[] = {
    {.id = "all",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Include offline perches alongside online ones"},
    {.id = "offline",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Show only offline perches (mutually exclusive with --all)",
     .conflicts_with = "all"},
    {.id = "here",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Filter perches by current-cwd repo-name overlap (project_history)"},
    {.id = "verbose", .form = F::Switch, .type = T::Flag, .help = kVerboseHelp},
};

// The same shape as kLiveStopArgs: an optional id plus an all switch, with no conflict declared
// between them.
constexpr ArgDef kStopArgs[] = {
    {.id = "id"},
    {.id = "all", .form = F::Switch, .type = T::Flag},
};

// Here the session id is an optional positional, whereas poll takes session_id as an option.
constexpr ArgDef kCleanupSessionArgs[] = {{.id = "session_id"}};

// Lets reboot be given with or without an id.
constexpr ArgDef kOptionalIdArgs[] = {{.id = "id"}};

// Shared by the hidden top-level signoff and stash commands.
constexpr ArgDef kIdHasPsycheArgs[] = {
    {.id = "id", .required = true},
    {.id = "has_psyche"},
};

// For the hidden reply command: sender is a required positional and my_id an optional one.
constexpr ArgDef kReplyArgs[] = {
    {.id = "sender", .required = true},
    {.id = "my_id"},
};

// agent is a required option, so the usage line shows it without brackets as `--agent <AGENT>`,
// while project stays optional and is bracketed.
constexpr ArgDef kSyncPullAsyncArgs[] = {
    {.id = "agent", .form = F::Option, .required = true},
    {.id = "project", .form = F::Option},
};

// A lone switch, so psyche-sync-setup with no other words is complete.
constexpr ArgDef kPsycheSyncSetupArgs[] = {
    {.id = "disable",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Force-disable sync (D-19 user-driven hard stop)"},
};

// Two required positionals, then an option, then a trailing List. The option does not count as a
// positional place, so the list begins after the second positional word. In `new-alarm me 5m wake
// -x`, both wake and -x are read as message words, while a message_file option given before them
// is passed over together with its value.
constexpr ArgDef kNewAlarmArgs[] = {
    {.id = "self_id", .required = true},
    {.id = "time_spec", .required = true},
    {.id = "message_file",
     .form = F::Option,
     .type = T::Path,
     .help = "Optional path to a file whose contents are used as the alarm body. Takes "
             "precedence over stdin when set. Positional message args still win over both "
             "(MSYS-safe transports, D-14)"},
    {.id = "message", .form = F::List},
};

// The single required positional of the hidden version-remind command.
constexpr ArgDef kVersionRemindArgs[] = {
    {.id = "old",
     .required = true,
     .help = "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
             "`old` value from the <vmr-version-changelog> block Claude received — the "
             "subcommand has no way to infer it otherwise"},
};

// doctor's one switch. It has no short name, so help lists it as four spaces followed by `--fix`.
constexpr ArgDef kDoctorArgs[] = {
    {.id = "fix",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Auto-fix issues (clean stale perches, registry entries)"},
};

// Five positionals in a fixed order, with the first four required; period is U64 and gen is U32.
// pulse_psyche is a trailing optional positional whose default is "0", so the command line may
// stop after session_name.
constexpr ArgDef kPsycheWrapperArgs[] = {
    {.id = "self_id", .required = true},
    {.id = "period", .type = T::U64, .required = true},
    {.id = "gen", .type = T::U32, .required = true},
    {.id = "session_name", .required = true},
    {.id = "pulse_psyche",
     .default_value = "0",
     .help = "260523-648: pulse-psyche gate passed as positional `\"1\"`/`\"0\"`. Parsed via "
             "`arg == \"1\"` inside the dispatch arm. Trailing slot per argv ordering `[wrapper, "
             "id, period, gen, session_name, pulse_psyche]`"},
};

// Shared by the hidden _spine-wrapper and _touch-wrapper commands: two required positionals, spine
// before touch.
constexpr ArgDef kSpineTouchArgs[] = {
    {.id = "spine_id", .required = true},
    {.id = "touch_id", .required = true},
};

// Two switches followed by three required positionals. Switches take no value, so they can be
// placed anywhere without changing which words fill session_uuid, self_id and psyche_id.
constexpr ArgDef kEchoCommuneArgs[] = {
    {.id = "force",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
             "`TAMSEL_ECHO_COMMUNE` recursion guard and the freshness invariant (no `--resume`) "
             "unconditionally. Defaults to false so the existing Stop-hook and cadence callers "
             "stay backward compatible"},
    {.id = "forward_to_self",
     .form = F::Switch,
     .type = T::Flag,
     .help = "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
             "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the existing "
             "Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires stay "
             "Psyche-only"},
    {.id = "session_uuid", .required = true},
    {.id = "self_id", .required = true},
    {.id = "psyche_id", .required = true},
};

// Each alias array is a span that its command points at. The alias resolves to the same
// CommandDef, so reading `deliver ...` reports the command name send.
constexpr std::string_view kSendAliases[] = {"deliver"};
constexpr std::string_view kRingAliases[] = {"ask"};

// The top-level commands, in help order. Hidden entries stay in the array but are left out of the
// Commands list that help_text builds. A command with no args, such as whoami, has a usage line
// made of its name alone.
constexpr CommandDef kCommands[] = {
    {.name = "setup",
     .about = "Register a perch (listener inbox)",
     .args = kSetupArgs,
     .group = "Setup"},
    {.name = "poll", .about = "Poll for incoming messages", .args = kPollArgs, .group = "Poll"},
    {.name = "send",
     .about = "Send a message to a target perch (fire-and-forget)",
     .args = kSendArgs,
     .aliases = kSendAliases,
     .group = "Send"},
    {.name = "ring",
     .about = "Send a message and wait for reply (alias: ask)",
     .args = kRingArgs,
     .aliases = kRingAliases,
     .group = "Ring"},
    {.name = "list",
     .about = "List active perches. Default emits one terse line per agent (TAG:id). Pass "
              "--verbose for the full info.json dump and pending counts. Use --all to include "
              "offline, --offline for offline-only, --here to filter by current repo (matched "
              "via info.json.project_history overlap)",
     .args = kListArgs,
     .group = "List"},
    {.name = "whoami", .about = "Identify which active perch belongs to this session"},
    {.name = "stop", .about = "Stop a perch or all perches", .args = kStopArgs, .group = "Stop"},
    {.name = "cleanup-session",
     .about = "Clean up a session",
     .args = kCleanupSessionArgs,
     .group = "CleanupSession"},
    {.name = "wbt-setup", .about = "Set up WBT workflow"},
    {.name = "reboot", .about = "Reboot an agent", .args = kOptionalIdArgs, .group = "Reboot"},
    {.name = "signoff",
     .about = "Deprecated: use `live signoff` instead",
     .args = kIdHasPsycheArgs,
     .hidden = true,
     .group = "Signoff"},
    {.name = "stash",
     .about = "Deprecated: use signoff instead",
     .args = kIdHasPsycheArgs,
     .hidden = true,
     .group = "Stash"},
    {.name = "reply",
     .about = "Deprecated: use `send --reply-to` instead",
     .args = kReplyArgs,
     .hidden = true,
     .group = "Reply"},
    {.name = "session-resume", .about = "Resume a session"},
    {.name = "plugin-session-start",
     .about = "Plugin SessionStart hook handler (env var injection + session-resume)"},
    {.name = "sync-pull-async",
     .about = "Phase 35: fire-and-forget pull for the UserPromptSubmit detached child. Always "
              "exits 0; silent on no-op (D-14). Not user-facing",
     .args = kSyncPullAsyncArgs,
     .group = "SyncPullAsync"},
    {.name = "psyche-sync-setup",
     .about = "Phase 35: unified setup driver (auto + manual paths both route through here). "
              "Idempotent; safe to re-run",
     .args = kPsycheSyncSetupArgs,
     .group = "PsycheSyncSetup"},
    {.name = "live",
     .about = "Live agent subcommands",
     .subcommands = kLiveCommands,
     .help_on_empty = true,
     .subcommand_required = true},
    {.name = "new-alarm",
     .about = "Schedule a one-shot timed reminder. The Self listener owns firing (relocated under "
              "$TAMSEL in Phase 18.7)",
     .args = kNewAlarmArgs,
     .group = "NewAlarm"},
    {.name = "version-remind",
     .about = "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 "
              "due to infinite-loop risk (sentinel rollback → next Stop fires immediately → "
              "loop). Subcommand retained for any in-flight invocations from older block "
              "payloads; do NOT advertise. Future cleanup: full removal in a later milestone",
     .args = kVersionRemindArgs,
     .hidden = true,
     .group = "VersionRemind"},
    {.name = "hook-subagent-start",
     .about = "Hidden: SubagentStart hook handler (reads stdin JSON)",
     .hidden = true},
    {.name = "hook-subagent-stop",
     .about = "Hidden: SubagentStop hook handler (reads stdin JSON)",
     .hidden = true},
    {.name = "list-working",
     .about = "List active working perches",
     .args = kOptionalSelfIdArgs,
     .group = "ListWorking"},
    {.name = "_psyche-wrapper",
     .about = "Hidden: Psyche wrapper loop (spawned by live start)",
     .args = kPsycheWrapperArgs,
     .hidden = true,
     .group = "PsycheWrapper"},
    {.name = "_spine-wrapper",
     .about = "Hidden: Spine wrapper loop (spawned by boot-spine)",
     .args = kSpineTouchArgs,
     .hidden = true,
     .group = "SpineWrapper"},
    {.name = "_touch-wrapper",
     .about = "Hidden: Touch health-check loop (spawned by Spine wrapper)",
     .args = kSpineTouchArgs,
     .hidden = true,
     .group = "TouchWrapper"},
    {.name = "hook-check",
     .about = "Hidden: PreToolUse hook handler (reads stdin JSON)",
     .hidden = true},
    {.name = "hook-idle",
     .about = "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
     .hidden = true},
    {.name = "hook-prompt",
     .about = "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
     .hidden = true},
    {.name = "doctor",
     .about = "Run diagnostic checks on tamsel/vmr health",
     .args = kDoctorArgs,
     .group = "Doctor"},
    {.name = "_echo-commune",
     .about = "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger "
              "paths)",
     .args = kEchoCommuneArgs,
     .hidden = true,
     .group = "EchoCommune"},
};

// The root of the tree. It is the only CommandDef here that sets a version, so only the root's
// help lists `-V, --version`. It does not set subcommand_required, so its usage line reads `tamsel
// [COMMAND]`, while live's reads `tamsel live <COMMAND>`.
constexpr CommandDef kTamsel = {
    .name = kProgramName,
    .about = kProgramAbout,
    .subcommands = kCommands,
    .help_on_empty = true,
    .version = kProgramVersion,
};

}  // namespace

// Returns a reference to the constexpr root, so nothing is built at call time and the reference
// stays valid for the whole run. Every read_command_words overload that takes no root reads
// against this tree.
const CommandDef& build_command_tree() { return kTamsel; }

}  // namespace tamsel::cli
