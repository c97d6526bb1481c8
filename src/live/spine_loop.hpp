#pragma once
// `_spine-wrapper <SPINE_ID> <TOUCH_ID>`: the spine supervisor's loop,
// started by `live boot-spine`. It sets up the spine's flat perch (state
// spine, its record naming this process), listens there like any perch
// (a registered loopback listener, and its spool and inbox), and starts
// its touch loop, `_touch-wrapper <SPINE_ID> <TOUCH_ID>`, detached.
//
// Every message it takes goes through extract_psyche_dead_id. A death
// notice of a psyche whose wrapper is indeed still dead (as the touch
// judges it) is handed on, once, to that psyche's Self, from the spine's
// id, as "PSYCHE_DEAD: <psyche>" and a line that says how to start its
// next generation; a notice of a wrapper that runs again or ended in
// order, or of an id that names no psyche, is only logged, as is any other
// message (by its size, never its text).
//
// The loop ends when its touch's process is gone, when its own `ready`
// file goes, or on SIGINT, SIGTERM or SIGHUP; its perch is then soft-stopped
// and its registration released, so that the touch ends in turn. It logs to
// <home>/logs/spine-wrapper-<spine>.log. Ids outside the rule, or that name
// no spine and touch, are refused with "INVALID_ID:<id>" and exit 1 before
// anything is written.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cli/records.hpp"
#include "common/messaging/frame.hpp"

namespace tamsel {

// The deaths handed on, each a Self and the pid its wrapper's file named.
using ReportedDeaths = std::set<std::pair<std::string, std::uint32_t>>;

// What the spine did with one message, as its log line says it. A death
// already in `reported` is not handed on again: the touch tells it once,
// but a notice that waited on a slow Self may come a second time from the
// spool.
std::string handle_spine_message(std::string_view spine_id, const Message& message,
                                 ReportedDeaths& reported);

// "PSYCHE_DEAD: <psyche_id>", then what the Self can do about it.
std::string psyche_dead_report(std::string_view psyche_id, std::string_view self_id);

int run_spine_wrapper(const cli::SpineWrapper& command);

}  // namespace tamsel
