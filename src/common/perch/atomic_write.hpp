#pragma once
// Whole-file replacement of records that other processes read while they
// change, the commune cursor written that way, and the session id made up
// when Claude Code supplied none.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tamsel {

// Writes `text` to a temporary beside `target` whose name is unique to this
// writer (`<name>.tmp.<pid>.<n>`), then renames it over the target, so a
// reader sees the old text or the new one whole, and overlapping writers of
// one target never share a temporary. A failed step removes the temporary
// and leaves the target as it was. The temporary is created 0600 and flushed
// before the rename, the folder after it. Creates no directory.
Result<void> atomic_write_string(const std::filesystem::path& target, std::string_view text);

// The same in two steps, for a writer that must know that the text can be
// written before it acts on it, and puts it in place after: the temporary
// written and flushed, then renamed over the target (and the folder
// flushed). A write that is never put removes its temporary; one whose
// rename fails keeps it for another try.
class PreparedWrite {
 public:
  static Result<PreparedWrite> prepare(const std::filesystem::path& target, std::string_view text);
  PreparedWrite(PreparedWrite&& other) noexcept;
  PreparedWrite& operator=(PreparedWrite&& other) noexcept;
  PreparedWrite(const PreparedWrite&) = delete;
  PreparedWrite& operator=(const PreparedWrite&) = delete;
  ~PreparedWrite();

  Result<void> put();
  const std::filesystem::path& target() const { return target_; }

 private:
  PreparedWrite() = default;
  void drop();
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// The temporaries that writers of `target` which died on the way left
// beside it (`<name>.tmp.<pid>.<n>` of a process that no longer runs),
// removed; those of a writer that runs are left to it. For the writers of a
// record that many processes rewrite, so that a storm of kills never makes
// them grow. Failures are ignored.
void remove_dead_temporaries(const std::filesystem::path& target);

// <tamselery>/<id>/.last-commune-epoch: always the flat perch of the id.
Result<std::filesystem::path> last_commune_epoch_path(std::string_view id);

// Stores `epoch` as decimal text in the id's commune cursor; any failure
// (no perch directory, say) is dropped silently.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);

// "<nanoseconds since 1970>-<pid>". Ends the process with "System clock
// before UNIX epoch" when the clock reads earlier than 1970.
std::string fallback_session_id();

}  // namespace tamsel
