#include "live/context.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/drift_suppress.hpp"
#include "common/signoff_amend.hpp"

namespace tamsel {
namespace {

int report_error(const Error& error) {
  std::fputs((error.message + "\n").c_str(), stderr);
  return 1;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  return text;
}

}  // namespace

int run_live_suppress_drift(const cli::live::SuppressDrift& command) {
  if (auto done = suppress_drift_result(command.self_id, command.project); !done) {
    return report_error(done.error());
  }
  std::fputs(fmt::format("drift question suppressed for {} in {}\n", command.self_id,
                         command.project)
                 .c_str(),
             stdout);
  return 0;
}

int run_live_amend_signoff(const cli::live::AmendSignoff& command) {
  auto done = amend_signoff_result(command.self_id, join_words(command.message));
  if (!done) return report_error(done.error());
  std::fputs(fmt::format("signoff of {} amended\n", command.self_id).c_str(), stdout);
  return 0;
}

}  // namespace tamsel
