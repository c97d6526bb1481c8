#include "platform/parent_walk.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace tamsel::platform {
namespace {

// A process table written by hand: pid -> (parent, comm).
struct Table {
  std::map<std::uint32_t, ProcessRecord> rows;
  Table& add(std::uint32_t pid, std::uint32_t parent, std::string comm, std::string argv0 = "",
             std::string exe = "") {
    rows[pid] = ProcessRecord{pid, parent, std::move(comm), std::move(argv0), std::move(exe)};
    return *this;
  }
  ProcessLookup lookup() const {
    return [this](std::uint32_t pid) -> std::optional<ProcessRecord> {
      auto it = rows.find(pid);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A chain of `n` shells above pid 100, the last (100 + n) being where the walk
// starts; the process `claude_at` links above the start (1 = its parent) is
// named `name`, none when `claude_at` is 0.
Table chain(int n, int claude_at, const std::string& name) {
  Table t;
  t.add(100, 1, "init");
  for (std::uint32_t i = 1; i <= static_cast<std::uint32_t>(n); ++i) t.add(100 + i, 99 + i, "bash");
  if (claude_at > 0) t.rows[static_cast<std::uint32_t>(100 + n - claude_at)].comm = name;
  return t;
}

TEST(ParentWalk, FindsTheNearestClaudeWithinTenLinks) {
  struct Case {
    int claude_at;  // links above the start; 0 for none
    std::string name;
    std::optional<std::uint32_t> expected;
  };
  // Start is 120; its parent 119 is one link up, and so on.
  const Case cases[] = {
      {1, "claude", 119}, {2, "Claude.exe", 118}, {10, "claude", 110},         {11, "claude", 119},
      {0, "", 119},       {1, "claud.exe", 119},  {3, "CLAUDE-CODE.EXE", 117}, {1, "xclaude", 119},
  };
  for (const auto& c : cases) {
    Table t = chain(20, c.claude_at, c.name);
    EXPECT_EQ(find_claude_ancestor(120, t.lookup()), c.expected)
        << c.name << " at link " << c.claude_at;
  }
}

TEST(ParentWalk, NearestWinsAndTheStartIsNeverTested) {
  Table t;
  t.add(10, 1, "claude").add(11, 10, "claude-outer").add(12, 11, "node").add(13, 12, "claude");
  EXPECT_EQ(find_claude_ancestor(13, t.lookup()), 11u);
}

TEST(ParentWalk, ArgvZeroOrExecutableNameCountsToo) {
  Table t;
  t.add(5, 1, "node", "claude")
      .add(6, 5, "sh")
      .add(7, 1, "MainThread", "", "claude")
      .add(8, 7, "sh");
  EXPECT_EQ(find_claude_ancestor(6, t.lookup()), 5u);
  EXPECT_EQ(find_claude_ancestor(8, t.lookup()), 7u);
}

TEST(ParentWalk, StopsWhereTheTableEnds) {
  Table cycle;
  cycle.add(20, 21, "sh").add(21, 22, "sh").add(22, 20, "sh");
  EXPECT_EQ(find_claude_ancestor(20, cycle.lookup()), 21u) << "a circle ends the walk";

  Table orphan;
  orphan.add(30, 0, "sh");
  EXPECT_EQ(find_claude_ancestor(30, orphan.lookup()), std::nullopt) << "parent id 0";
  EXPECT_EQ(find_claude_ancestor(31, orphan.lookup()), std::nullopt) << "start not in table";

  Table gap;
  gap.add(40, 41, "sh");
  EXPECT_EQ(find_claude_ancestor(40, gap.lookup()), 41u) << "parent missing: immediate parent";
}

}  // namespace
}  // namespace tamsel::platform
