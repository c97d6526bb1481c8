/*
 * Checks how chunk_if_oversized splits an event line that is too long into EVENT-PART lines and
 * when it leaves a line whole, and what assemble_event_line prints for one message. split_part
 * takes one part apart into its opening tag and its chunk. join_checked stitches the chunks back
 * together while checking each part's size, its seq counter, the eight-character id every part
 * shares, and that only the first part carries type and from. Most tests end by comparing the
 * joined chunks with the body that went in.
 */
#include "common/messaging/chunk.hpp"

#include <gtest/gtest.h>

#include "common/messaging/event.hpp"

namespace tamsel {
namespace {

struct Part {
  std::string head;  // the opening tag
  std::string chunk;
};

Part split_part(const std::string& line) {
  EXPECT_TRUE(line.starts_with("<EVENT-PART ")) << line;
  EXPECT_TRUE(line.ends_with("</EVENT-PART>")) << line;
  std::size_t gt = line.find('>');
  // The chunk runs from just after the first '>' up to the 13-byte closing "</EVENT-PART>", which
  // is cut off.
  return {line.substr(0, gt + 1), line.substr(gt + 1, line.size() - gt - 1 - 13)};
}

// Joins the chunks of a split line, checking what every part must hold.
std::string join_checked(const std::vector<std::string>& parts) {
  std::string joined;
  std::string id;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(parts[k]);
    EXPECT_LE(parts[k].size(), EVENT_LINE_THRESHOLD);
    Part p = split_part(parts[k]);
    // Part k of n must name itself as seq="k/n", counting from 1; the second of three parts holds
    // seq="2/3".
    std::string seq = "seq=\"" + std::to_string(k + 1) + "/" + std::to_string(parts.size()) + "\"";
    EXPECT_NE(p.head.find(seq), std::string::npos);
    std::size_t at = p.head.find("id=\"");
    EXPECT_NE(at, std::string::npos);
    // The id is the eight characters after the four-byte id=" opener, and each later part must
    // carry the one found on the first.
    std::string this_id = p.head.substr(at + 4, 8);
    if (k == 0) id = this_id;
    EXPECT_EQ(this_id, id);
    if (k > 0) {
      EXPECT_EQ(p.head.find("type="), std::string::npos);
      EXPECT_EQ(p.head.find("from="), std::string::npos);
    }
    joined += p.chunk;
  }
  return joined;
}

TEST(Chunk, TwoThousandLettersMakeSixParts) {
  std::string body(2000, 'A');
  std::string line = compose_msg_event("alice", body);
  std::vector<std::string> parts = chunk_if_oversized(line);
  ASSERT_EQ(parts.size(), 6u);
  // The sizes add up to 2000. A full part comes to 394 bytes: 345 of chunk, 13 of closing tag and
  // 36 of opening tag. The first chunk is 24 bytes shorter because part one's tag also carries
  // type and from.
  const std::size_t chunk_sizes[] = {321, 345, 345, 345, 345, 299};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(split_part(parts[k]).chunk.size(), chunk_sizes[k]);
    EXPECT_EQ(parts[k].size(), k < 5 ? 394u : 348u);
  }
  EXPECT_NE(parts[0].find(R"(type="msg" from="alice">)"), std::string::npos);
  EXPECT_EQ(join_checked(parts), body);
  std::string id = parts[0].substr(parts[0].find("id=\"") + 4, 8);
  // The id is made of lowercase hex digits only.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Chunk, CutsOnlyOnCharacterBoundaries) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "\xF0\x9F\x98\x80";  // four bytes each
  std::vector<std::string> parts = chunk_if_oversized(compose_msg_event("x", body), "00000000");
  // 800 bytes of four-byte characters; each chunk size below is a multiple of four (81, 86 and 33
  // characters), so no character is split across parts.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(split_part(parts[0]).chunk.size(), 324u);
  EXPECT_EQ(split_part(parts[1]).chunk.size(), 344u);
  EXPECT_EQ(split_part(parts[2]).chunk.size(), 132u);
  EXPECT_EQ(join_checked(parts), body);
}

TEST(Chunk, EntitiesAndBreaksMayBeCutButJoinAndDecode) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line1\n";
  std::string qa;
  for (int i = 0; i < 300; ++i) qa += "Q&A ";
  std::string prose = "head " + std::string(800, 'X') + " </EVENT> tail " + std::string(800, 'Y');
  for (const std::string& body : {lines, qa, prose}) {
    // Bodies are escaped first, so a cut may fall inside "&amp;" or "<br>"; only the joined text
    // must decode back to the body.
    std::string line = "<EVENT type=\"commune\" timestamp=\"ts\">" + event_body_escape(body) + "</EVENT>";
    std::vector<std::string> parts = chunk_if_oversized(line);
    ASSERT_GT(parts.size(), 1u);
    EXPECT_EQ(event_body_unescape(join_checked(parts)), body);
    EXPECT_NE(parts[0].find(R"(type="commune" timestamp="ts">)"), std::string::npos);
  }
}

