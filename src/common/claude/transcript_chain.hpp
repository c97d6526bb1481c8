#pragma once
// Which lines of a Claude Code transcript belong to the conversation as it
// stands. Every line carries its own `uuid` and its parent's (`parentUuid`;
// the compact boundary, which starts a new chain, names the line before it
// as `logicalParentUuid`). When the user rewinds to an earlier turn and goes
// on from there, the turns after it stay in the file as a branch that no
// longer leads to the newest line. The conversation is the chain from the
// newest user or assistant line of the main thread back to its root.

#include <optional>
#include <string>
#include <vector>

#include "base/json_strict.hpp"

namespace tamsel {

struct ChainLink {
  std::optional<std::string> uuid;
  std::optional<std::string> parent;  // parentUuid, else logicalParentUuid
  bool may_be_leaf = false;           // a user or assistant line of the main thread
};

// The link of one parsed transcript line.
ChainLink chain_link(const json::Json& line);

// For each line, true when it hangs off the conversation on a branch that
// was rewound: it has a uuid, is not on the chain to the newest leaf, and
// descends from a line that is. Lines without a uuid, and lines whose
// ancestry never meets the chain (their parent unknown), are not.
std::vector<bool> rewound_lines(const std::vector<ChainLink>& links);

}  // namespace tamsel
