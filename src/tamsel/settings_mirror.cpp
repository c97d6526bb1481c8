/*
 * Mirrors the TAMSEL value of the session's env file into Claude Code's settings.json.
 * sync_settings_json reads the env file, derives LIVE from TAMSEL, and parses settings.json.
 * compute_settings_update then yields a new document only when a value differs, and the file is
 * rewritten in place only then. A missing env file or TAMSEL line returns silently. A missing home
 * folder, a missing file, malformed JSON or a failed write each give one stderr line.
 */
#include "tamsel/settings_mirror.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "common/claude/claude_paths.hpp"
#include "common/claude/env_file.hpp"
#include "base/text_file.hpp"

namespace tamsel {
namespace {

void say(const std::string& line) { std::fprintf(stderr, "[tamsel] %s\n", line.c_str()); }

bool holds(const json::Json& env, const char* key, std::string_view value) {
  auto it = env.find(key);
  // Only a string equal to the value counts; a number or any other type is treated as differing
  // and gets overwritten.
  return it != env.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::optional<json::Json> compute_settings_update(const json::Json& settings,
                                                  std::string_view expected_tamsel,
                                                  std::string_view expected_live) {
  if (!settings.is_object()) return std::nullopt;
  auto env = settings.find("env");
  if (env != settings.end() && env->is_object() && holds(*env, "TAMSEL", expected_tamsel) &&
      holds(*env, "LIVE", expected_live)) {
    return std::nullopt;
  }
  json::Json updated = settings;
  // operator[] inserts a missing env as null, and the next line turns that null into an object.
  json::Json& target = updated["env"];  // appended last when missing
  if (!target.is_object()) target = json::Json::object();
  target["TAMSEL"] = std::string(expected_tamsel);
  target["LIVE"] = std::string(expected_live);
  return updated;
}

void sync_settings_json() {
  auto env_file = env_file_path();
  if (!env_file) return;
  auto contents = read_text_file(*env_file);
  if (!contents) return;
  auto tamsel = parse_tamsel_from_env_file(*contents);
  if (!tamsel) return;
  // For example, TAMSEL "tamsel" gives LIVE "tamsel live".
  const std::string live = *tamsel + " live";

  auto folder = claude_config_dir();
  if (!folder) return say("settings.json sync: no home dir");
  const auto path = *folder / "settings.json";
  auto text = read_text_file(path);
  if (!text) return say("settings.json sync: file missing, skipping");
  auto settings = json::parse(*text);
  if (!settings || !settings->is_object()) return say("settings.json sync: malformed JSON, skipping");

  auto updated = compute_settings_update(*settings, *tamsel, live);
  // When both values already match, the file is not touched and nothing is reported.
  if (!updated) return;
  if (auto written = write_text_in_place(path, json::dump_pretty(*updated)); !written) {
    return say("settings.json sync: write failed: " + written.error().message);
  }
  say("synced settings.json env: TAMSEL=" + *tamsel + " LIVE=" + live);
}

}  // namespace tamsel
