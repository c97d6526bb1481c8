/*
 * Reduces each transcript line to a ChainLink: its uuid, its parent, and whether it may end the
 * conversation. rewound_lines then walks from the last possible leaf up through the parents to
 * mark the live chain. A single forward pass after that marks the lines that descend from the
 * chain without lying on it.
 */
#include "common/claude/transcript_chain.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

namespace tamsel {
namespace {

using json::Json;

// A missing or non-string member gives nothing, so a null parentUuid falls through to
// logicalParentUuid.
std::optional<std::string> text_member(const Json& line, std::string_view key) {
  const auto found = line.find(key);
  if (found == line.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON boolean true counts; the string "true" or an absent key reads as false.
bool true_member(const Json& line, std::string_view key) {
  const auto found = line.find(key);
  return found != line.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

ChainLink chain_link(const Json& line) {
  ChainLink link;
  if (!line.is_object()) return link;
  link.uuid = text_member(line, "uuid");
  link.parent = text_member(line, "parentUuid");
  if (!link.parent) link.parent = text_member(line, "logicalParentUuid");
  const auto type = text_member(line, "type");
  link.may_be_leaf = type && (*type == "user" || *type == "assistant") &&
                     !true_member(line, "isSidechain");
  return link;
}

std::vector<bool> rewound_lines(const std::vector<ChainLink>& links) {
  std::vector<bool> rewound(links.size(), false);
  std::unordered_map<std::string_view, std::size_t> by_uuid;
  std::optional<std::size_t> leaf;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!links[i].uuid) continue;
    // When a uuid repeats, the later line replaces the earlier one in the map.
    by_uuid[*links[i].uuid] = i;
    // The leaf is the last eligible line in file order.
    if (links[i].may_be_leaf) leaf = i;
  }
  if (!leaf) return rewound;

  std::vector<bool> on_chain(links.size(), false);
  // The walk stops at a line already marked, so a cycle of parents cannot loop forever; an unknown
  // parent ends it.
  for (std::optional<std::size_t> at = leaf; at && !on_chain[*at];) {
    on_chain[*at] = true;
    const auto& parent = links[*at].parent;
    const auto found = parent ? by_uuid.find(*parent) : by_uuid.end();
    at = found == by_uuid.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  // Parents come before their children in the file: one pass settles each
  // line from its parent.
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!links[i].uuid || on_chain[i] || !links[i].parent) continue;
    const auto found = by_uuid.find(*links[i].parent);
    // A parent at or after i is skipped and the line stays false, because the pass trusts only
    // parents already settled. For a chain A→B→C with D a child of B and E a child of D, D is
    // rewound through B, and E is rewound through D.
    if (found == by_uuid.end() || found->second >= i) continue;
    rewound[i] = on_chain[found->second] || rewound[found->second];
  }
  return rewound;
}

}  // namespace tamsel
