/*
 * Builds the text a new session is given from a Self's tracked worktree. In order it adds
 * memformat.xml in tags, the stored stamp, the current block, the drift directive, the live slice
 * with its marker and head block removed, the current project's slice, and the pending drop
 * sections. It also parses the stamp in a head block and cuts the pulse log for injection. The
 * head block is located through marker_position, so stamp parsing and marker removal agree on
 * where the block ends.
 */
#include "common/context/context_download.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/context/context_strip.hpp"
#include "common/context/precedence_marker.hpp"
#include "common/context/drift_directive.hpp"
#include "common/perch/id_validate.hpp"
#include "common/context/pending_drops.hpp"
#include "common/tracked/repo_name.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// This is a prefix match: any line that begins with these bytes ends the kept text, whatever
// follows them.
constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

// Just past the head block the text begins with ("---\n", at most 10 lines,
// "\n---\n"), which is where the marker line belongs; npos without one.
std::size_t head_block_end(std::string_view text) {
  // A position of 0 is taken to mean the text has no head block.
  const std::size_t end = marker_position(text);
  return end == 0 ? std::string_view::npos : end;
}

// Keys allow only lowercase a-z and underscore. A digit or capital letter in any key voids the
// whole stamp.
bool is_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(c >= 'a' && c <= 'z') && c != '_') return false;
  }
  return true;
}

// A value written between double quotes loses them; inside, "\\" and "\""
// stand for the character after the backslash, and every other byte stays.
std::string unquote(std::string_view value) {
  // A value not wrapped in quotes passes through unchanged, and so does a lone `"`, which is
  // shorter than two bytes.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
      ++i;
    }
    out.push_back(inner[i]);
  }
  return out;
}

// Any read error, a missing file included, gives nothing.
std::optional<std::string> present_text(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string no_context_token(std::string_view self_id) {
  return fmt::format("{}{} (no stored context)", kNoContextPrefix, self_id);
}

std::optional<Stamp> parse_stamp_head(std::string_view text) {
  const std::size_t end = head_block_end(text);
  if (end == std::string_view::npos) return std::nullopt;
  // This skips the opening "---\n" (4 bytes) and the closing "\n---\n" (5 bytes). For
  // "---\nmachine: m\n---\nbody", end is 19, so block is substr(4, 10), which is "machine: m".
  std::string_view block = text.substr(4, end - 4 - 5);

  std::optional<std::string> machine, project;
  Stamp stamp;
  while (true) {
    const std::size_t newline = block.find('\n');
    const std::string_view line = block.substr(0, newline);
    // Empty lines are skipped, and keys other than the five known ones are accepted but dropped.
    if (!line.empty()) {
      const std::size_t colon = line.find(": ");
      // A non-empty line without ": ", or one with a bad key, voids the whole stamp.
      if (colon == std::string_view::npos || !is_key(line.substr(0, colon))) return std::nullopt;
      const std::string_view key = line.substr(0, colon);
      std::string value = unquote(line.substr(colon + 2));
      if (key == "machine") machine = std::move(value);
      else if (key == "project") project = std::move(value);
      else if (key == "branch") stamp.branch = std::move(value);
      else if (key == "head_sha") stamp.head_sha = std::move(value);
      else if (key == "head_subject") stamp.head_subject = std::move(value);
    }
    if (newline == std::string_view::npos) break;
    block.remove_prefix(newline + 1);
  }
  // branch and the head fields may keep their defaults; only machine and project are required.
  if (!machine || !project) return std::nullopt;
  stamp.machine = std::move(*machine);
  stamp.project = std::move(*project);
  return stamp;
}

std::string_view strip_frontmatter(std::string_view text) {
  const std::size_t end = head_block_end(text);
  // The kept text starts just past the closing "---\n".
  return end == std::string_view::npos ? text : text.substr(end);
}

std::string strip_pulse_log(std::string_view text) {
  std::size_t line = 0;
  while (line < text.size()) {
    // The heading is tested only at line starts: at 0, and then just after each line feed.
    if (text.substr(line).starts_with(kPulseLogHeading)) {
      // For example, "notes\n\n## Pulse Log (gen 3)\n..." becomes "notes\n".
      return std::string(utf8::trim_end(text.substr(0, line))) + "\n";
    }
    const std::size_t newline = text.find('\n', line);
    if (newline == std::string_view::npos) break;
    line = newline + 1;
  }
  return std::string(text);
}

std::optional<std::string> download_payload(std::string_view self_id) {
  // An invalid id gives nothing before any path is built.
  if (!id_is_valid(self_id)) return std::nullopt;
  auto agent_dir = agent_worktree_path(self_id);
  if (!agent_dir) return std::nullopt;
  std::string payload;
  bool found = false;

  if (auto memformat = present_text(*agent_dir / "memformat.xml")) {
    payload += "<memformat>\n";
    payload += *memformat;
    payload += "</memformat>\n\n";
    found = true;
  }

  // One read of the live slice serves its stamp and its body.
  const std::optional<std::string> live = present_text(*agent_dir / "live_context.md");
  std::optional<Stamp> stored;
  if (live) stored = parse_stamp_head(*live);
  // The tag is emitted only for a parseable stamp; otherwise `stored` stays empty for the next two
  // calls.
  if (stored) payload += fmt::format("<psyche-stamp{}/>\n", event_attrs(*stored));

  // The current block and the drift directive are appended even when nothing is stored, but they
  // never set `found`.
  const Stamp current = append_current_block(payload, stored);
  append_drift_directive(payload, self_id, stored, current);

  if (live) {
    // The marker line is removed before the head block, and both are located through
    // marker_position.
    payload += strip_frontmatter(strip_route_marker(*live));
    found = true;
  }

  // Only the first derived repo name is used for the project slice.
  const std::vector<std::string> names = derive_current_repo_names();
  if (!names.empty()) {
    if (auto project_dir = project_worktree_path(names.front())) {
      const fs::path slice = *project_dir / (std::string(self_id) + ".md");
      if (auto text = read_context_body_stripped(slice)) {
        payload += fmt::format("<project-context-resolved name=\"{}\"/>\n", names.front());
        payload += *text;
        found = true;
      }
    }
  }

  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  // When the current folder cannot be read, the pending sections are skipped.
  if (!ec && append_pending_sections(payload, here, self_id)) found = true;

  // Only memformat, the live slice, the project slice or pending sections make `found` true.
  if (!found) return std::nullopt;
  return payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  // The cut runs from the heading to the end of the whole payload. A project slice or pending
  // sections that follow a pulse log are dropped with it.
  return strip_pulse_log(*payload);
}

}  // namespace tamsel
