#pragma once
// What waits for a perch, taken the one way the hooks and the listener both
// take it: the inbox's message files first, then the spool's undelivered
// rows. Taking marks nothing. The caller delivers a message, then settles
// it, so that a process that dies in between leaves the message waiting: it
// may come a second time, never not at all.
//
// One consumer at a time: a take claims the perch (an exclusive lock on
// <perch>/.take.lock) and holds the claim until the take is let go of, after
// its settle, so that a hook, another hook and the listener that look at
// once never hand out the same message. A consumer that dies holding the
// claim lets go of it with its last descriptor; what it had not settled
// waits for the next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "common/messaging/frame.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/take_bytes.hpp"
#include "base/sqlite.hpp"

namespace tamsel {

struct WaitingMessage {
  Message message;
  std::int64_t row = 0;           // its spool row, or 0
  std::optional<InboxFile> file;  // or its inbox file
  bool deferred = false;          // a row for the hooks alone
};

// Which message one is, from one take to the next: its spool row, or the
// name of its inbox file.
struct WaitingKey {
  std::int64_t row = 0;
  std::string file;
  friend bool operator==(const WaitingKey&, const WaitingKey&) = default;
};
WaitingKey key_of(const WaitingMessage& message);

// How much one take hands out: spool rows after row `after`, `messages`
// messages at most, and none after the one whose room brings the take to
// `bytes`, where a message whose room is above `long_from` counts for
// nothing: the first `long_ones` of them are taken, the others passed over
// (take_bytes.hpp). A message's room is its sender and body in bytes, or
// what `room` says. By default everything.
struct WaitingLimits {
  std::int64_t after = 0;
  std::size_t messages = static_cast<std::size_t>(-1);
  std::size_t bytes = static_cast<std::size_t>(-1);
  std::size_t long_from = static_cast<std::size_t>(-1);
  std::size_t long_ones = 0;
  MessageRoom room = nullptr;
};

// What one drain of a long-lived loop hands out at a time, so that its
// memory stays the same however long the queue.
inline constexpr WaitingLimits kDrainBatch{.after = 0, .messages = 2048, .bytes = 512 << 10};

// How long a take waits for another consumer of the perch to let go of its
// claim, at most: long enough for a hook's take or one batch of a loop
// (which pauses between its batches), short enough that a hook or a loop
// waits little behind one that hangs. Whoever holds the claim is handing
// the messages out meanwhile.
inline constexpr std::chrono::milliseconds kClaimPatience{50};

struct Waiting {
  std::vector<WaitingMessage> messages;
  std::vector<std::string> skipped;        // inbox entries that are no regular file
  std::optional<std::string> inbox_error;  // the inbox is a link: not looked into
  std::optional<std::string> spool_error;  // the spool did not read
  // The inbox, or a file in it, did not read whole: what it holds waits.
  bool inbox_left = false;
  // Taken without a claim: the lock did not open, or is no regular file.
  std::optional<std::string> claim_error;
  // Another consumer held the perch past the patience: nothing was taken.
  bool busy = false;
  // A limit or a busy perch cut the take short, or a long message was
  // passed over: more may wait (in the spool, after row `last`).
  bool more = false;
  std::int64_t last = 0;
  std::optional<sqlite::Database> spool;  // where the rows came from, for settle
  std::optional<FileLock> claim;          // held until the take is let go of
  // The `first` asked for is known to wait no more (delivered, or gone
  // from the inbox); false also when it could not be read this time.
  bool first_gone = false;
};

// With `deferred`, the rows spooled for the hooks alone come too. A perch
// with no folder has nothing waiting. `spool`, when given, is the perch's
// spool left open by the take before (Waiting::spool), read again instead
// of opened anew; it comes back in the Waiting, taken from or not. A message
// that the hooks hand out in parts (hook_part.hpp) is theirs until its last
// part is out: this take leaves it.
Waiting take_waiting(const std::filesystem::path& perch, bool deferred,
                     const WaitingLimits& limits = {},
                     std::chrono::milliseconds patience = kClaimPatience,
                     std::optional<sqlite::Database> spool = std::nullopt);

// The same in two steps, for a consumer that keeps state of its own in the
// perch and reads it under the claim before it takes: the claim alone (or
// busy, or a claim_error), then the take into it. `first`, while it still
// waits, comes ahead of everything else, over and above what the limits let
// through; `except` is left where it waits.
Waiting claim_waiting(const std::filesystem::path& perch,
                      std::chrono::milliseconds patience = kClaimPatience);
void take_claimed(Waiting& waiting, const std::filesystem::path& perch, bool deferred,
                  const WaitingLimits& limits = {},
                  const std::optional<WaitingKey>& first = std::nullopt,
                  const std::optional<WaitingKey>& except = std::nullopt);

// The spool connection of a long-lived loop's drain, kept from one batch to
// the next: the marks of every batch pile up in its WAL, and the WAL is cut
// back when the drain is done (or grows past kDrainWalPages), so that a
// backlog costs a few checkpoints rather than one a batch.
class DrainSpool {
 public:
  explicit DrainSpool(std::filesystem::path perch) : perch_(std::move(perch)) {}
  DrainSpool(const DrainSpool&) = delete;
  DrainSpool& operator=(const DrainSpool&) = delete;
  ~DrainSpool();  // a drain broken off cuts its WAL back too
  // The connection for the next take of the drain: the one kept, or a new
  // one; nothing when the spool does not open (the take says why).
  std::optional<sqlite::Database> lend();
  // Back from a settled take: its claim let go of first, so that the next
  // consumer of the perch need not wait for a checkpoint; its spool kept
  // while the drain goes on, let go of once it ends.
  void give_back(Waiting& taken, bool drain_goes_on);

 private:
  std::filesystem::path perch_;
  std::optional<sqlite::Database> spool_;
};
inline constexpr int kDrainWalPages = 8192;

// The claim of a take on its own, for a consumer that reads the perch
// another way: nothing while another consumer holds it past `patience`.
Result<std::optional<FileLock>> claim_perch(const std::filesystem::path& perch,
                                            std::chrono::milliseconds patience);

// Done with what was delivered of `taken`: inbox files deleted, rows marked.
Result<void> settle(Waiting& taken, std::span<const WaitingMessage> delivered);
Result<void> settle(Waiting& taken, std::span<const WaitingMessage* const> delivered);

}  // namespace tamsel
