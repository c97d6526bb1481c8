#pragma once
// The parts of an echo commune's model run: which transcript lines count as
// conversation, the excerpt of the new ones held under a byte cap, and the
// short `claude` print-mode run that distils them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/perch/spawn.hpp"

namespace tamsel {

// Set in the model child's environment: the program's own hooks inside that
// run stay quiet, so it can never start another echo commune.
inline constexpr std::string_view kEchoCommuneEnv = "TAMSEL_ECHO_COMMUNE";

inline constexpr std::string_view kAllowedTools =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

// The model child, ready to start: program, arguments and its set-up (folder
// `psyche_dir`, TAMSEL_SESSION_ID removed, TAMSEL_ECHO_COMMUNE=1). Always a
// fresh session: no "--resume"; the prompt goes to standard input.
struct HaikuCommand {
  std::string program;
  std::vector<std::string> args;
  ChildOptions options;
};
HaikuCommand build_haiku_command(const std::filesystem::path& psyche_dir,
                                 const std::filesystem::path& first_added_dir,
                                 const std::filesystem::path& second_added_dir);

// A transcript line stamped after `last_epoch` (past the start of that
// second) that holds conversation: a user turn that is not a tool result,
// or an assistant turn with text or thinking; never the client's meta lines
// (`isMeta`) or a subagent's inline turns (`isSidechain`).
bool keep_line(std::string_view line, std::int64_t last_epoch);

struct ExcerptStats {
  std::uint64_t bytes_written = 0;
  std::uint64_t lines_written = 0;
  std::uint64_t lines_unreadable = 0;  // not UTF-8: skipped
  friend bool operator==(const ExcerptStats&, const ExcerptStats&) = default;
};

// Writes the kept lines of `src` to `dst` (created or truncated), one per
// line, leaving out the turns of branches the user rewound, and dropping the
// oldest until they fit in `cap_bytes`. The error is the
// first failure to open `src` or to write `dst`; a missing `src` is
// no_such_file_or_directory and leaves `dst` alone.
std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& src,
                                                             const std::filesystem::path& dst,
                                                             std::int64_t last_epoch,
                                                             std::uint64_t cap_bytes);

enum class ExcerptSource { Extracted, Missing, IoError };

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& outcome);

// "extracted", "missing", "io-error": the run's log tags.
std::string_view to_string(ExcerptSource source);

}  // namespace tamsel
