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

// A sender that answers the listener's question sets the top bit of the
// length word. It sends such a frame only to a listener registered as one
// that asks (registry.hpp): every other listener is sent the frame it has
// always read.
inline constexpr std::uint32_t kAnswersBit = 0x80000000u;
// The hand-over with a listener that asks. Once it has read the frame, the
// listener sends kQuestion, and takes the message only once the sender has
// sent kWord back. A sender that has given up by the time the question
// comes never sends the word, and spools the message itself; one that has
// sent it leaves the message to the listener and waits for its close (taken)
// or reset (not taken: spool it), however long that takes.
inline constexpr char kQuestion = '?';
inline constexpr char kWord = '!';

// A frame as read: its payload, and whether its sender answers.
struct Frame {
  std::string payload;
  bool answers = false;
};

// A message split from its header: the sender ("" for none) and the body.
struct Message {
  std::string from;
  std::string body;
  friend bool operator==(const Message&, const Message&) = default;
};

// The one encoder of the header, for frames and inbox files alike.
std::string compose_payload(std::string_view reply_to, std::string_view body);
// The length bytes followed by the payload; with `answers`, the length
// word's top bit set.
std::string encode_frame(std::string_view reply_to, std::string_view body, bool answers = false);

// Fails when the receiver has not taken the whole frame by `deadline`.
Result<void> write_frame(const platform::Socket& connection, std::string_view reply_to,
                         std::string_view body, std::chrono::steady_clock::time_point deadline,
                         bool answers = false);
// Reads one frame whole by `deadline`, in either form: a length over
// kMaxFramePayload or a payload that is not UTF-8 fails.
Result<Frame> read_frame(const platform::Socket& connection,
                         std::chrono::steady_clock::time_point deadline);

// Splits off a leading "__REPLY_TO__:<sender>" line, as frames, spool drains
// and inbox files carry it.
Message split_reply_to(std::string_view text);
// The same for a frame's or an inbox file's payload, whose one trailing line
// feed the writer added and which is stripped here, once.
Message parse_payload(std::string_view payload);

}  // namespace tamsel
