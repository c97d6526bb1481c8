#pragma once
// The walk from a process up its parent links to the nearest Claude Code
// process. The walk itself only sees a lookup from process id to record, so it
// runs the same over /proc and over a table that a test builds by hand.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/process.hpp"

namespace tamsel::platform {

// Finds one process; nothing when it is not in the table.
using ProcessLookup = std::function<std::optional<ProcessRecord>(std::uint32_t pid)>;

// How many parent links the walk follows at most.
inline constexpr int kParentWalkLinks = 10;

// True when the process is Claude Code by its names: its comm, the base name
// of its argv[0] or that of its executable begins with "claude", letter case
// aside.
bool looks_like_claude(const ProcessRecord& process);

// From `start`, tests the parent, the grandparent and so on up to the tenth
// ancestor and gives the first that looks like Claude Code. When none does, it
// gives the immediate parent. Nothing when `start` is not in the table or its
// parent id is 0. Parent links that run in a circle end the walk.
std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t start, const ProcessLookup& lookup);

// The same walk over /proc, from the calling process.
std::optional<std::uint32_t> find_claude_ancestor();

}  // namespace tamsel::platform
