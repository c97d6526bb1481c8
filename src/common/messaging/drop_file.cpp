/*
 * Finds a Self's commune and signoff files and filters them so each path is announced once while
 * it exists. It also formats the file_drop event, escaping each attribute.
 */
#include "common/messaging/drop_file.hpp"

#include <fmt/format.h>

#include "common/messaging/event.hpp"

namespace tamsel {

std::vector<DropRecord> scan_drop_files(const std::filesystem::path& base, std::string_view id) {
  namespace fs = std::filesystem;
  std::vector<DropRecord> found;
  for (std::string_view kind : {"commune", "signoff"}) {
    fs::path candidate = base / ".claude" / fmt::format("{}-{}.md", id, kind);
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    // A status error or a missing file skips that kind. A file whose canonical path cannot be
    // found is reported under its unresolved path.
    if (ec || !fs::exists(st)) continue;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) resolved = candidate;
    found.push_back({std::string(kind), resolved.string()});
  }
  return found;
}

std::vector<DropRecord> dedupe_drops(std::set<std::string>& emitted,
                                     const std::vector<DropRecord>& drops) {
  std::set<std::string> present;
  for (const auto& drop : drops) present.insert(drop.path);
  // Paths absent from this pass are forgotten first, so a file that was removed and written again
  // counts as new. The second value of insert marks a path's first sighting.
  std::erase_if(emitted, [&](const std::string& path) { return !present.contains(path); });
  std::vector<DropRecord> fresh;
  for (const auto& drop : drops) {
    if (emitted.insert(drop.path).second) fresh.push_back(drop);
  }
  return fresh;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
  return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)",
                     event_attr_escape(kind), event_attr_escape(path), event_attr_escape(from));
}

}  // namespace tamsel
