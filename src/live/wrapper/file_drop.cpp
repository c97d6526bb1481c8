/*
 * Carries one announced drop file from the path check through reading, the model turn and the
 * final delete. process_file_drop checks the kind and the path, and uses lstat to tell a missing
 * file from an unreadable or non-regular one. It then reads the text and hands it to
 * run_drop_turn, which either routes a commune's slices and resumes the session, or builds a
 * signoff envelope and resumes with it or runs the final session. After a turn with exit code 0
 * the file is read again and deleted only when its bytes are unchanged. Every step logs a
 * "[FILE-DROP]" line.
 */
#include "live/wrapper/file_drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "common/context/init_signoff.hpp"
#include "common/tracked/stamp.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/compose.hpp"
#include "live/wrapper/final_session.hpp"

namespace tamsel::wrapper {

namespace {

constexpr std::string_view kCommuneLabel = "commune-inbound";

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// The drop's bytes, opened without following a link, as UTF-8 text.
std::expected<std::string, std::error_code> read_drop_file(std::string_view path) {
  // Errors pass through unchanged, so a file that has vanished still shows as
  // no_such_file_or_directory.
  auto bytes = read_regular_file(std::filesystem::path(path));
  if (!bytes) return bytes;
  // Invalid UTF-8 is an error, which process_file_drop logs as a read failure while keeping the
  // file.
  if (!utf8::is_valid(*bytes)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return bytes;
}

// Written before this wrapper began, or at a time that cannot be read.
bool written_before(std::string_view path, std::chrono::system_clock::time_point gen_start) {
  struct stat st {};
  // A file that lstat cannot see counts as written before, which sends a signoff down the
  // share-only road instead of the teardown.
  if (::lstat(std::string(path).c_str(), &st) != 0) return true;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The comparison is strict, so a file modified exactly at gen_start counts as written during
  // this generation.
  return modified < gen_start;
}

void delete_drop(const WrapperState& state, std::string_view kind, std::string_view path,
                 std::string_view how) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(path), ec);
  // A failed delete is only logged; the outcome stays the same and the file may be seen again.
  if (ec) {
    state.log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path,
                          ec.message()));
  } else {
    state.log(fmt::format("[FILE-DROP] consumed kind={} path={} ({})", kind, path, how));
  }
}

struct Turn {
  FileDropOutcome outcome = FileDropOutcome::Continue;
  // The resumed session's exit code, or 0 after the final session whatever it returned.
  std::int32_t exit_code = 0;
};

// Routes (a commune), composes the envelope and runs its turn.
Turn run_drop_turn(WrapperState& state, std::string_view kind, std::string_view path,
                   std::string_view body, std::string_view timestamp, const Stamp& stamp) {
  if (kind == "commune") {
    // The slices are routed before the session hears the envelope, with the source `direct`.
    const RouteOutcome route = route_inbound_commune_body(state.self_id, body, "direct");
    state.log(fmt::format("[FILE-DROP] route_inbound_commune_body for {} ({}; live={}, project={})",
                          state.self_id, kCommuneLabel, to_string(route.live),
                          to_string(route.project)));
    // An I/O failure on either slice is logged, but the commune turn still runs.
    if (route.live.kind == SliceWriteState::Kind::IoError ||
        route.project.kind == SliceWriteState::Kind::IoError) {
      state.log(fmt::format("[FILE-DROP] route failed for {} (commune continues): live={} project={}",
                            state.self_id, to_string(route.live), to_string(route.project)));
    }
    return {FileDropOutcome::Continue,
            resume_session_with_exit(state, compose_commune_payload(timestamp, stamp, body)).exit_code};
  }
  // Only a signoff reaches this point, because process_file_drop admits only the two kinds.
  const std::string envelope =
      compose_init_signoff_payload(state.self_id, timestamp, stamp, std::string(body));
  // The mtime is read after the text; a file modified at or after gen_start ends the generation.
  if (written_before(path, state.gen_start)) {
    state.log(fmt::format("[FILE-DROP] kind=signoff path={} init-stale (mtime < gen_start); sharing "
                          "with Psyche, NOT tearing down",
                          path));
    return {FileDropOutcome::Continue, resume_session_with_exit(state, envelope).exit_code};
  }
  state.log(fmt::format("[FILE-DROP] kind=signoff path={} normal-flow (mtime >= gen_start); routing "
                        "via final_session for graceful shutdown",
                        path));
  (void)final_session(state, envelope);
  // Exit code 0 lets process_file_drop run its delete check and then return BreakLoop.
  return {FileDropOutcome::BreakLoop, 0};
}

}  // namespace

