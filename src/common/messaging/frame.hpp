#pragma once
// The message frame on a loopback connection: a 4-byte big-endian payload
// length, then the payload as UTF-8. A payload with a sender is
// "__REPLY_TO__:<sender>\n<body>\n", one without is "<body>\n" (with an
// empty header, "__REPLY_TO__:\n<body>\n", when the body itself begins with
// the header's text). Inbox files hold the same payload.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/socket.hpp"

namespace tamsel {

// The largest payload a reader takes.
inline constexpr std::uint32_t kMaxFramePayload = 16 * 1024 * 1024;

// A message split from its header: the sender ("" for none) and the body.
struct Message {
  std::string from;
  std::string body;
  friend bool operator==(const Message&, const Message&) = default;
};

// The one encoder of the header, for frames and inbox files alike.
std::string compose_payload(std::string_view reply_to, std::string_view body);
// The length bytes followed by the payload.
std::string encode_frame(std::string_view reply_to, std::string_view body);

// Fails when the receiver has not taken the whole frame by `deadline`.
Result<void> write_frame(const platform::Socket& connection, std::string_view reply_to,
                         std::string_view body, std::chrono::steady_clock::time_point deadline);
// Reads one frame whole by `deadline`: a length over kMaxFramePayload or a
// payload that is not UTF-8 fails.
Result<std::string> read_frame(const platform::Socket& connection,
                               std::chrono::steady_clock::time_point deadline);

// Splits off a leading "__REPLY_TO__:<sender>" line, as frames, spool drains
// and inbox files carry it.
Message split_reply_to(std::string_view text);
// The same for a frame's or an inbox file's payload, whose one trailing line
// feed the writer added and which is stripped here, once.
Message parse_payload(std::string_view payload);

}  // namespace tamsel
