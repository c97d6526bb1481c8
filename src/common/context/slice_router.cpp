/*
 * Routes the two slices of a commune payload into the tracked store along two paths. On the first,
 * `route_slices` parses the payload and hands each present slice to a `SliceWriter`. The guarded
 * writer checks the existing precedence marker, prepends a fresh one and writes; the plain writer
 * writes bare text. Each file written there is committed, and the commit result is dropped. The
 * second path, `route_two_slice`, writes bare text itself, logs every failure on stderr, and takes
 * the project from the current repository names rather than from the Self's recorded folder.
 */
#include "common/context/slice_router.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <functional>

#include "common/context/context_strip.hpp"
#include "common/perch/id_validate.hpp"
#include "common/context/precedence_marker.hpp"
#include "common/tracked/repo_name.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_error.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

// Declared ahead because `route_two_slice` calls it before its definition near the end of the
// file.
void route_two_slice_project(std::string_view self_id, const TwoSlice& slices,
                             std::string_view label, std::string_view short_text);

namespace fs = std::filesystem;

constexpr std::string_view kLiveFile = "live_context.md";

// Writes one present slice to its file; the two routes differ only here.
using SliceWriter =
    std::function<SliceWriteState(std::string_view slice, const fs::path&, std::string_view)>;

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string project_file_name(std::string_view self_id) { return std::string(self_id) + ".md"; }

SliceWriteState route_project_slice(std::string_view self_id, std::string_view text,
                                    std::string_view label, std::string_view short_text,
                                    const SliceWriter& write) {
  // The self id becomes a file name in a worktree that every Self of the
  // project shares, so it passes the store's id rule first.
  if (!validate_id_chars(self_id)) {
    // The refusal is an `IoError` state rather than a skip, and nothing is written or committed.
    return SliceWriteState::io_error("project file: " + TrackedError::invalid_id(self_id).display());
  }
  // The project is looked up through the Self's recorded working folder; with no name the slice is
  // skipped and no worktree is made.
  const std::optional<std::string> project = resolve_self_project_name_via_info_cwd(self_id);
  if (!project) return SliceWriteState::skipped_no_project_name();
  auto worktree = ensure_project_worktree(*project);
  if (!worktree) {
    return SliceWriteState::io_error("ensure_project_worktree: " + worktree.error().display());
  }
  const std::string file = project_file_name(self_id);
  SliceWriteState state = write("project", *worktree / file, text);
  // Commits only a file that was actually written; a failed commit is dropped, so the state stays
  // `Written`.
  if (state.kind == SliceWriteState::Kind::Written) {
    (void)commit_project_payload(
        *project, {file}, compose_commit_subject(label, self_id, "project_context", short_text));
  }
  return state;
}

RouteOutcome route_slices(std::string_view self_id, std::string_view payload,
                          std::string_view label, std::string_view short_text,
                          const SliceWriter& write) {
  const TwoSlice slices = parse_two_slice(payload);
  // Both start as `SkippedNoSlice`, which is what an absent slice reports.
  RouteOutcome outcome{SliceWriteState::skipped_no_slice(), SliceWriteState::skipped_no_slice()};

  if (slices.live) {
    // A worktree failure marks only the live slice; the project slice below is still tried.
    if (auto worktree = ensure_agent_worktree(self_id); !worktree) {
      outcome.live = SliceWriteState::io_error("ensure_agent_worktree: " + worktree.error().display());
    } else {
      outcome.live = write("live", *worktree / kLiveFile, *slices.live);
      if (outcome.live.kind == SliceWriteState::Kind::Written) {
        (void)commit_agent_payload(self_id, {std::string(kLiveFile)},
                                   compose_commit_subject(label, self_id, "live_context", short_text));
      }
    }
  }

  if (slices.project) {
    outcome.project = route_project_slice(self_id, *slices.project, label, short_text, write);
  }
  return outcome;
}

