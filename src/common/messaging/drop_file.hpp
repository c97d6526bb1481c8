#pragma once
// Drop files: a Self's commune and signoff briefs left as
// `<base>/.claude/<id>-commune.md` and `<base>/.claude/<id>-signoff.md`.
// The Self's listener announces each file once, as a `file_drop` event for
// its psyche; the file itself stays where it is for the psyche's wrapper.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

struct DropRecord {
  std::string kind;  // "commune" or "signoff"
  std::string path;  // canonical absolute path, forward slashes
  friend bool operator==(const DropRecord&, const DropRecord&) = default;
};

// The drop files of `id` under `base`, commune before signoff.
std::vector<DropRecord> scan_drop_files(const std::filesystem::path& base, std::string_view id);

// The records to announce now. `emitted` holds the paths announced before and
// still present; paths gone from this pass are forgotten, so a file written
// anew is announced again.
std::vector<DropRecord> dedupe_drops(std::set<std::string>& emitted,
                                     const std::vector<DropRecord>& drops);

// `<EVENT type="file_drop" kind="KIND" path="PATH" from="FROM"></EVENT>`.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

}  // namespace tamsel
