#include "common/tracked/tracked_worktree.hpp"

#include "common/tracked/tracked_seed.hpp"

namespace tamsel {

namespace {

// An id that could never name a worktree makes no seed either.
TrackedPath ensure(std::string_view name, TrackedPath (*attach)(std::string_view)) {
  if (!validate_id_chars(name)) return std::unexpected(TrackedError::invalid_id(name));
  auto seed = ensure_seed();
  if (!seed) return std::unexpected(seed.error());
  return attach(name);
}

}  // namespace

TrackedPath ensure_agent_worktree(std::string_view id) {
  return ensure(id, attach_agent_worktree);
}

TrackedPath ensure_project_worktree(std::string_view name) {
  return ensure(name, attach_project_worktree);
}

}  // namespace tamsel
