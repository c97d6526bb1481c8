#pragma once
// `live boot-spine <ID>`: starts the spine supervisor "<ID>-spine" with its
// touch loop "<ID>-touch" (`_spine-wrapper <ID>-spine <ID>-touch`,
// detached), and returns once the spine's perch is up with the new process
// in its record: "STARTED:<spine> touch=<touch> pid=<pid>", exit 0.
//
// A spine whose perch is online already gets nothing started:
// "ALREADY_LIVE:<spine> (spine pid <pid> is running; nothing started)",
// exit 0. An ID outside the id rule, one that names a psyche, worker, spine
// or touch, or one whose derived ids would break the rule is refused with
// "INVALID_ID:<id>", exit 1, before anything is written. A spine that ends
// before its perch is up, or is not up within kSpineBootWait, is reported
// as "START_FAILED:<spine> (...)", exit 1.

#include <chrono>

#include "cli/records.hpp"

namespace tamsel {

inline constexpr std::chrono::seconds kSpineBootWait{10};

int run_live_boot_spine(const cli::live::BootSpine& command);

}  // namespace tamsel
