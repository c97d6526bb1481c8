/*
 * Reads a hand-off state (session uuid, generation, last launch epoch and an optional pulse flag)
 * from wrapper-state.json, waiting for it to appear. The path is chosen between a nested file
 * under the perch root and a flat one in perch_dir, the newer one winning.
 * read_wrapper_state_with_retry then reads and parses it a bounded number of times and reports on
 * stderr either how long it took or that it gave up.
 */
#include "common/wrapper_state_wait.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/json_strict.hpp"
#include "common/perch_path.hpp"
#include "common/text_file.hpp"
#include "platform/file_times.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "wrapper-state.json";

// Looks up a required key and converts it with `read`. An absent key gives missing_field; a failed
// conversion gives invalid_type naming `expected`.
template <class T>
Result<T> required(const json::Json& doc, const char* key,
                   std::optional<T> (*read)(const json::Json&), std::string_view expected) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::unexpected(json::missing_field(key));
  auto value = read(*it);
  if (!value) return std::unexpected(json::invalid_type(*it, expected));
  return *value;
}

std::optional<WrapperHandoffState> read_once(std::string_view self_id,
                                             std::string_view psyche_id) {
  auto path = wrapper_state_path_resolved(self_id, psyche_id);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto state = parse_wrapper_state(*text);
  // A state with an empty session_uuid counts as a missing file, so the retry keeps waiting.
  if (!state || state->session_uuid.empty()) return std::nullopt;
  return std::move(*state);
}

}  // namespace

Result<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(json::invalid_type(*doc, "struct WrapperHandoffState"));
  WrapperHandoffState state;
  auto uuid = doc->find("session_uuid");
  if (uuid == doc->end()) return std::unexpected(json::missing_field("session_uuid"));
  auto session = json::read_string(*uuid);
  if (!session) return std::unexpected(session.error());
  state.session_uuid = std::move(*session);
  // session_uuid, gen and last_fresh_launch_epoch are required. pulse_psyche is optional and left
  // as constructed when absent, and no other key is looked at.
  auto gen = required<std::uint32_t>(*doc, "gen", json::to_u32, "u32");
  if (!gen) return std::unexpected(gen.error());
  state.gen = *gen;
  auto epoch = required<std::int64_t>(*doc, "last_fresh_launch_epoch", json::to_i64, "i64");
  if (!epoch) return std::unexpected(epoch.error());
  state.last_fresh_launch_epoch = *epoch;
  if (auto pulse = doc->find("pulse_psyche"); pulse != doc->end()) {
    if (!pulse->is_boolean()) return std::unexpected(json::invalid_type(*pulse, "a boolean"));
    state.pulse_psyche = pulse->get<bool>();
  }
  return state;
}

Result<fs::path> wrapper_state_path_at(std::string_view self_id, std::string_view psyche_id) {
  auto perch = resolve_perch_root(psyche_id, ParentHint::Explicit(self_id));
  if (!perch) return std::unexpected(perch.error());
  return *perch / kFileName;
}

Result<fs::path> wrapper_state_path_resolved(std::string_view self_id,
                                             std::string_view psyche_id) {
  // An error resolving the nested path is returned as is, before the flat path is looked at.
  auto nested = wrapper_state_path_at(self_id, psyche_id);
  if (!nested) return nested;
  auto flat_dir = perch_dir(psyche_id);
  if (!flat_dir) return std::unexpected(flat_dir.error());
  const fs::path flat = *flat_dir / kFileName;
  auto nested_times = platform::file_times(*nested);
  auto flat_times = platform::file_times(flat);
  // A nested file with no readable times sends the caller to the flat path, even if that one is
  // missing too. When both exist, the flat one wins only if strictly newer, so equal times pick
  // nested.
  if (!nested_times) return flat;
  if (!flat_times) return *nested;
  nested_times = platform::file_times(*nested);
  flat_times = platform::file_times(flat);
  if (nested_times && flat_times && flat_times->modified > nested_times->modified) return flat;
  return *nested;
}

std::optional<WrapperHandoffState> read_wrapper_state_with_retry(std::string_view self_id,
                                                                 std::string_view psyche_id,
                                                                 std::string_view label,
                                                                 const WrapperStateWait& wait) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= wait.attempts; ++attempt) {
    if (auto state = read_once(self_id, psyche_id)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::fputs(fmt::format("wrapper-state read: {}ms ({})\n", elapsed.count(), label).c_str(),
                 stderr);
      return state;
    }
    // There is no sleep after the last attempt. With attempts of zero or less nothing is read, and
    // the warning follows at once.
    if (attempt < wait.attempts) std::this_thread::sleep_for(wait.interval);
  }
  std::fputs(fmt::format("WARNING: wrapper-state.json missing or empty session_uuid for {} after "
                         "{}ms ({}); skipping row\n",
                         self_id, wait.attempts * wait.interval.count(), label)
                 .c_str(),
             stderr);
  return std::nullopt;
}

}  // namespace tamsel
