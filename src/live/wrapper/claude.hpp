#pragma once
// The psyche's Claude turns. Everything the psyche says, it says in a
// `claude -p --resume <session>` run that the wrapper starts and waits for:
// the composed input goes to the run's standard input while its output is
// read, in one loop, so neither side can stall the other however large
// either grows.
//
// Every `claude` child of the wrapper runs in the tracked store's root,
// without the Self's session variables (common/claude/session_env.hpp: the
// psyche must not take the session that started the wrapper for its own),
// with TAMSEL_SKIP_RESUME=1, which keeps the program's own hooks quiet
// inside the psyche's session: no auto-pick offer, no reorientation, no
// Stop reminder, and it ends with the wrapper. The client refuses
// --dangerously-skip-permissions to root; nothing here goes around that,
// and such a turn fails with the client's reason in the log.
//
// A resumed turn whose session the client no longer has (its transcript
// was moved away or purged) is run once more in a fresh session, started
// as the daily refresh starts one; never more than once for one turn.
//
// Every turn's answer is where its markers leave: each turn sends the
// [REPLY] and [NOTIFY] markers of its own answer (markers.hpp), and the
// turn that answers the message being handled lets go of it right after
// (in_flight.hpp). The final session's are the one exception: its Self is
// signing off, so they are logged and not sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch/spawn.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// Set on every `claude` child of the wrapper, here and nowhere else.
inline constexpr std::string_view kSkipResumeEnv = "TAMSEL_SKIP_RESUME";

// One turn: the answer (none when the run printed nothing or did not run),
// the exit code (-1 when the run could not be started or waited for, or was
// not tried), what the run said first on its standard error (stderr_head),
// and why the wrapper did not try the run, when it did not.
struct TurnResult {
  std::optional<std::string> answer;
  std::int32_t exit_code = -1;
  std::string stderr_line;
  std::string not_tried;
  friend bool operator==(const TurnResult&, const TurnResult&) = default;
};

// Why a turn was not tried when init_session gave no session to resume.
inline constexpr std::string_view kNoSessionCause =
    "the psyche has no session id (init_session gave none), so no turn was resumed";

// The first line of `err` that holds anything, trimmed and cut to at most
// 240 bytes (at a character's edge); empty when there is none.
std::string stderr_head(std::string_view err);

// The 13 words of a turn: -p --resume <session> --model sonnet
// --fallback-model opus --effort medium --dangerously-skip-permissions
// --disable-slash-commands --tools Read,Edit,Write.
std::vector<std::string> resume_turn_args(std::string_view session_uuid);

// What the client says on its output when it has no session of the id
// that --resume names.
inline constexpr std::string_view kLostSessionText = "No conversation found with session ID:";

// The set-up of every `claude` child: the tracked store's root as its
// folder (made when missing), the Self's session variables removed,
// TAMSEL_SKIP_RESUME set, `input` on standard input, ending with us.
ChildOptions psyche_child_options(std::string input);

// Where the `claude` that a wrapper started now would run lies: the program
// found on PATH as the wrapper finds it for every turn; none when PATH holds
// no such program.
std::optional<std::string> find_psyche_claude();

// Runs the wrapper's `cli_binary` with `args` to its end, without a time
// limit.
std::expected<ChildResult, SpawnError> run_psyche_claude(const WrapperState& state,
                                                         const std::vector<std::string>& args,
                                                         std::string input);

// A finished run, its outputs as UTF-8 (bad bytes replaced).
struct PsycheRunText {
  std::int32_t exit_code = -1;
  std::string out;
  std::string err;
};

// A failed run that says the client has no such session.
bool names_a_lost_session(const PsycheRunText& run);

// Runs `input` as a resumed turn of the state's session. A failed write of
// the input is logged as "[STDIN] <caller> write failed: <reason>" and the
// run goes on; an exit status that cannot be read is logged as "[PSYCHE]
// <kind> wait failed: ..." and gives none, as does a run that cannot start
// (unlogged). A run that names a lost session is followed by a fresh
// session (refresh_session) and, when that started, the same input once
// more in it; the later run is the one returned.
std::optional<PsycheRunText> run_resume_turn(WrapperState& state, const std::string& input,
                                             std::string_view caller, std::string_view kind);

// The kind of a fresh session's first turn (session_init.hpp).
inline constexpr std::string_view kInitKind = "init";
// The kind of a generation's last turn (final_session.hpp).
inline constexpr std::string_view kFinalKind = "final";

// The answer of a finished run, logged as "[PSYCHE] <kind> (exit=<n>):"
// with its text, or "[PSYCHE] <kind> (exit=<n>): (no output)" and none when
// the run printed nothing; its markers are sent on, REPLY to the sender of
// `message` (a final turn's are only logged). Once they have gone out, a
// turn that has answered the message being handled (it had markers, or
// ended well) lets go of it (answered_in_flight), unless it is a session's
// first turn or a turn of the context routing.
std::optional<std::string> answer_of_turn(WrapperState& state, std::string_view kind,
                                          std::string_view message, const PsycheRunText& run);

// "[Current time: <local_time>]", a line feed, the prompt made of
// `message`, then `passive` as it is.
std::string turn_input(std::string_view local_time, std::string_view message,
                       std::string_view passive);
// The same for now (local RFC 3339 with offset) and the Self's outstanding
// alarms.
std::string compose_turn_input(const WrapperState& state, std::string_view message);

// `[MSG] from=<head>: "<preview>"`: the head is the first line of the
// trimmed message cut to 40 characters, the preview its lines joined by
// single spaces, cut to 100 characters and trimmed.
std::string message_log_line(std::string_view message);

// True when the state names a session. An empty id never reaches
// --resume: init_session is tried once more, and when the id is still
// empty, "[PSYCHE] no session id after a second init_session; skipping the
// turn" is logged and the answer is false.
bool ensure_session(WrapperState& state);

// One resumed turn for `message`, logged as it goes (the [MSG] line, the
// input block, the client's standard error, the answer), its markers sent.
// A turn that printed anything is followed by the live-context routing,
// with the input as its last prompt, and a "pulse" row in the Self's
// sessions.log.
TurnResult resume_session_with_exit(WrapperState& state, std::string_view message);

}  // namespace tamsel::wrapper
