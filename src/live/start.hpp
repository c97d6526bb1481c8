#pragma once
// `live start <ID> [--period <PERIOD>] [--pulse-psyche]`: starts a Self as a
// live agent, with its psyche's wrapper beside it. `live fork` ends in the
// same start for the new id.
//
// Before the wrapper runs: the Self's flat perch is live (an online one
// keeps its record; otherwise it is set up without a listener, alive
// through its Claude Code process), the psyche's nested perch and its
// `ready` file exist, a wrapper-state.json left by an earlier generation is
// gone, the psyche status names the new generation and its session, the
// project's roster has the Self as its last used id, an old signoff drop
// file has reached the psyche as a latent signoff, the Self's orphaned
// worker perches are swept, and the previous generation's wrapper log is
// kept aside in logs/previous/. Then `_psyche-wrapper` starts detached, its
// pid goes into the pid file, "STARTED:<id> psyche=<id>-psyche gen=<n>
// pid=<pid>" is printed, and the boot row of the new session is written once
// the wrapper has published it. The wait for it ends early when the wrapper
// has ended; when it gives nothing, a line after its WARNING tells why, when
// the wrapper's log does (claude's exit code and the first line of its
// standard error). Last, the Self is offered the sync, when the offer is due.
//
// A start with no `claude` to run (looked up on PATH as the wrapper looks it
// up) starts nothing and writes nothing, neither its lock nor the status
// folder: "no `claude` on PATH: install Claude Code or put it on PATH", exit
// 1. ALREADY_LIVE and NO_GENERATION below come before it.
//
// A Self whose wrapper is alive gets nothing started: "ALREADY_LIVE:<id>
// (psyche wrapper pid <pid> is running; nothing started)", exit 0. An id
// outside the id rule, or one that names a psyche, worker, spine or touch,
// is refused with "INVALID_ID:<id>" and exit 1 before anything is written.
//
// `live revive <ID> [--period <PERIOD>] [--pulse-psyche]` is the same start
// for a Self whose psyche has lived before: its next generation, announced
// as "REVIVED:<id> psyche=<id>-psyche gen=<n> pid=<pid>". Refused with exit
// 1 and nothing written: a Self without a psyche status record
// ("NO_GENERATION:<id> ..."), and one whose wrapper is alive
// ("ALREADY_LIVE:<id> (psyche wrapper pid <pid> is running; nothing
// revived)").
//
// A --period beyond the longest pulse poll takes (cli::kLongestPulse) is
// refused with one "error: invalid value ..." line and exit 2 before
// anything else, the id check included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

// The pulse period when --period is not given, in seconds.
inline constexpr std::uint64_t kDefaultPulsePeriod = 1200;

// "<psyche_id>-<gen>-<HH>-<MM>", the hour and minute of `epoch` in local time.
std::string psyche_session_name(std::string_view psyche_id, std::uint32_t gen, std::int64_t epoch);

enum class StartKind { Start, Revive };

// The refusal line of a start that finds no `claude` to run; nothing when
// there is one.
std::optional<std::string> no_claude_refusal();

// The refusal line of a --period beyond the longest pulse; nothing for one
// within it, or none given.
std::optional<std::string> period_beyond_bound(const std::optional<std::uint64_t>& period);

int run_live_start(const cli::live::Start& command);
int run_live_revive(const cli::live::Revive& command);

}  // namespace tamsel
