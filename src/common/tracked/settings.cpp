/*
 * Reads and writes the SyncSettings record kept in settings.json under the home folder. Every
 * write takes the settings lock. It then loads the file as a JSON object with load_for_edit,
 * replaces only the "sync" member and writes the whole document back. Reads go through read_at,
 * which turns every failure into the default record. Decoding works field by field through
 * read_field, which uses kFieldNames positions for both the object form and the array form. The
 * state maps through kStateTexts, whose order must match the SyncState enumerators, because both
 * conversions cast between an index and the enum.
 */
#include "common/tracked/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "base/text_file.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The position of each text is the enum's value. For example, "remind-later" at index 3 becomes
// RemindLater, so reordering either list changes how stored states decode.
constexpr std::array<std::string_view, 5> kStateTexts{"unset", "enabled", "declined",
                                                      "remind-later", "failing"};

Result<SyncState> state_from_json(const Json& v) {
  auto from_text = [](const std::string& text) -> Result<SyncState> {
    for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
      if (kStateTexts[i] == text) return static_cast<SyncState>(i);
    }
    // Matching is exact, so "Enabled" or "remind_later" fail with this message.
    return fail("unknown variant `" + text +
                "`, expected one of `unset`, `enabled`, `declined`, `remind-later`, `failing`");
  };
  if (v.is_string()) return from_text(v.get<std::string>());
  // The tagged form of a state without data: {"enabled": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    return from_text(v.begin().key());
  }
  // Numbers, arrays, and objects with more than one key or a non-null value all end here.
  return std::unexpected(json::invalid_type(v, "enum SyncState"));
}

constexpr std::size_t kFieldCount = 10;
// These positions are the indices that read_field branches on, and they are also the element
// positions of the array form. to_json writes the keys in the same order.
constexpr std::array<std::string_view, kFieldCount> kFieldNames{"state",
                                                                "remote_url",
                                                                "last_prompted_ts",
                                                                "remind_after_ts",
                                                                "acked_ts",
                                                                "consecutive_failures",
                                                                "recovered_aborts",
                                                                "last_failure_ts",
                                                                "last_failure_reason",
                                                                "next_retry_after_ts"};

// Reads the value of field number `index` into the record.
Result<void> read_field(SyncSettings& s, std::size_t index, const Json& v) {
  // Slots 0, 5 and 6 are null because those fields are handled by the branches below. An index
  // must be below kFieldCount, which both callers keep.
  std::optional<std::string>* texts[kFieldCount] = {
      nullptr, &s.remote_url, &s.last_prompted_ts, &s.remind_after_ts,     &s.acked_ts,
      nullptr, nullptr,       &s.last_failure_ts,  &s.last_failure_reason, &s.next_retry_after_ts};
  if (index == 0) {
    auto state = state_from_json(v);
    if (!state) return std::unexpected(state.error());
    s.state = *state;
  } else if (index == 5 || index == 6) {
    auto counter = json::read_u32(v);
    if (!counter) return std::unexpected(counter.error());
    (index == 5 ? s.consecutive_failures : s.recovered_aborts) = *counter;
  } else {
    auto text = json::read_optional_string(v);
    if (!text) return std::unexpected(text.error());
    *texts[index] = std::move(*text);
  }
  return {};
}

// The current file as a JSON object to edit: an empty one when there is no
// file (or nothing but blanks in it); an error for anything that exists and
// is not a JSON object, which must not be replaced.
Result<Json> load_for_edit(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    // A missing file edits as an empty object, so the first write creates a file whose only member
    // is "sync".
    if (text.error() == std::errc::no_such_file_or_directory) return Json::object();
    return fail(fmt::format("cannot read {}: {}", path.native(), text.error().message()));
  }
  // A file of only spaces, tabs and line ends is treated like a missing one rather than as a parse
  // error.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto doc = json::parse(*text);
  if (!doc) {
    return fail(
        fmt::format("{} does not parse, left as it is: {}", path.native(), doc.error().message));
  }
  // An array or a bare string that parses still fails here, so the write leaves it untouched.
  if (!doc->is_object()) {
    return fail(fmt::format("{} holds no JSON object, left as it is", path.native()));
  }
  return std::move(*doc);
}