std::optional<std::string> drop_path_problem(std::string_view self_id, std::string_view kind,
                                             std::string_view path) {
  if (!path.starts_with('/')) return "not an absolute path";
  if (path.ends_with('/')) return "not a file path";
  std::string_view parent;
  std::string_view name;
  // The loop walks the components after the leading slash and keeps the last two non-empty ones as
  // `parent` and `name`.
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part == "." || part == "..") return "a . or .. component";
    // Empty parts from doubled slashes are skipped, so `/a//.claude/x` reads as `/a/.claude/x`.
    if (part.empty()) continue;
    parent = name;
    name = part;
  }
  // `/home/u/proj/.claude/ada-commune.md` gives parent `.claude` and name `ada-commune.md`, which
  // passes for self `ada` and kind commune. A bare `/.claude` has an empty parent and fails here.
  if (parent != ".claude") return "not in a .claude folder";
  if (name != fmt::format("{}-{}.md", self_id, kind)) {
    return fmt::format("not named {}-{}.md", self_id, kind);
  }
  return std::nullopt;
}

RouteOutcome route_inbound_commune_body(std::string_view self_id, std::string_view body,
                                        std::string_view source) {
  return route_two_slice_with_precedence(self_id, body, kCommuneLabel,
                                         route_short_text(body, kCommuneLabel), source);
}

FileDropOutcome process_file_drop(WrapperState& state, std::string_view kind,
                                  std::string_view path) {
  constexpr auto Continue = FileDropOutcome::Continue;
  // An unknown kind is left on disk, since the later steps assume commune or signoff.
  if (kind != "commune" && kind != "signoff") {
    state.log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
    return Continue;
  }
  if (auto problem = drop_path_problem(state.self_id, kind, path)) {
    state.log(fmt::format("[FILE-DROP] rejected kind={} path={} ({})", kind, path, *problem));
    return Continue;
  }
  const std::string gone = fmt::format(
      "[FILE-DROP] dropped kind={} path={} (file gone \u2014 consumed prior iteration or stale "
      "spool duplicate)",
      kind, path);
  struct stat st {};
  // errno is captured right after lstat, before any log call; 0 means the file is there.
  const int seen = ::lstat(std::string(path).c_str(), &st) == 0 ? 0 : errno;
  if (seen == ENOENT) {
    state.log(gone);
    return Continue;
  }
  if (seen != 0) {
    state.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path,
                          errno_code(seen).message()));
    return Continue;
  }
  // lstat does not follow links, so a symlink is refused here even when it points at a regular
  // file.
  if (!S_ISREG(st.st_mode)) {
    state.log(fmt::format("[FILE-DROP] rejected kind={} path={} (not a regular file)", kind, path));
    return Continue;
  }
  auto body = read_drop_file(path);
  if (!body) {
    // The file can vanish between the lstat and the read, and that case is logged as gone.
    if (body.error() == std::errc::no_such_file_or_directory) {
      state.log(gone);
    } else {
      state.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path,
                            body.error().message()));
    }
    return Continue;
  }
  // Only a blank signoff is skipped; an empty commune still gets its turn.
  if (kind == "signoff" && utf8::trim(*body).empty()) {
    state.log(fmt::format(
        "[FILE-DROP] skipped kind=signoff path={} (empty body - no LLM round-trip)", path));
    delete_drop(state, kind, path, "empty body, deleted");
    return Continue;
  }

  // The timestamp and stamp are taken once, so a second pass reuses them.
  const std::string timestamp = format_timestamp();
  const Stamp here = stamp();
  std::string text = std::move(*body);
  // There are at most two passes; the second runs only for a commune that changed during the
  // first.
  for (int pass = 0;; ++pass) {
    const Turn turn = run_drop_turn(state, kind, path, text, timestamp, here);
    if (turn.exit_code != 0) {
      state.log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)",
                            kind, path, turn.exit_code));
      return turn.outcome;
    }
    auto now = read_drop_file(path);
    if (!now && now.error() == std::errc::no_such_file_or_directory) {
      state.log(fmt::format("[FILE-DROP] consumed kind={} path={} (already gone)", kind, path));
      return turn.outcome;
    }
    // The file is deleted only when its bytes equal what the turn was given, so text written
    // during the turn stays on disk.
    if (now && *now == text) {
      delete_drop(state, kind, path, "deleted");
      return turn.outcome;
    }
    // A commune rewritten during pass 0 runs again with its new text; one that changes again
    // during pass 1 is retained.
    if (now && kind == "commune" && pass == 0) {
      state.log(fmt::format(
          "[FILE-DROP] kind=commune path={} rewritten during its turn; processing it again", path));
      text = std::move(*now);
      continue;
    }
    // This is also reached when the re-read fails for another reason, and for any changed signoff,
    // which still returns BreakLoop if the final session ran.
    state.log(fmt::format("[FILE-DROP] retained kind={} path={} (changed during its turn)", kind,
                          path));
    return turn.outcome;
  }
}

}  // namespace tamsel::wrapper