// The guard's verdict on an "llm" write over `existing`: its decision line,
// and whether the write goes ahead.
bool llm_write_proceeds(std::string_view self_id, std::string_view slice,
                        const std::optional<PrecedenceMarker>& existing, std::int64_t now) {
  // The doubled braces leave a literal "{}" in `head`, which `say` fills with the decision at run
  // time; e.g. "[ROUTE-GUARD] decision={} for s1 slice=live (".
  const std::string head = fmt::format("[ROUTE-GUARD] decision={{}} for {} slice={} (", self_id, slice);
  const std::string at = format_iso_utc(now);
  const auto say = [&](std::string_view decision, const std::string& detail) {
    line(fmt::format(fmt::runtime(head), decision) + detail + ")");
  };
  if (!existing) {
    say("PROCEED", fmt::format("no existing marker; attempt source=llm at={}", at));
    return true;
  }
  // Only a marker whose source is "direct" can block an "llm" write; any other source lets it
  // proceed.
  if (existing->source != kSourceDirect) {
    say("PROCEED", fmt::format("existing source={} routed_at={}; attempt source=llm at={}",
                               existing->source, existing->routed_at, at));
    return true;
  }
  const std::optional<std::int64_t> routed = parse_rfc3339(existing->routed_at);
  // An unreadable time cannot be measured against the window, so the write proceeds.
  if (!routed) {
    say("PROCEED",
        fmt::format("malformed routed_at={}; attempt source=llm at={}", existing->routed_at, at));
    return true;
  }
  const std::int64_t window = read_route_guard_window_secs();
  // E.g. a window of 300, a direct write at 1000 and an attempt at 1200 give delta 200 and
  // SUPPRESS; at 1300, delta 300 proceeds. A routed time after `now` gives a negative delta, which
  // is below any positive window.
  const std::int64_t delta = now - *routed;
  const std::string detail =
      fmt::format("existing source=direct routed_at={}; attempt source=llm at={}; window={}s; "
                  "delta={}s",
                  existing->routed_at, at, window, delta);
  if (delta < window) {
    say("SUPPRESS", detail);
    return false;
  }
  say("PROCEED", detail + " \u2014 outside window");
  return true;
}

// The plain route's writer: no marker, no guard, and `what` names the file in the error.
SliceWriteState write_bare(std::string_view what, const fs::path& path, std::string_view text) {
  if (auto written = write_file_in_place(path, text); !written) {
    return SliceWriteState::io_error(fmt::format("write {}: {}", what, written.error().message()));
  }
  return SliceWriteState::written();
}

}  // namespace

std::string route_short_text(std::string_view payload, std::string_view label) {
  // The limit counts decoded characters, not bytes; e.g. 100 two-byte characters are cut after 80,
  // at byte 160.
  constexpr std::size_t kShortChars = 80;
  while (!payload.empty()) {
    const std::size_t newline = payload.find('\n');
    const std::string_view line = utf8::trim(payload.substr(0, newline));
    payload = newline == std::string_view::npos ? std::string_view{} : payload.substr(newline + 1);
    // Blank lines, and lines of white space only, are passed over; the first other line decides
    // the result.
    if (line.empty()) continue;
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < line.size() && chars < kShortChars; ++chars) {
      pos += utf8::decode_at(line, pos).length;
    }
    return std::string(line.substr(0, pos));
  }
  return std::string(label);
}

std::string to_string(const SliceWriteState& state) {
  switch (state.kind) {
    case SliceWriteState::Kind::Written:
      return "Written";
    case SliceWriteState::Kind::SkippedNoSlice:
      return "SkippedNoSlice";
    case SliceWriteState::Kind::SkippedNoProjectName:
      return "SkippedNoProjectName";
    case SliceWriteState::Kind::IoError:
      break;
  }
  // `IoError` leaves the switch and lands here, with the error text quoted.
  return "IoError(" + debug_quoted(state.error) + ")";
}

std::string to_string(const RouteOutcome& outcome) {
  return fmt::format("RouteOutcome {{ live: {}, project: {} }}", to_string(outcome.live),
                     to_string(outcome.project));
}

SliceWriteState guarded_slice_write_at(std::string_view self_id, std::string_view slice,
                                       const fs::path& path, std::string_view text,
                                       std::string_view source, std::int64_t now) {
  // A missing, unreadable or non-UTF-8 file counts as an empty one.
  const std::string existing = read_text_file(path).value_or(std::string{});
  // A direct write is logged and always written; the guard is not consulted.
  if (source == kSourceDirect) {
    line(fmt::format(
        "[ROUTE-GUARD] decision=PROCEED for {} slice={} (source=direct; always writes)", self_id,
        slice));
  } else if (source == kSourceLlm &&
             !llm_write_proceeds(self_id, slice, parse_precedence_marker(existing), now)) {
    // A refused write is reported as `SkippedNoSlice`, the same state as an absent slice, and the
    // file is left untouched.
    return SliceWriteState::skipped_no_slice();
  }
  // The marker carries the same `now` the guard measured with, and any `source` string passes
  // through as written, even one neither "direct" nor "llm" (such a write skips the guard and
  // prints no decision line).
  const std::string content = prepend_precedence_marker_at(text, source, now);
  if (auto written = write_file_in_place(path, content); !written) {
    return SliceWriteState::io_error(
        fmt::format("write {}: {}", path.string(), written.error().message()));
  }
  return SliceWriteState::written();
}

