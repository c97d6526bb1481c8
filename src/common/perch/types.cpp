/*
 * Converts the perch record between InfoJson and its JSON text and file. Deserialize parses the
 * text and hands each member to read_member, which dispatches on the key to small readers for pid,
 * state and optional numbers; deserialize also tallies which of the six required keys appeared.
 * Serialize writes the fields back, leaving out unset optionals and an empty history.
 * read_info_json and write_info_json wrap these two in a file read and an atomic replace.
 * kStateTexts serves both directions, so its order must stay that of the PerchState enumerators.
 */
#include "common/perch/types.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "common/perch/atomic_write.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"

namespace tamsel {
namespace {

using json::Json;

// Indexed by PerchState value: entry i is the text of enumerator i. Adding or reordering a state
// needs the same change here and in the array size.
constexpr std::array<std::string_view, 7> kStateTexts{"listener", "capsule", "live",   "psyche",
                                                      "spine",    "touch",   "working"};

// A value that json::to_u32 accepts is tried first and becomes a numeric pid. Any string, even a
// numeric one such as "42", stays text. Anything else fails with kPidValueMismatch.
Result<PidValue> read_pid(const Json& v) {
  if (const auto pid = json::to_u32(v)) return PidValue::number(*pid);
  if (v.is_string()) return PidValue::text(v.get<std::string>());
  return fail(std::string(kPidValueMismatch));
}

Result<PerchState> read_state(const Json& v) {
  // A non-string fails as a type error. A string that names no state fails with a list of the
  // seven accepted texts; matching is case-sensitive, so "Live" fails.
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
  const auto& text = v.get_ref<const std::string&>();
  if (const auto state = perch_state_from_text(text)) return *state;
  return fail("unknown variant `" + text +
              "`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, "
              "`working`");
}

// JSON null gives an empty optional. Any other value must pass json::read_u32, or its error is
// passed on.
Result<std::optional<std::uint32_t>> read_optional_u32(const Json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  auto pid = json::read_u32(v);
  if (!pid) return std::unexpected(pid.error());
  return std::optional<std::uint32_t>{*pid};
}

// Applies one member to the record; false when the key is no field name.
Result<bool> read_member(InfoJson& info, std::string_view key, const Json& value) {
  // Both lambdas return true on success, so each text field counts as a known key. A read error is
  // returned instead and aborts the whole record.
  auto text = [&](std::string& field) -> Result<bool> {
    auto got = json::read_string(value);
    if (!got) return std::unexpected(got.error());
    field = std::move(*got);
    return true;
  };
  auto optional_text = [&](std::optional<std::string>& field) -> Result<bool> {
    auto got = json::read_optional_string(value);
    if (!got) return std::unexpected(got.error());
    field = std::move(*got);
    return true;
  };
  if (key == "tamsel_id") return text(info.tamsel_id);
  if (key == "started") return text(info.started);
  if (key == "mode") return text(info.mode);
  if (key == "session_id") return text(info.session_id);
  if (key == "pid") {
    auto pid = read_pid(value);
    if (!pid) return std::unexpected(pid.error());
    info.pid = std::move(*pid);
    return true;
  }
  if (key == "state") {
    auto state = read_state(value);
    if (!state) return std::unexpected(state.error());
    info.state = *state;
    return true;
  }
  if (key == "parent_pid") {
    auto pid = read_optional_u32(value);
    if (!pid) return std::unexpected(pid.error());
    info.parent_pid = *pid;
    return true;
  }
  if (key == "parent_id") return optional_text(info.parent_id);
  if (key == "agent_id") return optional_text(info.agent_id);
  if (key == "cwd") return optional_text(info.cwd);
  if (key == "project_history") {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    // Cleared first so that the array replaces whatever the record held. The first element that
    // fails to read fails the record.
    info.project_history.clear();
    for (const auto& element : value) {
      auto entry = ProjectHistoryEntry::from_json(element);
      if (!entry) return std::unexpected(entry.error());
      info.project_history.push_back(std::move(*entry));
    }
    return true;
  }
  // Unknown keys end here. deserialize ignores this false, and only errors stop it.
  return false;
}

}  // namespace

// No bounds check, so state must be one of the seven enumerators.
std::string_view perch_state_text(PerchState state) {
  return kStateTexts[static_cast<std::size_t>(state)];
}

// A linear scan over the seven texts. The index of the match is cast back to PerchState, which
// relies on kStateTexts following enumerator order.
std::optional<PerchState> perch_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<PerchState>(i);
  }
  return std::nullopt;
}

InfoJson InfoJson::create(std::string_view tamsel_id, std::string_view mode, std::uint32_t pid,
                          std::string_view session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  // Parent id, agent id and project history stay empty; started is taken from format_timestamp at
  // this call.
  InfoJson info;
  info.tamsel_id = tamsel_id;
  info.started = format_timestamp();
  info.mode = mode;
  info.pid = PidValue::number(pid);
  info.session_id = session_id;
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

Result<InfoJson> InfoJson::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  // The top level must be an object; an array or a scalar fails before any member is read.
  if (!v->is_object()) return std::unexpected(json::invalid_type(*v, "struct InfoJson"));

  constexpr std::array<std::string_view, 6> required{"tamsel_id", "started",    "mode",
                                                     "pid",       "session_id", "state"};
  // seen[i] marks required[i] once its key has been read without error.
  std::array<bool, 6> seen{};
  InfoJson info;
  // Members are applied in the text's order. An error in any known member, required or optional,
  // fails the whole read.
  for (const auto& [key, value] : v->items()) {
    auto known = read_member(info, key, value);
    if (!known) return std::unexpected(known.error());
    for (std::size_t i = 0; i < required.size(); ++i) {
      if (key == required[i]) seen[i] = true;
    }
  }
  // Checked after all members, so the error names the first absent field in required order:
  // {"tamsel_id":"a"} fails on started.
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(required[i]));
  }
  return info;
}

std::string InfoJson::serialize() const {
  Json o = Json::object();
  o["tamsel_id"] = tamsel_id;
  o["started"] = started;
  o["mode"] = mode;
  // The variant always holds one of its two alternatives, so when it is not a number, as_text is
  // non-null.
  if (const auto* n = pid.as_number()) {
    o["pid"] = *n;
  } else {
    o["pid"] = *pid.as_text();
  }
  o["session_id"] = session_id;
  o["state"] = perch_state_text(state);
  // Optional fields are written only when set, so a record read back from this text has the same
  // absent fields.
  if (parent_pid) o["parent_pid"] = *parent_pid;
  if (parent_id) o["parent_id"] = *parent_id;
  if (agent_id) o["agent_id"] = *agent_id;
  if (cwd) o["cwd"] = *cwd;
  // An empty history writes no key. deserialize leaves the vector empty when the key is missing,
  // so both forms read back equal.
  if (!project_history.empty()) {
    Json list = Json::array();
    for (const auto& entry : project_history) list.push_back(entry.to_json());
    o["project_history"] = std::move(list);
  }
  return json::dump_compact(o);
}

Result<InfoJson> read_info_json(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  // A read failure becomes an error naming the path and the reason; a readable text goes on to
  // deserialize.
  if (!text) return fail(fmt::format("cannot read {}: {}", path.native(), text.error().message()));
  return InfoJson::deserialize(*text);
}

Result<void> write_info_json(const std::filesystem::path& path, const InfoJson& info) {
  // The record is serialized whole first, then handed to atomic_write_string, whose result is
  // returned unchanged.
  return atomic_write_string(path, info.serialize());
}

}  // namespace tamsel
