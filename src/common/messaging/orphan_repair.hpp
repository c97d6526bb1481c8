#pragma once
// What the doctor's repair does with a perch directory that shows no
// record, once neither a live wrapper nor the orphan grace protects it. The
// doctor reports and carries it out by this rule; the perch listing tells
// by it how many of the directories it warns about the repair removes.

#include <filesystem>

#include "common/messaging/held_messages.hpp"

namespace tamsel {

struct OrphanRepair {
  enum class Kind {
    None,        // no orphan: an info.json stands in it (readable or not), it has no
                 // name or is named "nested", or it is a Self that still hosts perches
    Unreadable,  // its folder does not read: whether it holds a record or messages
                 // is not known, so it is left as it is
    SoftStop,    // a nested perch: taken offline, its directory and all it holds kept
    Keep,        // a top-level one that holds messages: kept whole for its agent
    Remove,      // a top-level one that holds nothing: removed with everything under it
  };
  Kind kind = Kind::None;
  HeldMessages held;  // what it holds, for Keep
};

// The repair of the perch directory `dir` (flat, or in a folder named
// "nested"). What a top-level one holds is asked as the removal asks it
// (held_in_perch_tree); a link holds nothing of its own, its removal takes
// the link alone.
OrphanRepair orphan_repair_of(const std::filesystem::path& dir);

// `dir`/nested holds at least one directory, or a link (never followed)
// stands in place of it or in it: a Self that hosts perches.
bool hosts_nested_perches(const std::filesystem::path& dir);

}  // namespace tamsel