SliceWriteState guarded_slice_write(std::string_view self_id, std::string_view slice,
                                    const fs::path& path, std::string_view text,
                                    std::string_view source) {
  return guarded_slice_write_at(self_id, slice, path, text, source, now_epoch());
}

RouteOutcome route_two_slice_with_precedence(std::string_view self_id, std::string_view payload,
                                             std::string_view label, std::string_view short_text,
                                             std::string_view source) {
  // The lambda captures by reference, which holds because `route_slices` calls it before
  // returning.
  return route_slices(self_id, payload, label, short_text,
                      [&](std::string_view slice, const fs::path& path, std::string_view text) {
                        return guarded_slice_write(self_id, slice, path, text, source);
                      });
}

RouteOutcome route_two_slice_outcome(std::string_view self_id, std::string_view payload,
                                     std::string_view label, std::string_view short_text) {
  return route_slices(self_id, payload, label, short_text,
                      [](std::string_view slice, const fs::path& path, std::string_view text) {
                        // Picks the wording of the error: "live_context.md" for the live slice,
                        // "project file" for any other.
                        return write_bare(slice == "live" ? "live_context.md" : "project file",
                                          path, text);
                      });
}

Result<void> route_two_slice(std::string_view self_id, std::string_view payload,
                             std::string_view label, std::string_view short_text) {
  if (self_id.empty()) return fail("route_two_slice: empty self_id");
  const TwoSlice slices = parse_two_slice(payload);
  // With no live slice, the existing `live_context.md` is left as it is.
  if (!slices.live) {
    line(fmt::format("route_two_slice: psyche output missing <live-context> slice for {}; "
                     "preserving existing live_context.md",
                     self_id));
  } else if (auto worktree = ensure_agent_worktree(self_id); !worktree) {
    line(fmt::format("route_two_slice: ensure_agent_worktree({}) failed: {} (skipping live slot)",
                     self_id, worktree.error().display()));
  } else if (auto written = write_file_in_place(*worktree / kLiveFile, *slices.live); !written) {
    line(fmt::format("route_two_slice: write live_context.md for {} failed: {} (continuing)",
                     self_id, written.error().message()));
  } else if (auto committed = commit_agent_payload(
                 self_id, {std::string(kLiveFile)},
                 compose_commit_subject(label, self_id, "live_context", short_text));
             !committed) {
    line(fmt::format("route_two_slice: commit_agent_payload for {} failed: {} (payload on disk)",
                     self_id, committed.error().display()));
  }
  // The project slice is tried whatever became of the live slice.
  route_two_slice_project(self_id, slices, label, short_text);
  // Every failure past the empty-id check is only logged, so the result is always success.
  return {};
}

namespace {

void route_two_slice_project(std::string_view self_id, const TwoSlice& slices,
                             std::string_view label, std::string_view short_text) {
  if (!slices.project) return;
  // The project is the first name derived from the current repository; with none, the slice is
  // dropped without a log line.
  const std::vector<std::string> names = derive_current_repo_names();
  if (names.empty()) return;
  const std::string& project = names.front();
  // The id rule is checked only after a project is known, so an invalid id is logged only when
  // there is a project slot to skip.
  if (!validate_id_chars(self_id)) {
    line(fmt::format("route_two_slice: {} (skipping project slot)",
                     TrackedError::invalid_id(self_id).display()));
    return;
  }
  auto worktree = ensure_project_worktree(project);
  if (!worktree) {
    line(fmt::format(
        "route_two_slice: ensure_project_worktree({}) failed: {} (skipping project slot)", project,
        worktree.error().display()));
    return;
  }
  const std::string file = project_file_name(self_id);
  const fs::path path = *worktree / file;
  if (auto written = write_file_in_place(path, *slices.project); !written) {
    line(fmt::format("route_two_slice: write project file {} failed: {} (continuing)",
                     path.string(), written.error().message()));
    return;
  }
  // The commit runs only after the file is written; its failure is logged, and the file stays on
  // disk.
  if (auto committed = commit_project_payload(
          project, {file}, compose_commit_subject(label, self_id, "project_context", short_text));
      !committed) {
    line(fmt::format(
        "route_two_slice: commit_project_payload for {}/{} failed: {} (payload on disk)", project,
        self_id, committed.error().display()));
  }
}

}  // namespace

}  // namespace tamsel
