/*
 * Turns a raw inbound message into prompt text and builds the passive-context block of the Self's
 * outstanding alarms. compose_llm_prompt_from_envelope recognises an <EVENT ...>...</EVENT>
 * envelope after leading white space and uses parse_event_attrs to read the opening tag. It
 * rewrites the envelope as a header plus the unescaped body; any malformed shape falls back to the
 * unchanged message with a note on stderr. compose_passive_context reads the Self's alarm list and
 * lists only alarms due after now.
 */
#include "live/wrapper/compose.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

#include "common/messaging/event.hpp"
#include "common/perch/home.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/line_quote.hpp"

namespace tamsel::wrapper {

namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

// Counts space and the bytes tab through carriage return (tab, line feed, vertical tab, form feed,
// carriage return) as separators between attributes.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The offset of the first character after leading Unicode white space.
std::size_t leading_space(std::string_view text) {
  const std::string_view rest = utf8::trim(text);
  // trim returns a view into the same text, so the pointer difference is the offset; an all-space
  // text gives its full size.
  return rest.empty() ? text.size() : static_cast<std::size_t>(rest.data() - text.data());
}

// The attribute decode of the prompt: the event-line entities and "&apos;".
// "&apos;" can neither make nor break another entity, so taking it first
// equals taking it just before "&amp;".
std::string decode_prompt_attr(std::string_view raw) {
  constexpr std::string_view kApos = "&apos;";
  std::string out;
  out.reserve(raw.size());
  // Example: "it&apos;s &amp; x" becomes "it's &amp; x" here, and event_attr_unescape then handles
  // the rest.
  for (std::size_t pos = 0;;) {
    const std::size_t hit = raw.find(kApos, pos);
    out.append(raw.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out += '\'';
    pos = hit + kApos.size();
  }
  return event_attr_unescape(out);
}

void malformed(const char* why) {
  std::fprintf(stderr, "[STDIN] malformed envelope, passing through raw (%s)\n", why);
}

std::string attr_or(const std::map<std::string, std::string>& attrs, const char* name,
                    std::string_view fallback) {
  auto it = attrs.find(name);
  return it != attrs.end() ? it->second : std::string(fallback);
}

}  // namespace

std::map<std::string, std::string> parse_event_attrs(std::string_view tag) {
  std::map<std::string, std::string> attrs;
  std::size_t pos = 0;
  // The tag name is skipped up to its first Unicode white-space character; a tag with none yields
  // an empty map.
  for (;;) {  // past the first white-space character, whole
    if (pos >= tag.size()) return attrs;
    const utf8::Decoded d = utf8::decode_at(tag, pos);
    pos += d.length;
    if (d.valid && utf8::is_white_space(d.code_point)) break;
  }
  for (;;) {
    while (pos < tag.size() && is_ascii_space(tag[pos])) ++pos;
    if (pos >= tag.size()) return attrs;
    const std::size_t name_start = pos;
    while (pos < tag.size() && tag[pos] != '=' && !is_ascii_space(tag[pos])) ++pos;
    // A name without '=' ends parsing; the attributes read so far are kept.
    if (pos >= tag.size() || tag[pos] != '=') return attrs;
    const std::string_view name = tag.substr(name_start, pos - name_start);
    if (++pos >= tag.size() || tag[pos] != '"') return attrs;
    const std::size_t value_start = ++pos;
    // A value runs to the next double quote, so it cannot hold a literal quote; entities are
    // decoded only after the cut. A repeated name keeps its last value.
    const std::size_t value_end = tag.find('"', value_start);
    if (value_end == std::string_view::npos) return attrs;
    attrs[std::string(name)] = decode_prompt_attr(tag.substr(value_start, value_end - value_start));
    pos = value_end + 1;
  }
}

std::string compose_llm_prompt_from_envelope(std::string_view message) {
  const std::string_view t = message.substr(leading_space(message));
  // A message that does not start with <EVENT is returned whole, including any leading white space
  // that was skipped for the check.
  if (!t.starts_with(kOpen)) return std::string(message);
  const std::size_t gt = t.find('>');
  if (gt == std::string_view::npos) {
    malformed("no opening-tag '>'");
    return std::string(message);
  }
  // rfind takes the last closer, so an earlier "</EVENT>" stays part of the body.
  const std::size_t closer = t.rfind(kClose);
  if (closer == std::string_view::npos) {
    malformed("no </EVENT> closer");
    return std::string(message);
  }
  if (closer < gt) {
    malformed("closer before opener-end");
    return std::string(message);
  }
  const auto attrs = parse_event_attrs(t.substr(0, gt));
  // Missing attributes get their fallback text, and the body is everything between the first '>'
  // and the last closer.
  return fmt::format(
      "Inbound {} envelope at {}:\n  machine: {}\n  project: {}\n  branch: {}\n  head_sha: {}\n\n{}",
      attr_or(attrs, "type", "EVENT"), attr_or(attrs, "timestamp", "(no timestamp)"),
      attr_or(attrs, "machine", "(unknown)"), attr_or(attrs, "project", "(unknown)"),
      attr_or(attrs, "branch", "(unknown)"), attr_or(attrs, "head_sha", "(unknown)"),
      event_body_unescape(t.substr(gt + 1, closer - gt - 1)));
}

namespace {

// <home>/pulses/<self>.json, the Self's alarm list. Creates nothing, and
// nothing when a link stands in place of the folder.
std::optional<std::filesystem::path> alarm_list_path(const AgentId& self_id) {
  auto pulses = home_folder("pulses", Missing::Leave);
  if (!pulses) return std::nullopt;
  return *pulses / (self_id.str() + ".json");
}

}  // namespace

std::string compose_passive_context_at(const std::filesystem::path& path, std::int64_t now) {
  auto text = read_text_file(path);
  if (!text) return {};
  // A repeated key keeps its last value; a file that does not parse, or is not an array, gives no
  // block.
  auto doc = json::parse(*text, json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_array()) return {};
  std::string lines;
  for (const json::Json& alarm : *doc) {
    if (!alarm.is_object()) continue;
    auto epoch = alarm.find("epoch");
    auto message = alarm.find("message");
    if (epoch == alarm.end() || message == alarm.end() || !message->is_string()) continue;
    std::optional<std::int64_t> at = json::to_i64(*epoch);
    // Alarms whose epoch does not convert, or that are due at or before now, are skipped; if none
    // remain, the block is empty.
    if (!at || *at <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", *at, quote_line(message->get<std::string>()));
  }
  if (lines.empty()) return {};
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n",
                     lines, path.string());
}

std::string compose_passive_context(const WrapperState& state) {
  const std::int64_t now = now_epoch();
  auto alarms = alarm_list_path(state.self_id);
  // A negative clock reading is raised to 0, so a bad clock still lists alarms with positive
  // epochs.
  return alarms ? compose_passive_context_at(*alarms, now < 0 ? 0 : now) : std::string();
}

}  // namespace tamsel::wrapper
