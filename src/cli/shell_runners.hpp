#pragma once
// Where the program that a simple command of a shell line runs stands:
// past the variable assignments before it (`A=1`), and past the programs
// that run the command written after their own words (`env`, `exec`,
// `nohup`, `setsid`, `nice`, `timeout`, `stdbuf`, `command`, `time`, known
// by their base name), each read with its own options and operands
// (`timeout -s KILL 60`, `env -u NAME A=1`, `nice -n 5`). The words after
// that program are its arguments, never a command of their own.

#include <cstddef>
#include <optional>

#include "cli/shell_line.hpp"

namespace tamsel::cli {

// The index of the word that names the program that runs; nothing when
// there is none (assignments alone, a runner given no command, `command -v`).
std::optional<std::size_t> command_word(const ShellWords& words);

}  // namespace tamsel::cli
