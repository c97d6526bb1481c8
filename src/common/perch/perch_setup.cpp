/*
 * Turns a PerchSetup into a ready perch in a fixed order. Both ids are parsed before anything is
 * made, the folders are made and kept private, the record is rewritten under its lock, and the
 * ready marker is touched last. Since is_perch_online_at looks for that marker first, a perch
 * never shows ready before its record has been written. Any failure returns at once and leaves
 * what was already made in place.
 */
#include "common/perch/perch_setup.hpp"

#include "common/perch/ancestry.hpp"
#include "base/files.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/record_lock.hpp"

namespace tamsel {

Result<std::filesystem::path> set_up_perch(const PerchSetup& setup) {
  namespace fs = std::filesystem;
  auto id = AgentId::parse(setup.id);
  if (!id) return std::unexpected(id.error());
  std::optional<AgentId> parent;
  if (setup.parent) {
    auto given = AgentId::parse(*setup.parent);
    if (!given) return std::unexpected(given.error());
    parent = std::move(*given);
  }
  ParentHint hint = parent ? ParentHint::Explicit(*parent) : ParentHint::Infer();
  auto perch = resolve_perch_root(*id, hint);
  if (!perch) return perch;

  if (auto made = make_perch_folders(*perch); !made) return std::unexpected(made.error());
  // An error here refuses the perch. operation_not_permitted is worded as another user's folder,
  // and any other error carries its own message.
  if (auto ec = keep_folder_private(*perch)) {
    return fail("PERCH_REFUSED: " + perch->string() +
                (ec == std::errc::operation_not_permitted ? " belongs to another user"
                                                          : ": " + ec.message()));
  }

  InfoJson record = InfoJson::create(setup.id, setup.mode, 0, setup.session_id, setup.state,
                                     get_parent_pid(), setup.cwd);
  record.pid = setup.pid;
  // Only nested kinds record a parent_id: the parent text given wins, otherwise the one inferred
  // from the id.
  if (nests_under_parent(classify(setup.id))) {
    record.parent_id = setup.parent ? *setup.parent : std::string(*inferred_parent(setup.id));
  }
  // A new record in place of the one there, which keeps only its history.
  auto written = change_record_text(
      info_file_at(*perch), [&](const std::optional<std::string>& previous) {
        if (previous) {
          if (auto old = InfoJson::deserialize(*previous)) {
            record.project_history = std::move(old->project_history);
          }
        }
        return std::optional<std::string>(record.serialize());
      });
  if (!written) return std::unexpected(written.error());

  fs::path ready = ready_file_at(*perch);
  if (auto made = touch(ready); !made) {
    return fail("cannot create " + ready.string() + ": " + made.error().message());
  }
  return perch;
}

}  // namespace tamsel
