/*
 * Runs one echo commune. run_echo_commune checks the Self, psyche and session ids, finds the
 * session's transcript, and claims a fresh excerpt file. Into that file goes the part of the
 * transcript after the Self's commune cursor, up to 256 KiB. The cursor then moves to the start
 * time, and distil runs the model over the excerpt to get briefs. dispatch_commune_markers sends
 * the briefs through the callbacks from delivering, which count failed deliveries. The excerpt
 * file is removed on every path after it is claimed.
 */
#include "tamsel/echo_commune.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/perch/atomic_write.hpp"
#include "common/claude/claude_paths.hpp"
#include "common/context/context_blocks.hpp"
#include "common/messaging/deliver.hpp"
#include "common/context/echo_dispatch.hpp"
#include "common/context/echo_prompt.hpp"
#include "common/context/echo_run.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/perch/types.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// The newest lines of a session that one run hands to the model.
constexpr std::uint64_t kExcerptCapBytes = 256 * 1024;

// Each log line gets the "[echo-commune] " prefix and a line feed and is written to standard error
// in one fputs.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::fputs(("[echo-commune] " + fmt::format(format, std::forward<Args>(args)...) + "\n").c_str(),
             stderr);
}

// A session id becomes a file name: Claude Code's ids are plain words.
bool session_id_is_safe(std::string_view id) {
  // The id becomes "<id>.jsonl" under a project folder. Limiting it to letters, digits, '.', '_'
  // and '-', and refusing "." and "..", keeps it one file name of at most 128 bytes.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
  });
}

// The transcript of the session: in Claude Code's folder for the Self's
// recorded working folder, else in whichever project folder holds it.
std::optional<fs::path> locate_transcript(const AgentId& self, std::string_view session) {
  const auto config = claude_config_dir();
  if (!config) return std::nullopt;
  const fs::path projects = *config / "projects";
  const std::string file = std::string(session) + ".jsonl";
  std::optional<fs::path> recorded;
  // The path from the Self's recorded working folder is tried first. If that file does not exist,
  // every project folder is searched.
  if (auto info = info_file(self)) {
    if (auto record = read_info_json(*info); record && record->cwd) {
      recorded = projects / encode_project_path(fs::path(*record->cwd)) / file;
      std::error_code ec;
      if (fs::exists(*recorded, ec)) return recorded;
    }
  }
  std::error_code ec;
  // The scan stops at the first iteration error and returns the first folder that holds the file,
  // in the iterator's order.
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path candidate = it->path() / file;
    std::error_code exists_ec;
    if (it->is_directory(exists_ec) && fs::exists(candidate, exists_ec)) return candidate;
  }
  // Once a config folder exists, a path is always returned, which may not exist: the recorded one
  // when there was a cwd, else one directly under `projects`.
  return recorded ? recorded : std::optional<fs::path>(projects / file);
}

// The Self's commune cursor; 0 (everything) before the first commune.
std::int64_t read_cursor(std::string_view self_id) {
  auto path = last_commune_epoch_path(self_id);
  if (!path) return 0;
  auto text = read_text_file(*path);
  if (!text) return 0;
  const std::string_view digits = utf8::trim(*text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Any text that is not a whole number, or one out of range, gives 0, so the whole session is
  // read. Example: " 1700\n" trims to 1700, and "17x" gives 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return value;
}

// The excerpt file of this run, created here so that two runs in the same
// second never share one: the first free echo-input-<epoch> from `epoch` on.
std::optional<fs::path> claim_excerpt_path(std::int64_t epoch) {
  // Up to 64 epochs are tried in order: started, started+1, and so on. Any error other than "file
  // exists" ends the search at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path path = echo_input_path(epoch + attempt);
    auto fd = create_exclusive(path);
    if (fd) return path;
    if (fd.error() != std::errc::file_exists) return std::nullopt;
  }
  return std::nullopt;
}

// Shared by reference with both dispatch callbacks, so it must outlive the dispatch.
struct Deliveries {
  int failed = 0;
};

