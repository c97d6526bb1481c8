#pragma once
// What an echo commune says to its model and reads back from it: the prompt
// that quotes the Self's stored context and points at the excerpt, and the
// briefs in the model's answer, each between "[COMMUNE]" and "[/COMMUNE]".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel {

inline constexpr std::string_view kCommuneOpen = "[COMMUNE]";
inline constexpr std::string_view kCommuneClose = "[/COMMUNE]";

// The prompt for the Self `self_id` whose stored context is `blocks`
// (build_current_context_blocks), with the new conversation in `excerpt`.
std::string compose_echo_prompt(std::string_view self_id, std::string_view blocks,
                                const std::filesystem::path& excerpt, std::uint64_t lines);

// The briefs of a block text, trimmed, in order. A block runs from its
// "[COMMUNE]" to the next "[/COMMUNE]" or "[COMMUNE]", or to the end; an
// empty block gives an empty brief.
std::vector<std::string> commune_blocks(std::string_view answer);

// Why a model run failed, on one line of at most kReasonLimit bytes: its
// standard error when that says anything, else the "result" text of the
// JSON answer on standard output (where Claude Code reports a failed run),
// else standard output itself.
inline constexpr std::size_t kReasonLimit = 500;
std::string model_failure_reason(std::string_view out, std::string_view err);

// The briefs of Claude Code's JSON result on standard output. Fails when the
// output is no result object or reports an error (with its reason).
Result<std::vector<std::string>> parse_commune_answer(std::string_view output);

}  // namespace tamsel
