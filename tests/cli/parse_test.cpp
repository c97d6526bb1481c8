// Command lines that parse, and the records they yield, field by field.

#include <gtest/gtest.h>

#include "parse_helpers.hpp"

namespace tamsel::cli::test {
namespace {

// One command line that must parse, given as the words after the program name, paired with the
// record it must yield.
struct Accepted {
  Words words;
  Commands expected;
};

// Runs every case, even after one fails, so a single run reports every command line whose record
// is wrong.
void expect_records(const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    // Tags any failure below with the whole command line as typed, e.g. "tamsel send tarvik
    // pemrose", since the case list carries no names.
    SCOPED_TRACE(joined(c.words));
    auto cli = parse(c.words);
    // A parse failure is reported with its rendered error text, and the loop then moves on:
    // dereferencing an empty std::expected would be undefined.
    if (!cli) {
      ADD_FAILURE() << render(cli.error());
      continue;
    }
    // The whole Cli is compared, so every field the case leaves unnamed must equal the parser's
    // default. For example, a bare poll must carry mode "listen" and timeout 500.
    EXPECT_EQ(*cli, Cli{c.expected});
  }
}

// Wraps a live subcommand's record in Live, so a case can write it as one of the Commands
// alternatives.
Commands live_cmd(LiveCommands command) { return Live{std::move(command)}; }

// The largest std::uint64_t. Cases use it to show a numeric field takes its whole range; the
// refusal tests show that one more is refused.
constexpr std::uint64_t kU64Max = 18446744073709551615u;

// Defaults are filled in: setup's and poll's mode is "listen" and poll's timeout is 500. Options
// may come before, between or after positionals, and both "--timeout 750" and "--timeout=750" are
// read. With "--reply-to tarvik", the one remaining word becomes the target. "--" ends options, so
// "-x" becomes the target, while a lone "-" is an ordinary word. deliver yields the same Send
// record as send, and ask the same Ring record as ring.
TEST(Parse, PerchAndMessagingCommands) {
  expect_records({
      {{"setup", "pemrose"}, cli::Setup{.id = "pemrose", .mode = "listen"}},
      {{"setup", "pemrose", "watch"}, cli::Setup{.id = "pemrose", .mode = "watch"}},
      {{"poll", "pemrose"}, Poll{.id = "pemrose", .mode = "listen", .timeout = 500}},
      {{"poll", "t-psyche", "listen", "--psyche", "--parent", "t", "--pulse-interval", "1200",
        "--once"},
       Poll{.id = "t-psyche",
            .mode = "listen",
            .psyche = true,
            .timeout = 500,
            .pulse_interval = 1200,
            .parent = "t",
            .once = true}},
      {{"poll", "pemrose", "listen", "--live", "--once"},
       Poll{.id = "pemrose", .mode = "listen", .live = true, .timeout = 500, .once = true}},
      {{"poll", "--setup", "--live", "--psyche", "pemrose"},
       Poll{.id = "pemrose",
            .mode = "listen",
            .setup = true,
            .live = true,
            .psyche = true,
            .timeout = 500}},
      {{"poll", "pemrose", "--pulse-interval", "0", "--timeout=750", "--session-id", "0b9e-uuid"},
       Poll{.id = "pemrose",
            .mode = "listen",
            .timeout = 750,
            .session_id = "0b9e-uuid",
            .pulse_interval = 0}},
      {{"poll", "pemrose", "--timeout", "18446744073709551615"},
       Poll{.id = "pemrose", .mode = "listen", .timeout = kU64Max}},
      {{"send", "tarvik", "pemrose"}, Send{.target = "tarvik", .from = "pemrose"}},
      {{"deliver", "tarvik", "pemrose"}, Send{.target = "tarvik", .from = "pemrose"}},
      {{"send", "--reply-to", "tarvik", "pemrose"},
       Send{.target = "pemrose", .reply_to = "tarvik"}},
      {{"send", "tarvik", "--deferred"}, Send{.target = "tarvik", .deferred = true}},
      {{"send", "--", "-x"}, Send{.target = "-x"}},
      {{"send", "-"}, Send{.target = "-"}},
      {{"ring", "tarvik", "pemrose"}, Ring{.target = "tarvik", .from = "pemrose"}},
      {{"ask", "tarvik"}, Ring{.target = "tarvik"}},
      {{"list"}, List{}},
      {{"list", "--verbose"}, List{.verbose = true}},
      {{"list", "--all", "--verbose"}, List{.all = true, .verbose = true}},
      {{"list", "--offline", "--here"}, List{.offline = true, .here = true}},
      {{"whoami"}, Whoami{}},
      {{"stop"}, Stop{}},
      {{"stop", "--all"}, Stop{.all = true}},
      {{"stop", "pemrose", "--all"}, Stop{.id = "pemrose", .all = true}},
  });
}

// Signoff's optional second word is kept as the text "true", not as a flag. "--agent=" with
// nothing after the sign is accepted and gives an empty agent.
TEST(Parse, SessionSyncAndLegacyCommands) {
  expect_records({
      {{"cleanup-session"}, CleanupSession{}},
      {{"cleanup-session", "prior-uuid"}, CleanupSession{.session_id = "prior-uuid"}},
      {{"wbt-setup"}, WbtSetup{}},
      {{"reboot"}, Reboot{}},
      {{"reboot", "pemrose"}, Reboot{.id = "pemrose"}},
      {{"signoff", "pemrose"}, Signoff{.id = "pemrose"}},
      {{"signoff", "pemrose", "true"}, Signoff{.id = "pemrose", .has_psyche = "true"}},
      {{"stash", "pemrose"}, Stash{.id = "pemrose"}},
      {{"reply", "tarvik", "pemrose"}, Reply{.sender = "tarvik", .my_id = "pemrose"}},
      {{"session-resume"}, SessionResume{}},
      {{"plugin-session-start"}, PluginSessionStart{}},
      {{"sync-pull-async", "--agent", "pemrose"}, SyncPullAsync{.agent = "pemrose"}},
      {{"sync-pull-async", "--project", "tarvik", "--agent", "pemrose"},
       SyncPullAsync{.agent = "pemrose", .project = "tarvik"}},
      {{"sync-pull-async", "--agent="}, SyncPullAsync{.agent = ""}},
      {{"psyche-sync-setup"}, PsycheSyncSetup{}},
      {{"psyche-sync-setup", "--disable"}, PsycheSyncSetup{.disable = true}},
  });
}

// The message list is every word after the time spec. Once it has begun, "--message-file" and "--"
// are taken as words of it. A "--" that comes before the list is consumed, so "-5m" can start the
// message. "--message-file" may also stand before the positionals.
TEST(Parse, AlarmHookAndDiagnosticsCommands) {
  expect_records({
      {{"new-alarm", "test-id", "+1h", "reminder", "body"},
       NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"reminder", "body"}}},
      {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       NewAlarm{.self_id = "test-id", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
      {{"new-alarm", "--message-file", "/tmp/x.txt", "test-id", "+30m"},
       NewAlarm{.self_id = "test-id", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
      {{"new-alarm", "test-id", "+30m"}, NewAlarm{.self_id = "test-id", .time_spec = "+30m"}},
      // Once the list has begun, option-looking words (and `--`) are words of it.
      {{"new-alarm", "test-id", "+1h", "reminder", "--message-file", "/tmp/x.txt", "--"},
       NewAlarm{.self_id = "test-id",
                .time_spec = "+1h",
                .message = {"reminder", "--message-file", "/tmp/x.txt", "--"}}},
      {{"new-alarm", "test-id", "+1h", "--", "-5m", "early"},
       NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"-5m", "early"}}},
      // A path is taken as bytes, UTF-8 or not.
      {{"new-alarm", "a", "+1h", "--message-file", "/tmp/\xff\xfe.txt"},
       NewAlarm{.self_id = "a", .time_spec = "+1h", .message_file = "/tmp/\xff\xfe.txt"}},
      {{"version-remind", "1.10.9"}, VersionRemind{.old = "1.10.9"}},
      {{"hook-subagent-start"}, HookSubagentStart{}},
      {{"hook-subagent-stop"}, HookSubagentStop{}},
      {{"hook-check"}, HookCheck{}},
      {{"hook-idle"}, HookIdle{}},
      {{"hook-prompt"}, HookPrompt{}},
      {{"list-working"}, ListWorking{}},
      {{"list-working", "test-id"}, ListWorking{.self_id = "test-id"}},
      {{"doctor"}, Doctor{}},
      {{"doctor", "--fix"}, Doctor{.fix = true}},
  });
}

// "--force" may follow the three positionals. _psyche-wrapper's fifth word defaults to the text
// "0" when left out. Its period may be 0, and its gen takes up to 4294967295, the largest 32-bit
// unsigned value.
TEST(Parse, InternalLoopCommands) {
  expect_records({
      {{"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommune{.force = true,
                   .forward_to_self = true,
                   .session_uuid = "uuid",
                   .self_id = "self",
                   .psyche_id = "psyche"}},
      {{"_echo-commune", "--force", "uuid-123", "self_id", "psyche_id"},
       EchoCommune{.force = true,
                   .session_uuid = "uuid-123",
                   .self_id = "self_id",
                   .psyche_id = "psyche_id"}},
      {{"_echo-commune", "uuid", "self", "psyche"},
       EchoCommune{.session_uuid = "uuid", .self_id = "self", .psyche_id = "psyche"}},
      {{"_echo-commune", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommune{.forward_to_self = true,
                   .session_uuid = "uuid",
                   .self_id = "self",
                   .psyche_id = "psyche"}},
      {{"_echo-commune", "uuid", "self", "psyche", "--force"},
       EchoCommune{
           .force = true, .session_uuid = "uuid", .self_id = "self", .psyche_id = "psyche"}},
      {{"_psyche-wrapper", "test-id", "1200", "1", "t-psyche-0-00-00"},
       PsycheWrapper{.self_id = "test-id",
                     .period = 1200,
                     .gen = 1,
                     .session_name = "t-psyche-0-00-00",
                     .pulse_psyche = "0"}},
      {{"_psyche-wrapper", "test-id", "1200", "1", "t-psyche-0-00-00", "true"},
       PsycheWrapper{.self_id = "test-id",
                     .period = 1200,
                     .gen = 1,
                     .session_name = "t-psyche-0-00-00",
                     .pulse_psyche = "true"}},
      {{"_psyche-wrapper", "test-id", "0", "4294967295", "s", "1"},
       PsycheWrapper{.self_id = "test-id",
                     .period = 0,
                     .gen = 4294967295u,
                     .session_name = "s",
                     .pulse_psyche = "1"}},
      {{"_spine-wrapper", "a-spine", "a-touch"},
       SpineWrapper{.spine_id = "a-spine", .touch_id = "a-touch"}},
      {{"_touch-wrapper", "a-spine", "a-touch"},
       TouchWrapper{.spine_id = "a-spine", .touch_id = "a-touch"}},
  });
}

// "-m", "--message" and "-m=night" all fill the same message field. The period takes the full
// 64-bit range. A bare "true" after signoff's id goes to has_psyche, not to message.
TEST(Parse, LiveLifecycleCommands) {
  expect_records({
      {{"live", "start", "test-id"}, live_cmd(live::Start{.id = "test-id"})},
      {{"live", "start", "test-id", "--period", "18446744073709551615", "--pulse-psyche"},
       live_cmd(live::Start{.id = "test-id", .period = kU64Max, .pulse_psyche = true})},
      {{"live", "stop"}, live_cmd(live::Stop{})},
      {{"live", "stop", "pemrose", "--all"}, live_cmd(live::Stop{.id = "pemrose", .all = true})},
      {{"live", "list", "--verbose"}, live_cmd(live::List{.verbose = true})},
      {{"live", "list", "--all", "--verbose"}, live_cmd(live::List{.all = true, .verbose = true})},
      {{"live", "list", "--offline", "--here"},
       live_cmd(live::List{.offline = true, .here = true})},
      {{"live", "revive", "pemrose", "--period=60"},
       live_cmd(live::Revive{.id = "pemrose", .period = 60})},
      {{"live", "boot-spine", "pemrose"}, live_cmd(live::BootSpine{.id = "pemrose"})},
      {{"live", "signoff", "pemrose", "-m", "night night"},
       live_cmd(live::Signoff{.id = "pemrose", .message = "night night"})},
      {{"live", "signoff", "pemrose", "--message", "night night"},
       live_cmd(live::Signoff{.id = "pemrose", .message = "night night"})},
      {{"live", "signoff", "pemrose", "-m=night"},
       live_cmd(live::Signoff{.id = "pemrose", .message = "night"})},
      {{"live", "signoff", "pemrose", "true"},
       live_cmd(live::Signoff{.id = "pemrose", .has_psyche = "true"})},
      {{"live", "fork", "pemrose", "pemrose-2"},
       live_cmd(live::Fork{.src = "pemrose", .new_id = "pemrose-2"})},
      {{"live", "fork", "pemrose", "pemrose-2", "--period", "120"},
       live_cmd(live::Fork{.src = "pemrose", .new_id = "pemrose-2", .period = 120})},
      {{"live", "pick-spec"}, live_cmd(live::PickSpec{})},
      {{"live", "pick-spec", "--resolve", "pemrose"},
       live_cmd(live::PickSpec{.resolve = "pemrose"})},
  });
}

// amend-signoff's message words after the id absorb option-looking words such as "--here" once the
// list has begun. A "--" right after the id is consumed, so "--here" can open the message, but a
// later "--" is kept as a word. pulse-wait takes both 0 and the 64-bit maximum.
TEST(Parse, LiveContextCommands) {
  expect_records({
      {{"live", "commune"}, live_cmd(live::Commune{})},
      {{"live", "commune", "pemrose"}, live_cmd(live::Commune{.self_id = "pemrose"})},
      {{"live", "pulse-wait", "0"}, live_cmd(live::PulseWait{.seconds = 0})},
      {{"live", "pulse-wait", "18446744073709551615"},
       live_cmd(live::PulseWait{.seconds = kU64Max})},
      {{"live", "list-psyches"}, live_cmd(live::ListPsyches{})},
      {{"live", "psyche-download"}, live_cmd(live::PsycheDownload{})},
      {{"live", "psyche-download", "pemrose"},
       live_cmd(live::PsycheDownload{.self_id = "pemrose"})},
      {{"live", "clear-psyche", "pemrose"}, live_cmd(live::ClearPsyche{.self_id = "pemrose"})},
      {{"live", "suppress-drift", "pemrose", "tarvik"},
       live_cmd(live::SuppressDrift{.self_id = "pemrose", .project = "tarvik"})},
      {{"live", "amend-signoff", "pemrose"}, live_cmd(live::AmendSignoff{.self_id = "pemrose"})},
      {{"live", "amend-signoff", "pemrose", "more", "notes", "--here"},
       live_cmd(live::AmendSignoff{.self_id = "pemrose", .message = {"more", "notes", "--here"}})},
      {{"live", "amend-signoff", "pemrose", "--", "--here"},
       live_cmd(live::AmendSignoff{.self_id = "pemrose", .message = {"--here"}})},
      {{"live", "amend-signoff", "pemrose", "one word", "--", "-m"},
       live_cmd(live::AmendSignoff{.self_id = "pemrose", .message = {"one word", "--", "-m"}})},
  });
}

}  // namespace
}  // namespace tamsel::cli::test
