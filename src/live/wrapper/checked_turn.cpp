/*
 * Runs the checked turns the main loop asks for and recovers a pulse that got no answer.
 * resume_session_checked wraps resume_session_with_exit and counts an empty or all-white-space
 * answer as none. handle_pulse_trigger_recovery repeats that turn with the current cli_binary,
 * then looks for another installed program and swaps it into state.cli_binary for one more try.
 * The swap is kept only when that try answers.
 */
#include "live/wrapper/checked_turn.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "common/claude/claude_paths.hpp"
#include "base/env.hpp"
#include "common/claude/handoff.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/claude.hpp"
#include "platform/child.hpp"

namespace tamsel::wrapper {

std::optional<std::string> resume_session_checked(WrapperState& state, std::string_view message) {
  TurnResult turn = resume_session_with_exit(state, message);
  // An answer of only white space counts as none, so recovery runs as for a silent turn; the
  // turn's exit code and stderr line are dropped here.
  if (!turn.answer || utf8::trim(*turn.answer).empty()) return std::nullopt;
  return std::move(turn.answer);
}

std::vector<std::filesystem::path> installed_claude_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto config = claude_config_dir()) out.push_back(*config / "local" / "claude");
  if (auto home = usable_env("HOME")) out.push_back(std::filesystem::path(*home) / ".local/bin/claude");
  return out;
}

std::optional<std::filesystem::path> find_installed_claude(
    const std::vector<std::filesystem::path>& candidates, std::string_view current) {
  // The program now in use is resolved once, through PATH when it is a bare name. A candidate that
  // is the same file is not offered again; if it cannot be resolved, no candidate is skipped on
  // that ground.
  const std::optional<std::string> running = platform::find_program(std::string(current));
  for (const std::filesystem::path& candidate : candidates) {
    if (!is_trusted_executable(candidate)) continue;
    if (running && is_same_file(candidate, *running)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> handle_pulse_trigger_recovery(WrapperState& state,
                                                         std::string_view message) {
  state.log(fmt::format("[PULSE] no answer to the pulse; recovery: the turn again with {}",
                        state.cli_binary));
  if (auto answer = resume_session_checked(state, message)) {
    state.log("[PULSE] recovery: answered on the second try");
    return answer;
  }
  const auto installed = find_installed_claude(installed_claude_candidates(), state.cli_binary);
  if (!installed) {
    state.log("[PULSE] recovery failed: no other installed claude; waiting for the next pulse");
    return std::nullopt;
  }
  state.log(fmt::format("[PULSE] recovery: the turn with the installed {}", installed->string()));
  // The swap must come before the call, because run_psyche_claude reads state.cli_binary;
  // std::exchange keeps the old value so it can be put back.
  std::string previous = std::exchange(state.cli_binary, installed->string());
  if (auto answer = resume_session_checked(state, message)) {
    state.log(fmt::format("[PULSE] recovery: {} answered; later turns use it", state.cli_binary));
    return answer;
  }
  // Restoring the previous program means a failed second try leaves later turns on the program
  // they used before.
  state.cli_binary = std::move(previous);
  state.log("[PULSE] recovery failed; waiting for the next pulse");
  return std::nullopt;
}

}  // namespace tamsel::wrapper
