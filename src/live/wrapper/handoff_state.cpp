/*
 * Stores and reads the wrapper's handoff record as JSON in a perch. serialize_wrapper_state and
 * parse_wrapper_state convert the record, and the path functions choose the nested or the flat
 * location. The write functions create the folder, then replace the file atomically. The readers
 * either peek (read_wrapper_state), consume (load_and_delete) or poll
 * (read_wrapper_state_with_retry) until a record with a session id turns up.
 */
#include "live/wrapper/handoff_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/perch/atomic_write.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/text_file.hpp"
#include "platform/file_times.hpp"

namespace tamsel::wrapper {

namespace fs = std::filesystem;

namespace {

// Appends the file name only on success, so an error from the perch lookup passes through
// unchanged.
Result<fs::path> in_perch(Result<fs::path> perch) {
  if (perch) *perch /= kWrapperStateFile;
  return perch;
}

std::optional<WrapperHandoffState> read_at(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return parse_wrapper_state(*text);
}

// The folder creation's own result is dropped: if it failed, the atomic write fails and reports
// the error instead.
Result<void> write_creating_folder(Result<fs::path> path, const WrapperHandoffState& state) {
  if (!path) return std::unexpected(path.error());
  (void)create_folders(path->parent_path());
  return write_atomic(*path, state);
}

}  // namespace

std::string serialize_wrapper_state(const WrapperHandoffState& state) {
  json::Json doc = json::Json::object();
  doc["session_uuid"] = state.session_uuid;
  doc["gen"] = state.gen;
  doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  doc["pulse_psyche"] = state.pulse_psyche;
  return json::dump_pretty(doc);
}

std::optional<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  WrapperHandoffState state;
  // The three flags make session_uuid, gen and last_fresh_launch_epoch required, while
  // pulse_psyche keeps its default false when absent. For example, {"session_uuid":"a","gen":3}
  // lacks the epoch and yields none.
  bool has_uuid = false, has_gen = false, has_epoch = false;
  for (const auto& [key, value] : doc->items()) {
    if (key == "session_uuid") {
      // A known key with the wrong kind rejects the whole record, not just that member.
      if (!value.is_string()) return std::nullopt;
      state.session_uuid = value.get<std::string>();
      has_uuid = true;
    } else if (key == "gen") {
      auto gen = json::to_u32(value);
      if (!gen) return std::nullopt;
      state.gen = *gen;
      has_gen = true;
    } else if (key == "last_fresh_launch_epoch") {
      auto epoch = json::to_i64(value);
      if (!epoch) return std::nullopt;
      state.last_fresh_launch_epoch = *epoch;
      has_epoch = true;
    } else if (key == "pulse_psyche") {
      if (!value.is_boolean()) return std::nullopt;
      state.pulse_psyche = value.get<bool>();
    }
  }
  if (!has_uuid || !has_gen || !has_epoch) return std::nullopt;
  return state;
}

Result<fs::path> wrapper_state_path(const AgentId& id) { return in_perch(resolve_perch_root(id)); }

Result<fs::path> wrapper_state_path_at(const AgentId& self_id, const AgentId& psyche_id) {
  return in_perch(resolve_perch_root(psyche_id, ParentHint::Explicit(self_id)));
}

Result<fs::path> wrapper_state_path_resolved(const AgentId& self_id, const AgentId& psyche_id) {
  auto nested = wrapper_state_path_at(self_id, psyche_id);
  if (!nested) return nested;
  auto flat = in_perch(perch_dir(psyche_id));
  if (!flat) return flat;
  // Existence is judged by whether file times can be read. Only nested gives nested, only flat
  // gives flat, and neither gives the flat path.
  const bool has_nested = platform::file_times(*nested).has_value();
  const bool has_flat = platform::file_times(*flat).has_value();
  if (has_nested != has_flat) return has_nested ? nested : flat;
  if (!has_nested) return flat;
  // Both: looked at again, and the nested one wins unless the flat one is newer.
  auto nested_times = platform::file_times(*nested);
  auto flat_times = platform::file_times(*flat);
  // The times are read a second time. If either read now fails, for instance because a file was
  // removed in between, the nested path wins.
  if (!nested_times || !flat_times) return nested;
  // Strictly newer only: equal modification times keep the nested file.
  return flat_times->modified > nested_times->modified ? flat : nested;
}

Result<void> write_atomic(const fs::path& path, const WrapperHandoffState& state) {
  return atomic_write_string(path, serialize_wrapper_state(state));
}

Result<void> write_wrapper_state(const AgentId& id, const WrapperHandoffState& state) {
  return write_creating_folder(wrapper_state_path(id), state);
}

Result<void> write_wrapper_state_at(const AgentId& self_id, const AgentId& psyche_id,
                                    const WrapperHandoffState& state) {
  return write_creating_folder(wrapper_state_path_at(self_id, psyche_id), state);
}

std::optional<WrapperHandoffState> read_wrapper_state(const AgentId& id) {
  auto path = wrapper_state_path(id);
  if (!path) return std::nullopt;
  return read_at(*path);
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::error_code ignored;
  // The file is removed before parsing and the removal error is ignored, so a malformed file is
  // consumed as well.
  fs::remove(path, ignored);
  return parse_wrapper_state(*text);
}

std::optional<WrapperHandoffState> read_wrapper_state_with_retry(const AgentId& self_id,
                                                                 const AgentId& psyche_id,
                                                                 std::string_view label,
                                                                 const RetryPlan& plan) {
  using Clock = std::chrono::steady_clock;
  // Elapsed time on the steady clock feeds only the success log line.
  const Clock::time_point entry = Clock::now();
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    // Looked at before the file, so that what a wrapper wrote before it
    // ended is still read.
    const bool wrapper_gone = plan.while_wrapper_lives && !is_wrapper_alive(self_id.str());
    if (auto path = wrapper_state_path_resolved(self_id, psyche_id)) {
      auto state = read_at(*path);
      // A record whose session_uuid is empty counts as not yet written, and the loop keeps
      // looking.
      if (state && !state->session_uuid.empty()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - entry);
        fmt::print(stderr, "wrapper-state read: {}ms ({})\n", ms.count(), label);
        return state;
      }
    }
    // The wrapper was seen gone before this look, so the look just made has seen everything it
    // wrote; no further attempt is made.
    if (wrapper_gone) break;
    // There is no sleep after the final attempt. The longest wait is therefore (attempts − 1) ×
    // interval: with the defaults, 79 × 250 ms = 19750 ms.
    if (attempt < plan.attempts) std::this_thread::sleep_for(plan.interval);
  }
  // The warning reports attempts × interval (80 × 250 = 20000 ms by default), not the measured
  // time, even when the loop broke early.
  fmt::print(stderr,
             "WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms ({}); "
             "skipping row\n",
             self_id, plan.attempts * plan.interval.count(), label);
  return std::nullopt;
}

}  // namespace tamsel::wrapper
