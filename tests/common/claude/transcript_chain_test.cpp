/*
 * Checks rewound_lines, which flags each transcript line that sits on a branch left behind by a
 * rewind, and chain_link, which builds one ChainLink from a parsed JSON line. The cases show that
 * the chain is walked back from the newest line allowed to be a leaf. Only lines branching off
 * that chain are flagged, while unrelated ancestry, uuid-less lines, a missing leaf and loops flag
 * nothing.
 */
#include "common/claude/transcript_chain.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamsel {
namespace {

// A line with a uuid and a parent ("" for none); main-thread user or
// assistant lines may be the leaf.
ChainLink line(std::string uuid, std::string parent, bool may_be_leaf = true) {
  // An empty string leaves the optional unset, so "" means no uuid or no parent rather than an
  // empty one.
  ChainLink link;
  if (!uuid.empty()) link.uuid = std::move(uuid);
  if (!parent.empty()) link.parent = std::move(parent);
  link.may_be_leaf = may_be_leaf;
  return link;
}

TEST(TranscriptChain, OnlyBranchesOffTheChainToTheNewestLeafAreRewound) {
  struct Case {
    const char* name;
    std::vector<ChainLink> links;
    std::vector<bool> rewound;
  };
  // Trace of "a rewind to a": e is the newest leaf, its chain is e→d→a, and b and c branch off a,
  // so only they are flagged. In the third case s cannot be a leaf, so c is newest and both b and
  // s lie off its chain.
  const Case cases[] = {
      {"one chain", {line("a", ""), line("b", "a"), line("c", "b")}, {false, false, false}},
      {"a rewind to a",
       {line("a", ""), line("b", "a"), line("c", "b"), line("d", "a"), line("e", "d")},
       {false, true, true, false, false}},
      {"the newest leaf is the last user or assistant line of the main thread",
       {line("a", ""), line("b", "a"), line("c", "a"), line("s", "b", false)},
       {false, true, false, true}},
      {"a boundary that names its logical parent continues the chain",
       {line("a", ""), line("b", "a"), line("x", "a"), line("k", "b", false), line("n", "k")},
       {false, false, true, false, false}},
      {"lines whose ancestry never meets the chain stay",
       {line("a", "gone"), line("b", "a"), line("c", ""), line("d", "c")},
       {false, false, false, false}},
      {"lines without uuids, and no leaf at all",
       {line("", ""), line("a", "", false), line("b", "a", false)},
       {false, false, false}},
      {"a loop ends the walk", {line("a", "b"), line("b", "a")}, {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(rewound_lines(c.links), c.rewound) << c.name;
}

TEST(TranscriptChain, ALinkReadsTheLinesOwnFields) {
  auto read = [](const char* text) { return chain_link(*json::parse(text)); };
  // A system line with a null parentUuid takes logicalParentUuid as its parent and cannot be a
  // leaf. A sidechain assistant line cannot be a leaf either, and a non-object line yields no
  // uuid.
  ChainLink boundary = read(
      R"({"parentUuid":null,"logicalParentUuid":"p","type":"system","uuid":"b"})");
  EXPECT_EQ(boundary.uuid, "b");
  EXPECT_EQ(boundary.parent, "p");
  EXPECT_FALSE(boundary.may_be_leaf);
  EXPECT_TRUE(read(R"({"parentUuid":"a","type":"user","uuid":"u"})").may_be_leaf);
  EXPECT_FALSE(read(R"({"type":"assistant","uuid":"s","isSidechain":true})").may_be_leaf);
  EXPECT_FALSE(read(R"([1])").uuid);
}

}  // namespace
}  // namespace tamsel
