#pragma once
// What the tests read of other processes in /proc: every pid there, the
// NUL-separated words of a process's command line or environment, and the
// processes that carry one environment entry (the mark of a scratch home or
// of the suite, which every child inherits).

#include <cstdint>
#include <string>
#include <vector>

namespace tamsel::test {

// Every pid /proc lists now.
std::vector<std::uint32_t> all_pids();

// /proc/<pid>/<name> as NUL-separated words, headed by one NUL so that a
// word can be looked for as '\0' + word + '\0'. A process that ends while
// it is read gives what was read so far.
std::string proc_words(std::uint32_t pid, const char* name);

// The live processes other than this one whose environment holds the entry
// `name=value`.
std::vector<std::uint32_t> processes_with_env(const std::string& name, const std::string& value);

// Ends every process processes_with_env finds, and waits until each has
// gone; returns one line (pid and command line) per process it ended.
std::vector<std::string> end_processes_with_env(const std::string& name, const std::string& value);

}  // namespace tamsel::test
