/*
 * Builds the `<current .../>` line from a fresh stamp and two git commit counts, then decides
 * whether the drift directive follows it. append_current_block takes the stamp once and returns
 * it, so append_drift_directive compares the stored stamp against the same stamp that was written
 * out. The directive is added only when project_moved_on holds and no suppression marker exists
 * for the Self and project.
 */
#include "common/context/drift_directive.hpp"

#include <fmt/format.h>

#include "common/context/drift_suppress.hpp"

namespace tamsel {

std::string current_line(const Stamp& current, std::uint64_t commits_since,
                         std::uint64_t commits_unpulled) {
  return fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n",
                     event_attrs(current), commits_since, commits_unpulled);
}

Stamp append_current_block(std::string& out, const std::optional<Stamp>& stored) {
  Stamp current = stamp();
  std::uint64_t since = 0;
  // Without a stored stamp or its head commit there is nothing to count from, so since stays 0; a
  // failed count also gives 0.
  if (stored && stored->head_sha) since = commits_since(*stored->head_sha).value_or(0);
  const std::uint64_t unpulled = commits_unpulled().value_or(0);
  out += current_line(current, since, unpulled);
  return current;
}

bool project_moved_on(const std::optional<Stamp>& stored, const Stamp& current) {
  // A different project, or no stored stamp at all, counts as arriving somewhere new rather than
  // as drift, so nothing is asked.
  if (!stored || stored->project != current.project) return false;
  return stored->branch != current.branch || stored->head_sha != current.head_sha ||
         stored->machine != current.machine;
}

void append_drift_directive(std::string& out, std::string_view self_id,
                            const std::optional<Stamp>& stored, const Stamp& current) {
  if (!project_moved_on(stored, current)) return;
  // Checked after the move test, so the marker file is looked at only when a directive would
  // otherwise be written.
  if (is_suppressed(self_id, current.project)) return;
  out += kDriftDirective;
}

}  // namespace tamsel
