#pragma once
// Live agents in end-to-end tests: a listener started beside the test and
// waited for until it is registered, and the psyche wrappers and spines a
// test starts (detached, so nobody's child), found by their pid file or
// their command line and ended with everything they run when the test is
// done.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/background.hpp"

namespace tamsel::test {

// `tamsel poll <id> listen <flags...>` in `cwd`, once its registration
// names it.
std::unique_ptr<Background> listen_as(const std::string& id,
                                      const std::vector<std::string>& flags = {},
                                      const std::optional<std::filesystem::path>& cwd = std::nullopt);

// What <home>/status/.psyche-wrapper-<self>.pid holds, as it reads.
std::optional<std::uint32_t> wrapper_pid(const std::string& self_id);

// The live processes whose command line is `tamsel _psyche-wrapper <self> ...`.
std::vector<std::uint32_t> wrapper_processes(const std::string& self_id);

// The same for `tamsel <command> <id> ...`, a loop of this test's home.
std::vector<std::uint32_t> loop_processes(const std::string& command, const std::string& id);

// Stops `pid` and every process below it, kills them all and waits until
// each has gone. Pid 0, 1 and this process are left alone.
void end_process_tree(std::uint32_t pid);

// end_process_tree of every wrapper process of the Self.
void end_psyche_wrappers(const std::string& self_id);

// end_process_tree of the spine loop and the touch loop of `spine_id`.
void end_spine(const std::string& spine_id);

}  // namespace tamsel::test