SyncSettings read_at(const fs::path& path) {
  auto text = read_text_file(path);
  // Any failure to read gives the default record, not only a missing file.
  if (!text) return {};
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return {};
  const auto sync = doc->find("sync");
  if (sync == doc->end()) return {};
  // A "sync" member that does not decode also gives defaults, and the next write replaces it.
  return SyncSettings::from_json(*sync).value_or(SyncSettings{});
}

// The write itself; the caller holds the lock.
Result<void> store_at(const fs::path& path, const SyncSettings& settings) {
  auto doc = load_for_edit(path);
  if (!doc) return std::unexpected(doc.error());
  (*doc)["sync"] = settings.to_json();  // keeps an existing member's place
  // The whole document is dumped again, so the other members keep their values and order but take
  // on the pretty layout.
  return write_text_in_place(path, json::dump_pretty(*doc), 0600);
}

Result<FileLock> lock_settings(const fs::path& path) {
  (void)create_folders(path.parent_path());
  return FileLock::acquire(path);
}

}  // namespace

std::string_view sync_state_text(SyncState state) {
  // The cast indexes kStateTexts directly, which matches the five enumerators 0 to 4.
  return kStateTexts[static_cast<std::size_t>(state)];
}

std::string sync_state_to_json_text(SyncState state) {
  return json::dump_compact(Json(sync_state_text(state)));
}

Result<SyncState> sync_state_from_json_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return state_from_json(*v);
}

Json SyncSettings::to_json() const {
  auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json o = Json::object();
  o["state"] = sync_state_text(state);
  o["remote_url"] = text(remote_url);
  o["last_prompted_ts"] = text(last_prompted_ts);
  o["remind_after_ts"] = text(remind_after_ts);
  o["acked_ts"] = text(acked_ts);
  o["consecutive_failures"] = consecutive_failures;
  o["recovered_aborts"] = recovered_aborts;
  o["last_failure_ts"] = text(last_failure_ts);
  o["last_failure_reason"] = text(last_failure_reason);
  o["next_retry_after_ts"] = text(next_retry_after_ts);
  return o;
}

Result<SyncSettings> SyncSettings::from_json(const Json& v) {
  SyncSettings s;
  // Shorter arrays leave the later fields at their defaults. For example, ["enabled","u"] sets
  // only state and remote_url.
  if (v.is_array()) {
    if (v.size() > kFieldCount) {
      return std::unexpected(json::invalid_length(v.size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = read_field(s, i, v[i]); !r) return std::unexpected(r.error());
    }
    return s;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct SyncSettings"));
  for (const auto& [key, value] : v.items()) {
    // A key that matches no name is skipped. The first field that fails to decode stops the whole
    // decode.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (key != kFieldNames[i]) continue;
      if (auto r = read_field(s, i, value); !r) return std::unexpected(r.error());
    }
  }
  return s;
}

std::string SyncSettings::serialize() const { return json::dump_compact(to_json()); }

Result<SyncSettings> SyncSettings::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return from_json(*v);
}

fs::path sync_settings_path() { return vmr_home() / "settings.json"; }

// Reading takes no lock.
SyncSettings read_sync_settings() { return read_at(sync_settings_path()); }

Result<void> write_sync_settings(const SyncSettings& settings) {
  const fs::path path = sync_settings_path();
  auto lock = lock_settings(path);
  if (!lock) return std::unexpected(lock.error());
  // This replaces the stored record without looking at it. Use update_sync_settings to change one
  // field without losing concurrent edits.
  return store_at(path, settings);
}

Result<void> update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  const fs::path path = sync_settings_path();
  auto lock = lock_settings(path);
  if (!lock) return std::unexpected(lock.error());
  // This read is under the lock. A corrupt "sync" comes back as defaults for `change` to edit, but
  // store_at still refuses a file that is not an object.
  SyncSettings settings = read_at(path);
  change(settings);
  return store_at(path, settings);
}

}  // namespace tamsel
