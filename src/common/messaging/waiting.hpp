#pragma once
// What waits for a perch, taken the one way the hooks and the listener both
// take it: the inbox's message files first, then the spool's undelivered
// rows. Taking marks nothing. The caller delivers a message, then settles
// it, so that a process that dies in between leaves the message waiting: it
// may come a second time, never not at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/inbox.hpp"

namespace tamsel {

struct WaitingMessage {
  Message message;
  std::int64_t row = 0;           // its spool row, or 0
  std::optional<InboxFile> file;  // or its inbox file
};

struct Waiting {
  std::vector<WaitingMessage> messages;
  std::vector<std::string> skipped;        // inbox entries that are no regular file
  std::optional<std::string> spool_error;  // the spool did not read
};

// With `deferred`, the rows spooled for the hooks alone come too.
Waiting take_waiting(const std::filesystem::path& perch, bool deferred);

// Done with what was delivered: inbox files deleted, rows marked.
Result<void> settle(const std::filesystem::path& perch, std::span<const WaitingMessage> delivered);

}  // namespace tamsel
