#include "tamsel/stop_reminder.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "common/perch/session_perch.hpp"
#include "tamsel/hook_handout.hpp"
#include "tamsel/listener_rearm.hpp"
#include "tamsel/primer.hpp"
#include "tamsel/version_changelog.hpp"
#include "tamsel/version_remind.hpp"

namespace tamsel {

namespace {

std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries,
                                   const Version& version) {
  for (const ChangelogEntry& entry : entries) {
    if (entry.version == version) return entry.date;
  }
  return std::nullopt;
}

std::string changelog_block(const std::string& old_version, const Version& old_triple,
                            const std::string& new_version, const Version& new_triple) {
  std::optional<std::string> text;
  if (std::optional<std::string_view> root = usable_env("CLAUDE_PLUGIN_ROOT")) {
    if (auto read = read_text_file(std::filesystem::path(*root) / "CHANGELOG.md")) {
      text = std::move(*read);
    }
  }
  if (!text) return build_block_reason(old_version, new_version, {}, {}, 1, false);
  std::vector<ChangelogEntry> entries = parse_changelog(*text);
  std::size_t steps = sections_between(entries, old_triple, new_triple).size();
  // An update is at least one release, even one the changelog does not list.
  if (steps == 0) steps = 1;
  return build_block_reason(old_version, new_version, date_of(entries, old_triple),
                            date_of(entries, new_triple), steps, true);
}

// The record's `stop_hook_active` is true: the client goes on after a Stop
// that this hook held at this turn already, and the model has had its line.
bool stop_hook_active(const json::Json& record) {
  if (!record.is_object() || !record.contains("stop_hook_active")) return false;
  const json::Json& active = record["stop_hook_active"];
  return active.is_boolean() && active.get<bool>();
}

// The client ends a turn whose Stop hooks have blocked more times in a row
// than its cap (CLAUDE_CODE_STOP_HOOK_BLOCK_CAP, 8 where it is not set, none
// at 0 or below), and drops the reason of the block past it; a tool call
// starts the count again. This hook blocks once between tool calls for what
// the hooks owe the session and the line that arms a listener (a request
// asked once a step, a line once a turn), and a second time in a row only with
// the news of a version: only a cap of 1 is ever met, and under it that
// news waits for a stop that continues no turn it held.
bool cap_allows_another_block() {
  const std::optional<std::string_view> cap = usable_env("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP");
  if (!cap) return true;
  // Read as the client reads a whole number: blanks around it, a sign, the
  // digits it begins with.
  std::string_view text = *cap;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error != std::errc() || value != 1;
}

bool stored(const std::string& version) {
  if (auto written = write_sentinel(version); !written) {
    std::fprintf(stderr, "[tamsel] version sentinel not written: %s\n",
                 written.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> version_prompt() {
  const std::string running = current_version();
  std::optional<Version> new_triple = parse_semver_tuple(running);
  if (!new_triple) return std::nullopt;

  std::error_code ec;
  const bool known = std::filesystem::exists(sentinel_path(), ec) || ec;
  if (!known) {
    if (!stored(running)) return std::nullopt;
    return build_primer_body();
  }
  std::optional<std::string> seen = read_sentinel();
  std::optional<Version> old_triple = seen ? parse_semver_tuple(*seen) : std::nullopt;
  if (!old_triple) {
    // A sentinel that says nothing usable: start again from this version.
    (void)stored(running);
    return std::nullopt;
  }
  if (*new_triple <= *old_triple) return std::nullopt;
  std::string block = changelog_block(*seen, *old_triple, running, *new_triple);
  if (!stored(running)) return std::nullopt;
  return block;
}

std::string stop_block_reply(std::string_view reason) {
  json::Json reply = json::Json::object();
  reply["decision"] = "block";
  reply["reason"] = std::string(reason);
  return json::dump_compact(reply);
}

void hook_stop(std::string_view input, const std::optional<std::string>& session_id) {
  // Neither an echo commune's model run nor a psyche's session hears reminders.
  if (usable_env("TAMSEL_ECHO_COMMUNE") || usable_env("TAMSEL_SKIP_RESUME")) return;
  auto self = self_for_hook_session(session_id);
  // The whole record is read only for a live Self whose listener is down:
  // a monitor already running its command, or a hold this hook made at this
  // turn already, spares it the line.
  std::optional<std::string> rearm;
  if (self && self->info.state == PerchState::Live && listener_down(*self)) {
    auto record = json::parse(input, json::RepeatedKeys::last_wins);
    if (!record ||
        (!stop_hook_active(*record) && !listener_task_running(*record, self->id.str()))) {
      rearm = rearm_line(self->id.str());
    }
  }
  // Only a tool call's hook brings what the hooks hand out (a message in
  // parts is theirs alone): once the turn ends while a reply said that the
  // next tool calls bring more, this stop asks the model for that call, once
  // a step (and gives the line, when one is due).
  if (self) {
    if (std::optional<std::string> ask = call_for_owed(self->dir, session_id.value_or(""))) {
      (void)write_stdout_line(stop_block_reply(rearm ? *ask + "\n\n" + *rearm : *ask));
      return;
    }
  }
  if (rearm) {
    (void)write_stdout_line(stop_block_reply(*rearm));
    return;
  }
  if (!cap_allows_another_block()) {
    auto record = json::parse(input, json::RepeatedKeys::last_wins);
    if (record && stop_hook_active(*record)) return;
  }
  if (std::optional<std::string> reason = version_prompt()) {
    (void)write_stdout_line(stop_block_reply(*reason));
  }
}

}  // namespace tamsel
