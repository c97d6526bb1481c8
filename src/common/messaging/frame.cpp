/*
 * Frames messages for a loopback socket and parses them back. compose_payload adds the optional
 * sender header, encode_frame puts the big-endian length word with the answers bit in front, and
 * write_frame sends both in one write. read_frame checks the length and the UTF-8 before the
 * caller hands the payload to parse_payload, which strips the writer's trailing line feed and
 * splits the header off.
 */
#include "common/messaging/frame.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

}  // namespace

std::string compose_payload(std::string_view reply_to, std::string_view body) {
  std::string payload;
  payload.reserve(kReplyTo.size() + reply_to.size() + body.size() + 2);
  // An anonymous body that itself begins like the header gets an empty
  // one, so that the reader takes no sender out of the body.
  if (!reply_to.empty() || body.starts_with(kReplyTo)) {
    // Example: an anonymous body "__REPLY_TO__:x" is written as "__REPLY_TO__:\n__REPLY_TO__:x\n",
    // which splits back to the sender "" and that same body.
    payload.append(kReplyTo).append(reply_to).append("\n");
  }
  payload.append(body).append("\n");
  return payload;
}

std::string encode_frame(std::string_view reply_to, std::string_view body, bool answers) {
  std::string payload = compose_payload(reply_to, body);
  // Example: a 300-byte payload gives 0x0000012C, sent as 00 00 01 2C, or as 80 00 01 2C with
  // answers set.
  const auto n = static_cast<std::uint32_t>(payload.size()) | (answers ? kAnswersBit : 0);
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(payload);
  return frame;
}

Result<void> write_frame(const platform::Socket& connection, std::string_view reply_to,
                         std::string_view body, std::chrono::steady_clock::time_point deadline,
                         bool answers) {
  // One write of length and payload together: two small writes would sit
  // behind Nagle's algorithm waiting for the peer's delayed ACK.
  return platform::send_all(connection, encode_frame(reply_to, body, answers), deadline);
}

Result<Frame> read_frame(const platform::Socket& connection,
                         std::chrono::steady_clock::time_point deadline) {
  auto header = platform::receive_exact(connection, 4, deadline);
  if (!header) return std::unexpected(header.error());
  const auto* b = reinterpret_cast<const unsigned char*>(header->data());
  const std::uint32_t word = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                             (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  const std::uint32_t n = word & ~kAnswersBit;
  // The limit is checked before the payload is read, so a bad length word never sizes a read
  // beyond kMaxFramePayload.
  if (n > kMaxFramePayload) return fail(fmt::format("Message too large: {} bytes", n));
  auto payload = platform::receive_exact(connection, n, deadline);
  if (!payload) return std::unexpected(payload.error());
  if (!utf8::is_valid(*payload)) return fail("stream did not contain valid UTF-8");
  return Frame{std::move(*payload), (word & kAnswersBit) != 0};
}

Message split_reply_to(std::string_view text) {
  if (!text.starts_with(kReplyTo)) return Message{"", std::string(text)};
  text.remove_prefix(kReplyTo.size());
  // A header with no line feed is all sender and an empty body; otherwise the sender ends at the
  // first line feed.
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return Message{std::string(text), ""};
  return Message{std::string(text.substr(0, nl)), std::string(text.substr(nl + 1))};
}

Message parse_payload(std::string_view payload) {
  // Only one line feed goes: "hi\n\n" reads back as the body "hi\n".
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return split_reply_to(payload);
}

}  // namespace tamsel