TEST(Chunk, TypedEnvelopeKeepsAllItsAttributesOnPartOne) {
  std::string line = R"(<EVENT type="echo_commune" from="a" timestamp="t" note="n">)" +
                     std::string(2280, 'b') + "</EVENT>";
  std::vector<std::string> parts = chunk_if_oversized(line);
  ASSERT_GT(parts.size(), 1u);
  EXPECT_NE(parts[0].find(R"(type="echo_commune" from="a" timestamp="t" note="n">)"),
            std::string::npos);
  // Later parts carry only seq and id, none of the envelope's other attributes.
  for (std::size_t k = 1; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k].find("note="), std::string::npos);
    EXPECT_EQ(parts[k].find("timestamp="), std::string::npos);
  }
  EXPECT_EQ(join_checked(parts), std::string(2280, 'b'));
}

TEST(Chunk, LinesPrintedWhole) {
  auto line_of = [](std::size_t size) {
    std::string head = R"(<EVENT type="msg" from="a">)";
    return head + std::string(size - head.size() - 8, 'z') + "</EVENT>";
  };
  // Each of these stays one line: a short message, a line of exactly 400 bytes, a line already in
  // part form, a lowercase tag, a line with no closing tag, plain text, a line whose opening tag
  // alone is 337 bytes, and an open tag with an over-long body and no end.
  const std::string cases[] = {
      compose_msg_event("alice", "hello world hello world hello world hello world hello world "),
      line_of(400),
      "<EVENT-PART seq=\"1/1\" id=\"0\">" + std::string(500, 'p') + "</EVENT-PART>",
      "<event type=\"msg\">" + std::string(500, 'e') + "</event>",
      "<EVENT type=\"msg\">" + std::string(500, 'n'),
      std::string(500, 'x'),
      "<EVENT type=\"x\" note=\"" + std::string(313, 'a') + "\">" + std::string(500, 'q') +
          "</EVENT>",
      "<EVENT type=\"x\">" + std::string(500, 'q'),
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 40));
    EXPECT_EQ(chunk_if_oversized(line), std::vector<std::string>{line});
  }
  // One byte past the 400-byte case, the line is split in two.
  EXPECT_EQ(chunk_if_oversized(line_of(401)).size(), 2u);
}

TEST(Chunk, AnOverLongLineWithAnEmptyBodyIsPrintedWhole) {
  // Only blank padding inside the tag can make such a line long enough.
  std::string line = "<EVENT type=\"file_drop\"" + std::string(420, ' ') + "></EVENT>";
  EXPECT_EQ(chunk_if_oversized(line), std::vector<std::string>{line});
}

TEST(Chunk, PartIdFollowsTheClockReading) {
  EXPECT_EQ(event_part_id(0), "00000000");
  EXPECT_EQ(event_part_id(1), "7f4a7c15");
  EXPECT_EQ(event_part_id((1ull << 32) + 1), "7f4a7c15");  // only the low 32 bits count
}

TEST(AssembleEventLine, WhatOneMessagePrints) {
  EXPECT_EQ(assemble_event_line("alice", "hello world", false),
            R"(<EVENT type="msg" from="alice">hello world</EVENT>)");
  // A body holding the marker [WORKING_PERCH_NOTICE] prints nothing, whatever the third argument
  // is.
  EXPECT_EQ(assemble_event_line("a", "x [WORKING_PERCH_NOTICE] y", false), std::nullopt);
  EXPECT_EQ(assemble_event_line("a", "[WORKING_PERCH_NOTICE]", true), std::nullopt);

  std::string drop = R"(<EVENT type="file_drop" kind="commune" path="/p/.claude/x-commune.md" from="x"></EVENT>)";
  // A body that is a whole typed envelope is printed as it stands, not wrapped in a msg event
  // under the sender's name.
  EXPECT_EQ(assemble_event_line("someone", drop, false), drop);

  std::string long_envelope = "<EVENT type=\"commune\">" + std::string(600, 'c') + "</EVENT>";
  // A 600-byte envelope comes back as two parts in one string, joined by a single line feed.
  std::optional<std::string> split = assemble_event_line("", long_envelope, false);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->starts_with("<EVENT-PART seq=\"1/2\""));
  EXPECT_EQ(std::count(split->begin(), split->end(), '\n'), 1);

  // With the third argument true, an over-long message line comes back whole, though
  // chunk_if_oversized would still split it.
  std::optional<std::string> psyche = assemble_event_line("bob", std::string(500, 'x'), true);
  ASSERT_TRUE(psyche);
  EXPECT_GT(psyche->size(), EVENT_LINE_THRESHOLD);
  EXPECT_EQ(*psyche, compose_msg_event("bob", std::string(500, 'x')));
  EXPECT_GT(chunk_if_oversized(*psyche).size(), 1u);
}

}  // namespace
}  // namespace tamsel
