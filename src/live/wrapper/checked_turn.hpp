#pragma once
// The turns the main loop asks for: one checked turn per message, and the
// recovery of a pulse that got no answer. The recovery tries the turn once
// more, then once with another installed `claude` program of this user
// (Claude Code's own local or native install), never with a launcher that
// fetches code; the program that answered stays in use for later turns.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// The answer of one resumed turn for `message`; none when the turn gave
// none or only white space (or no session could be had).
std::optional<std::string> resume_session_checked(WrapperState& state, std::string_view message);

// Where Claude Code installs its program for one user, in order:
// <claude config>/local/claude, then $HOME/.local/bin/claude.
std::vector<std::filesystem::path> installed_claude_candidates();

// The first candidate that is a regular executable file owned by this user
// or root and writable by nobody else, and that is not the program `current`
// already runs (a name looked up on PATH, or a path); none otherwise.
std::optional<std::filesystem::path> find_installed_claude(
    const std::vector<std::filesystem::path>& candidates, std::string_view current);

// For a pulse without an answer: the turn again, then with the installed
// `claude` found above, which becomes `cli_binary` when it answers. Gives
// the answer of the step that had one (whose turn has sent its markers),
// none when neither had.
std::optional<std::string> handle_pulse_trigger_recovery(WrapperState& state,
                                                         std::string_view message);

}  // namespace tamsel::wrapper
