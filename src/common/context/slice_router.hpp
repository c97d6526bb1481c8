#pragma once
// The two-slice router: a commune payload split into the Self's live slice
// (agents/<self>/live_context.md) and its project slice
// (projects/<project>/<self>.md), each written whole over its file in the
// tracked store and committed there. The production route stamps each file
// with a precedence marker and refuses a model ("llm") write while a direct
// write of the same file is younger than the guard window.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/context/envelope.hpp"
#include "base/error.hpp"

namespace tamsel {

struct SliceWriteState {
  enum class Kind { Written, SkippedNoSlice, SkippedNoProjectName, IoError };
  Kind kind = Kind::SkippedNoSlice;
  std::string error;  // IoError only: the step and its cause

  static SliceWriteState written() { return {Kind::Written, {}}; }
  static SliceWriteState skipped_no_slice() { return {Kind::SkippedNoSlice, {}}; }
  static SliceWriteState skipped_no_project_name() { return {Kind::SkippedNoProjectName, {}}; }
  static SliceWriteState io_error(std::string what) { return {Kind::IoError, std::move(what)}; }

  friend bool operator==(const SliceWriteState&, const SliceWriteState&) = default;
};

struct RouteOutcome {
  SliceWriteState live;
  SliceWriteState project;
  friend bool operator==(const RouteOutcome&, const RouteOutcome&) = default;
};

// "Written", "SkippedNoSlice", "SkippedNoProjectName", `IoError("…")`.
std::string to_string(const SliceWriteState& state);
// "RouteOutcome { live: Written, project: SkippedNoSlice }".
std::string to_string(const RouteOutcome& outcome);

// The short text a caller hands the router with `payload`: its first line
// that is not blank, trimmed and cut to 80 characters; `label` when every
// line is blank.
std::string route_short_text(std::string_view payload, std::string_view label);

// Splits `payload`, writes each present slice under a fresh marker of
// `source` ("direct" or "llm"), and commits each written file with the
// subject "<label>: <self> live_context|project_context — <short>". A failed
// commit leaves the state Written; one slice's failure never stops the other.
RouteOutcome route_two_slice_with_precedence(std::string_view self_id, std::string_view payload,
                                             std::string_view label, std::string_view short_text,
                                             std::string_view source);

// One slice file under the guard. Prints the guard's decision line on
// stderr, then writes the file unless an "llm" write is refused
// (SkippedNoSlice). `now` is the attempt time in Unix seconds.
SliceWriteState guarded_slice_write(std::string_view self_id, std::string_view slice,
                                    const std::filesystem::path& path, std::string_view text,
                                    std::string_view source);
SliceWriteState guarded_slice_write_at(std::string_view self_id, std::string_view slice,
                                       const std::filesystem::path& path, std::string_view text,
                                       std::string_view source, std::int64_t now);

// The plain routes: bare slice text, no marker, no guard.
RouteOutcome route_two_slice_outcome(std::string_view self_id, std::string_view payload,
                                     std::string_view label, std::string_view short_text);
// Reports each failure as a line on stderr and takes the project from the
// current folder; fails only for an empty self id.
Result<void> route_two_slice(std::string_view self_id, std::string_view payload,
                             std::string_view label, std::string_view short_text);

}  // namespace tamsel
