/*
 * Maps any perch path to its perch root and takes that root's one hold lock, shared for writers
 * and exclusive for a removal.
 */
#include "common/perch/perch_hold.hpp"

#include <fmt/format.h>

#include "base/files.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// <root>/.perch-hold, whose lock file is <root>/.perch-hold.lock.
fs::path hold_target(const fs::path& perch) { return perch_root_of(perch) / ".perch-hold"; }

}  // namespace

fs::path perch_root_of(const fs::path& perch) {
  fs::path dir = perch.lexically_normal();
  // For "a/b/" the filename is empty, so the path is cut back to "a/b".
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  const fs::path parent = dir.parent_path();
  // For <root>/self/nested/x the parent is "nested", so two more steps up reach <root>; for
  // <root>/x the parent is <root>.
  if (parent.filename() == "nested") return parent.parent_path().parent_path();
  return parent;
}

Result<FileLock> hold_perch_for_writing(const fs::path& perch,
                                        std::chrono::milliseconds patience) {
  const fs::path target = hold_target(perch);
  // Only a writer makes the root, and durably, before locking; a removal expects it to exist.
  if (auto ec = create_folders_durably(target.parent_path())) {
    return fail(fmt::format("cannot make the perch root {}: {}", target.parent_path().native(),
                            ec.message()));
  }
  auto held = FileLock::try_acquire_shared(target, patience);
  if (!held) return std::unexpected(held.error());
  // An empty optional means the removal still held the lock after patience, as distinct from a
  // locking error.
  if (!*held) {
    return fail(fmt::format("the perch {} is being removed and was not let go of within {} ms",
                            perch.native(), patience.count()));
  }
  return std::move(**held);
}

Result<std::optional<FileLock>> hold_perch_for_removal(const fs::path& perch,
                                                       std::chrono::milliseconds patience) {
  return FileLock::try_acquire(hold_target(perch), patience);
}

}  // namespace tamsel
