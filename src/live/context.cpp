/*
 * Thin command entries over the stored-context operations. Each one calls a single result
 * function, prints its success line, or turns its failure into an error line and exit 1 through
 * refuse. The download and clear commands fall back to the Self of the calling session when none
 * is named.
 */
#include "live/context.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/context/context_clear.hpp"
#include "common/context/context_download.hpp"
#include "common/context/drift_suppress.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/agent_id.hpp"
#include "common/context/signoff_amend.hpp"

namespace tamsel {
namespace {

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    // A blank goes in only once the text is non-empty: {"fix", "typo"} gives "fix typo", and no
    // words give an empty note.
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  return text;
}

// The Self named on the command line, else the one whose perch belongs to
// the Claude Code session this process runs under.
std::optional<std::string> self_or_session(const std::optional<std::string>& given,
                                           std::string_view command) {
  // A named Self is returned as given, not parsed here.
  if (given) return given;
  if (auto found = find_perch_by_parent_pid()) return found->str();
  print_err(fmt::format(
      "NO_SELF: no perch belongs to this session; name the Self: live {} <SELF_ID>", command));
  return std::nullopt;
}

}  // namespace

int run_live_psyche_download(const cli::live::PsycheDownload& command) {
  const std::optional<std::string> self_id = self_or_session(command.self_id, "psyche-download");
  if (!self_id) return 1;
  if (auto valid = AgentId::parse(*self_id); !valid) return refuse(valid.error());
  const std::optional<std::string> payload = download_payload(*self_id);
  if (!payload) return refuse(no_context_token(*self_id));
  // fwrite sends the payload byte for byte, with no newline added and any NUL bytes kept.
  std::fwrite(payload->data(), 1, payload->size(), stdout);
  return 0;
}

int run_live_clear_psyche(const cli::live::ClearPsyche& command) {
  const std::optional<std::string> self_id = self_or_session(command.self_id, "clear-psyche");
  if (!self_id) return 1;
  if (auto done = clear_psyche_result(*self_id); !done) return refuse(done.error().message);
  std::fputs(fmt::format("live context of {} cleared\n", *self_id).c_str(), stdout);
  return 0;
}

int run_live_suppress_drift(const cli::live::SuppressDrift& command) {
  if (auto done = suppress_drift_result(command.self_id, command.project); !done) {
    return refuse(done.error().message);
  }
  std::fputs(fmt::format("drift question suppressed for {} in {}\n", command.self_id,
                         command.project)
                 .c_str(),
             stdout);
  return 0;
}

int run_live_amend_signoff(const cli::live::AmendSignoff& command) {
  auto done = amend_signoff_result(command.self_id, join_words(command.message));
  if (!done) return refuse(done.error().message);
  std::fputs(fmt::format("signoff of {} amended\n", command.self_id).c_str(), stdout);
  return 0;
}

}  // namespace tamsel
