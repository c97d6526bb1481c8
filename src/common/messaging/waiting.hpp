#pragma once
// What waits for a perch, taken the one way the hooks and the listener both
// take it: the inbox's message files first, then the spool's undelivered
// rows. Taking marks nothing. The caller delivers a message, then settles
// it, so that a process that dies in between leaves the message waiting: it
// may come a second time, never not at all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/inbox.hpp"
#include "base/sqlite.hpp"

namespace tamsel {

struct WaitingMessage {
  Message message;
  std::int64_t row = 0;           // its spool row, or 0
  std::optional<InboxFile> file;  // or its inbox file
};

// How much one take hands out: spool rows after row `after`, `messages`
// messages at most, and none after the one whose text brings the take to
// `bytes`. By default everything.
struct WaitingLimits {
  std::int64_t after = 0;
  std::size_t messages = static_cast<std::size_t>(-1);
  std::size_t bytes = static_cast<std::size_t>(-1);
};

// What one drain of a long-lived loop hands out at a time, so that its
// memory stays the same however long the queue.
inline constexpr WaitingLimits kDrainBatch{.after = 0, .messages = 64, .bytes = 1 << 20};

struct Waiting {
  std::vector<WaitingMessage> messages;
  std::vector<std::string> skipped;        // inbox entries that are no regular file
  std::optional<std::string> spool_error;  // the spool did not read
  // A limit cut the take short: more may wait, in the spool after row `last`.
  bool more = false;
  std::int64_t last = 0;
  std::optional<sqlite::Database> spool;  // where the rows came from, for settle
};

// With `deferred`, the rows spooled for the hooks alone come too.
Waiting take_waiting(const std::filesystem::path& perch, bool deferred,
                     const WaitingLimits& limits = {});

// Done with what was delivered of `taken`: inbox files deleted, rows marked.
Result<void> settle(Waiting& taken, std::span<const WaitingMessage> delivered);

}  // namespace tamsel