CommuneDispatcher delivering(Deliveries& deliveries) {
  const auto note = [&deliveries](std::string_view target, const Result<DeliveryRoute>& route) {
    if (route) return;
    ++deliveries.failed;
    say("delivery to {} failed: {}", target, route.error().message);
  };
  // The first callback sends with an empty sender; the second passes its `from` through.
  return {[note](const AgentId& target, std::string_view body) {
            note(target, deliver_message(target, "", body));
          },
          [note](const AgentId& target, std::string_view from, std::string_view body) {
            note(target, deliver_message(target, from, body));
          }};
}

// Runs the model over the excerpt; the briefs of its answer.
Result<std::vector<std::string>> distil(const cli::EchoCommune& command, const fs::path& transcript,
                                        const fs::path& excerpt, std::uint64_t lines) {
  HaikuCommand model = build_haiku_command(psyche_dir(), psyche_dir(), transcript.parent_path());
  // The prompt, built from the Self's id, its current context blocks, the excerpt path and its
  // line count, becomes the model's standard input.
  model.options.input = compose_echo_prompt(
      command.self_id, build_current_context_blocks(command.self_id), excerpt, lines);
  auto ran = run_program(model.program, model.args, model.options);
  if (!ran) return fail(ran.error().message);
  // A nonzero exit becomes a failure with the reason read from the model's output. Only an exit of
  // 0 is parsed into briefs.
  if (ran->exit_code != 0) {
    return fail(fmt::format("model run exited {}: {}", ran->exit_code,
                            model_failure_reason(ran->out, ran->err)));
  }
  return parse_commune_answer(ran->out);
}

}  // namespace

int run_echo_commune(const cli::EchoCommune& command) {
  const auto self = AgentId::parse(command.self_id);
  // Each refused id exits with 2 before anything is read or created.
  if (!self) return refuse(self.error(), 2);
  const auto psyche = AgentId::parse(command.psyche_id);
  if (!psyche) return refuse(psyche.error(), 2);
  if (!session_id_is_safe(command.session_uuid)) return refuse(invalid_id(command.session_uuid), 2);

  // The same start time names the excerpt file and becomes the new cursor.
  const std::int64_t started = now_epoch();
  const auto transcript = locate_transcript(*self, command.session_uuid);
  if (!transcript) {
    say("excerpt {}: no Claude Code folder", to_string(ExcerptSource::Missing));
    return 1;
  }
  const auto excerpt = claim_excerpt_path(started);
  if (!excerpt) {
    say("no excerpt file could be made in {}", psyche_dir().string());
    return 1;
  }
  const auto extracted =
      extract_excerpt(*transcript, *excerpt, read_cursor(command.self_id), kExcerptCapBytes);
  const ExcerptSource source = classify_excerpt(extracted);
  // Removes the excerpt, ignoring errors, and passes the exit code through. Every return after the
  // claim goes through it.
  const auto done = [&](int code) {
    std::error_code ec;
    fs::remove(*excerpt, ec);
    return code;
  };
  if (source == ExcerptSource::Missing) {
    say("excerpt {}: {}", to_string(source), transcript->string());
    return done(1);
  }
  // The cursor moves on once the transcript was there, read or not.
  write_last_commune_epoch(command.self_id, started);
  if (!extracted) {
    say("excerpt {}: {}: {}", to_string(source), transcript->string(), extracted.error().message());
    return done(1);
  }
  say("excerpt {}: {} lines, {} bytes, {} unreadable", to_string(source), extracted->lines_written,
      extracted->bytes_written, extracted->lines_unreadable);
  // With `force`, the model runs even over an empty excerpt.
  if (extracted->lines_written == 0 && !command.force) {
    say("nothing new since the last commune");
    return done(0);
  }

  auto briefs = distil(command, *transcript, *excerpt, extracted->lines_written);
  // The model has read the excerpt by now, so the file is removed before its answer is checked.
  done(0);
  if (!briefs) {
    say("{}", briefs.error().message);
    return 1;
  }
  Deliveries deliveries;
  dispatch_commune_markers(*self, *psyche, *briefs, now_local_iso(),
                           resolve_self_project_stamp(command.self_id), command.forward_to_self,
                           delivering(deliveries));
  say("{} briefs for {}{}", briefs->size(), command.psyche_id,
      command.forward_to_self ? " and " + command.self_id : "");
  // Every brief is dispatched even after a failed delivery; a failure only turns the exit code to
  // 1.
  return deliveries.failed == 0 ? 0 : 1;
}

}  // namespace tamsel
