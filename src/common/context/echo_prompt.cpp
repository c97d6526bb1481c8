/*
 * Writes the prompt for an echo commune's model run and reads the model's answer back.
 * compose_echo_prompt quotes the stored context, points at the excerpt file and asks for briefs
 * between the commune tags. parse_commune_answer takes Claude Code's JSON output and fails on a
 * non-object or a set is_error flag, taking its reason from model_failure_reason. Otherwise it
 * splits the result text into briefs with commune_blocks.
 */
#include "common/context/echo_prompt.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace tamsel {

std::string compose_echo_prompt(std::string_view self_id, std::string_view blocks,
                                const std::filesystem::path& excerpt, std::uint64_t lines) {
  // The arguments are positional: {0} is self_id and is used twice, and {4} and {5} are the same
  // tags that commune_blocks looks for in the answer.
  return fmt::format(
      "You distil a stretch of a Claude Code session for the companion agent (the psyche) of "
      "the agent {0}.\n"
      "\n"
      "What {0} holds as stored context right now:\n"
      "\n"
      "{1}\n"
      "\n"
      "The new part of the session, {2} JSON lines of user and assistant turns (oldest first), "
      "is in the file {3}. Read it.\n"
      "\n"
      "Write a short brief for the psyche of what happened that the stored context does not "
      "already say: decisions, work done, open threads, and anything the stored context now "
      "gets wrong. When nothing is worth passing on, write an empty brief.\n"
      "\n"
      "Answer with nothing but one or more blocks of exactly this form:\n"
      "{4}\n"
      "the brief\n"
      "{5}\n",
      self_id, blocks, lines, excerpt.string(), kCommuneOpen, kCommuneClose);
}

std::vector<std::string> commune_blocks(std::string_view answer) {
  std::vector<std::string> briefs;
  // Each pass starts at an opening tag and then jumps to the next opening tag, so text before the
  // first tag, and text between a closing tag and the next opening tag, is dropped.
  for (std::size_t at = answer.find(kCommuneOpen); at != std::string_view::npos;) {
    const std::size_t start = at + kCommuneOpen.size();
    const std::size_t close = answer.find(kCommuneClose, start);
    const std::size_t next = answer.find(kCommuneOpen, start);
    // Example: "[COMMUNE]a[COMMUNE]b[/COMMUNE]" gives "a", ended by the second opening tag, and
    // then "b". When neither tag follows, both are npos and substr takes the rest of the answer.
    const std::size_t end = std::min(close, next);
    briefs.emplace_back(utf8::trim(answer.substr(start, end - start)));
    at = next;
  }
  return briefs;
}

namespace {

// The "result" text of Claude Code's JSON answer, when it has one.
std::optional<std::string> result_text(const json::Json& doc) {
  const auto result = doc.find("result");
  if (result == doc.end() || !result->is_string()) return std::nullopt;
  return result->get<std::string>();
}

std::string one_line(std::string_view text) {
  // The text is made valid UTF-8 before it is trimmed and cut.
  std::string line(utf8::trim(utf8::to_valid_lossy(text)));
  std::replace(line.begin(), line.end(), '\n', ' ');
  // The length is cut at the position utf8::floor_boundary gives for kReasonLimit rather than at
  // kReasonLimit itself.
  if (line.size() > kReasonLimit) line.resize(utf8::floor_boundary(line, kReasonLimit));
  return line;
}

}  // namespace

std::string model_failure_reason(std::string_view out, std::string_view err) {
  // Emptiness is judged on the cleaned, trimmed text, so an error stream of only white space falls
  // through to standard output.
  if (!utf8::trim(utf8::to_valid_lossy(err)).empty()) return one_line(err);
  // Claude Code reports a failed run in its JSON answer and leaves stderr empty.
  auto doc = json::parse(utf8::trim(out), json::RepeatedKeys::last_wins);
  if (doc && doc->is_object()) {
    if (auto result = result_text(*doc); result && !utf8::trim(*result).empty()) {
      return one_line(*result);
    }
  }
  // Standard output that is not JSON, or JSON without a non-blank result, is reported as it is,
  // put on one line.
  if (!utf8::trim(out).empty()) return one_line(out);
  return "no reason given";
}

Result<std::vector<std::string>> parse_commune_answer(std::string_view output) {
  auto doc = json::parse(utf8::trim(output), json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_object()) return fail("model answer is no JSON object");
  if (const auto error = doc->find("is_error");
      error != doc->end() && error->is_boolean() && error->get<bool>()) {
    // Standard error is passed as empty, so the reason comes from the result text or from the raw
    // output.
    return fail("model reported an error: " + model_failure_reason(output, ""));
  }
  const auto result = doc->find("result");
  if (result == doc->end() || !result->is_string()) return fail("model answer has no result text");
  // A result text with no opening tag gives an empty list of briefs and still counts as a success.
  return commune_blocks(result->get_ref<const std::string&>());
}

}  // namespace tamsel
