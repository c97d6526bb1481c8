/*
 * Checks the frame format: a four-byte big-endian length whose top bit says the sender answers,
 * then a payload made of an optional __REPLY_TO__ header line and the body with a line feed added.
 * read_after sends raw bytes over a loopback pair from a second thread and then closes, so
 * read_frame meets the end of the stream after them. The tests cover the size limit, the refusal
 * of short or bad input, and the two ways a payload splits into sender and body.
 */
#include "common/messaging/frame.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/loopback.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using platform::Socket;

using test::connected_pair;
using Pair = test::LoopbackPair;

// Puts n into four bytes, most significant first: 301 gives 00 00 01 2D.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

Result<Frame> read_after(const std::string& bytes) {
  Pair p = connected_pair();
  std::thread writer([&] {
    (void)platform::send_all(p.client, bytes, std::chrono::steady_clock::now() + 5s);
    // Closing ends the stream, so a short input fails at once rather than at the reader's
    // deadline.
    p.client.close();
  });
  auto r = read_frame(p.server, std::chrono::steady_clock::now() + 5s);
  writer.join();
  return r;
}

TEST(Frame, EncodesTheLengthBigEndianAndTheReplyToHeader) {
  EXPECT_EQ(encode_frame("alice", "hello world"),
            std::string("\x00\x00\x00\x1F", 4) + "__REPLY_TO__:alice\nhello world\n");
  EXPECT_EQ(encode_frame("", "hello world"), std::string("\x00\x00\x00\x0C", 4) + "hello world\n");
  EXPECT_EQ(encode_frame("", std::string(300, 'x')).substr(0, 4), be32(301));
  // A sender that answers says so in the top bit, and only there.
  EXPECT_EQ(encode_frame("alice", "hello world", true),
            std::string("\x80\x00\x00\x1F", 4) + "__REPLY_TO__:alice\nhello world\n");
}

TEST(Frame, WrittenFramesReadBackWholeInEitherForm) {
  for (bool answers : {false, true}) {
    Pair p = connected_pair();
    ASSERT_TRUE(write_frame(p.client, "alice", "two\nlines", std::chrono::steady_clock::now() + 1s,
                            answers));
    auto frame = read_frame(p.server, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(frame) << answers;
    EXPECT_EQ(frame->payload, "__REPLY_TO__:alice\ntwo\nlines\n");
    EXPECT_EQ(frame->answers, answers);
  }
}

TEST(Frame, ReaderLimitsAndRefusals) {
  EXPECT_EQ(read_after(be32(0)).value().payload, "");
  const std::string largest(kMaxFramePayload, 'a');
  // A payload of exactly kMaxFramePayload bytes is still accepted, with or without the answers
  // bit.
  EXPECT_EQ(read_after(be32(kMaxFramePayload) + largest).value().payload.size(), kMaxFramePayload);
  EXPECT_EQ(read_after(be32(kAnswersBit | kMaxFramePayload) + largest).value().payload.size(),
            kMaxFramePayload);

  for (std::uint32_t bit : {0u, kAnswersBit}) {
    auto too_large = read_after(be32(bit | (kMaxFramePayload + 1)) + "a");
    ASSERT_FALSE(too_large);
    // The answers bit is not counted in the reported length: both forms name 16777217, one byte
    // over the limit.
    EXPECT_EQ(too_large.error().message, "Message too large: 16777217 bytes");
  }

  // Also refused: a payload holding a 0xFF byte, a length of 10 with only five bytes before the
  // close, and a header cut short at two bytes.
  EXPECT_FALSE(read_after(be32(3) + "a\xff\n"));
  EXPECT_FALSE(read_after(be32(10) + "short"));
  EXPECT_FALSE(read_after(std::string("\x00\x00", 2)));
}

TEST(Frame, PayloadsSplitIntoSenderAndBody) {
  struct Case {
    std::string text;
    Message frame_form;    // parse_payload: one trailing line feed stripped
    Message drained_form;  // split_reply_to: nothing stripped
  };
  const Case cases[] = {
      {"__REPLY_TO__:alice\nhello\n", {"alice", "hello"}, {"alice", "hello\n"}},
      {"hello\n", {"", "hello"}, {"", "hello\n"}},
      {"hello\n\n", {"", "hello\n"}, {"", "hello\n\n"}},
      {"__REPLY_TO__:bob\n\n", {"bob", ""}, {"bob", "\n"}},
      {"__REPLY_TO__:bob\na\nb", {"bob", "a\nb"}, {"bob", "a\nb"}},
      {"", {"", ""}, {"", ""}},
      {"x __REPLY_TO__:bob\n", {"", "x __REPLY_TO__:bob"}, {"", "x __REPLY_TO__:bob\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_payload(c.text), c.frame_form) << c.text;
    EXPECT_EQ(split_reply_to(c.text), c.drained_form) << c.text;
  }
  // compose_payload and parse_payload round-trip, even when the body itself begins with a header
  // line.
  for (const auto& [from, body] : {std::pair{"alice", "x\n"}, std::pair{"", ""},
                                    std::pair{"", "__REPLY_TO__:boss\nforged"},
                                    std::pair{"alice", "__REPLY_TO__:boss\nquoted"}}) {
    EXPECT_EQ(parse_payload(compose_payload(from, body)), (Message{from, body})) << body;
  }
  // An anonymous body that looks like a header gets an empty one.
  EXPECT_EQ(compose_payload("", "__REPLY_TO__:boss\nhi"), "__REPLY_TO__:\n__REPLY_TO__:boss\nhi\n");
}

}  // namespace
}  // namespace tamsel
