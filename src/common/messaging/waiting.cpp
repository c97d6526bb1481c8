/*
 * Hands out what waits for a perch under a claim on its .take lock: inbox files first, then spool
 * rows within the limits. Nothing is marked until settle deletes delivered files and marks
 * delivered rows. claim_waiting takes the lock and take_claimed fills the Waiting; take_waiting
 * does both and leaves out the message the hooks still hand out in parts. The spool opens only
 * when rows are needed and stays in the Waiting, so settle marks on the connection the rows came
 * from. DrainSpool carries that connection from one batch of a loop to the next.
 */
#include "common/messaging/waiting.hpp"

#include <system_error>
#include <utility>

#include "common/messaging/hook_part.hpp"
#include "common/messaging/spool.hpp"

namespace tamsel {

Result<std::optional<FileLock>> claim_perch(const std::filesystem::path& perch,
                                            std::chrono::milliseconds patience) {
  return FileLock::try_acquire(perch / ".take", patience);
}

std::optional<sqlite::Database> DrainSpool::lend() {
  // The kept connection is moved out and the slot emptied, so only one Waiting holds it at a time.
  if (spool_) return std::exchange(spool_, std::nullopt);
  std::error_code ec;
  // A missing perch folder yields no connection, since open_spool_at would create the folder.
  if (!std::filesystem::is_directory(perch_, ec)) return std::nullopt;
  auto opened = open_spool_at(perch_);
  if (!opened) return std::nullopt;
  // A fresh drain connection checkpoints only past kDrainWalPages, so the marks of many batches
  // share one checkpoint.
  opened->checkpoint_after(kDrainWalPages);
  return std::move(*opened);
}

DrainSpool::~DrainSpool() {
  // A connection still kept when the drain is broken off is cut back at the ordinary threshold, as
  // in give_back's ending branch.
  if (spool_) spool_->checkpoint_after(sqlite::kCheckpointPages);
}

void DrainSpool::give_back(Waiting& taken, bool drain_goes_on) {
  // The claim goes first, so the next consumer does not wait behind a checkpoint.
  taken.claim.reset();
  if (!taken.spool) return;
  if (drain_goes_on) {
    spool_ = std::exchange(taken.spool, std::nullopt);
  } else {
    taken.spool->checkpoint_after(sqlite::kCheckpointPages);
    taken.spool.reset();
  }
}

WaitingKey key_of(const WaitingMessage& message) {
  // Inbox messages are keyed by file name with row 0, spool rows by id with no name; take_first
  // tells them apart by row 0.
  if (message.file) return {0, message.file->path.filename().string()};
  return {message.row, {}};
}

Waiting claim_waiting(const std::filesystem::path& perch, std::chrono::milliseconds patience) {
  Waiting waiting;
  std::error_code ec;
  if (!std::filesystem::is_directory(perch, ec)) return waiting;
  auto claim = claim_perch(perch, patience);
  if (!claim) {
    // Taken all the same: a message may come twice, but none stays behind
    // a lock that cannot be had.
    waiting.claim_error = claim.error().message;
  } else if (!*claim) {
    // Busy: nothing is taken, and more says messages may still wait.
    waiting.busy = true;
    waiting.more = true;
  } else {
    waiting.claim = std::move(**claim);
  }
  return waiting;
}

namespace {

bool open_spool_of(Waiting& waiting, const std::filesystem::path& perch) {
  if (waiting.spool) return true;
  auto opened = open_spool_at(perch);
  if (!opened) {
    waiting.spool_error = opened.error().message;
    return false;
  }
  waiting.spool = std::move(*opened);
  return true;
}

// `first` taken on its own, when it still waits.
std::optional<WaitingMessage> take_first(Waiting& waiting, const std::filesystem::path& perch,
                                         bool deferred, const WaitingKey& first) {
  if (first.row == 0) {
    // The inbox reader gets first_gone to set.
    auto file = take_inbox_file_at(perch, first.file, &waiting.first_gone);
    if (!file) return std::nullopt;
    Message message = file->message;
    return WaitingMessage{std::move(message), 0, std::move(file)};
  }
  if (!open_spool_of(waiting, perch)) return std::nullopt;
  auto row = peek_row(*waiting.spool, first.row, deferred);
  if (!row) {
    waiting.spool_error = row.error().message;
    return std::nullopt;
  }
  if (!*row) {
    waiting.first_gone = true;
    return std::nullopt;
  }
  SpoolRow& found = **row;
  return WaitingMessage{Message{std::move(found.from_id), std::move(found.body)}, found.id, {},
                        found.deferred};
}

}  // namespace

void take_claimed(Waiting& waiting, const std::filesystem::path& perch, bool deferred,
                  const WaitingLimits& limits, const std::optional<WaitingKey>& first,
                  const std::optional<WaitingKey>& except) {
  waiting.last = limits.after;
  // Neither claimed nor taken without a claim: busy, or no perch folder.
  if (!waiting.claim && !waiting.claim_error) return;
  if (first) {
    if (auto message = take_first(waiting, perch, deferred, *first)) {
      waiting.messages.push_back(std::move(*message));
    }
  }
  // The first, taken or not, and the one to leave stay out of the rest of
  // the take: the inbox's passes over its file unread, the spool's leaves
  // its row out.
  const WaitingKey* aside = first ? &*first : except ? &*except : nullptr;
  // first, when given, is set aside instead of except. Example: {42, ""} leaves row 42 out of the
  // spool batch and no file; {0, "a.msg"} leaves file a.msg out, and row 0 means no row left out.
  const std::int64_t row_left_out = aside ? aside->row : 0;
  const std::string_view file_left_out =
      aside && aside->row == 0 ? std::string_view(aside->file) : std::string_view();
  // ahead counts the first message, so it stays over and above the limits: room subtracts only
  // what was taken after it.
  const std::size_t ahead = waiting.messages.size();
  TakeBytes bytes(limits.bytes);
  bytes.long_from = limits.long_from;
  bytes.long_ones = limits.long_ones;
  bytes.room = limits.room;
  InboxTake inbox = take_inbox_at(perch, limits.messages, bytes, file_left_out);
  waiting.skipped = std::move(inbox.skipped);
  waiting.inbox_error = std::move(inbox.refused);
  waiting.inbox_left = inbox.left;
  // more starts from whether the inbox take passed over a long message.
  waiting.more = bytes.passed;
  for (InboxFile& file : inbox.files) {
    Message message = file.message;
    waiting.messages.push_back({std::move(message), 0, std::move(file)});
  }
  // Example: messages 10, first taken (ahead 1), 4 inbox files: 10 - 4 leaves room for 6 rows.
  const std::size_t room = limits.messages - (waiting.messages.size() - ahead);
  // With no count or byte budget left the spool is not opened; rows may still wait.
  if (room == 0 || bytes.spent()) {
    waiting.more = true;
    return;
  }
  if (!open_spool_of(waiting, perch)) return;
  // On a failed batch, last stays limits.after.
  auto batch = peek_batch(*waiting.spool, deferred, limits.after, room, bytes, row_left_out);
  if (!batch) {
    waiting.spool_error = batch.error().message;
    return;
  }
  waiting.messages.reserve(waiting.messages.size() + batch->rows.size());
  for (SpoolRow& row : batch->rows) {
    waiting.messages.push_back(
        {Message{std::move(row.from_id), std::move(row.body)}, row.id, {}, row.deferred});
  }
  waiting.more = waiting.more || batch->more;
  waiting.last = batch->last;
}

Waiting take_waiting(const std::filesystem::path& perch, bool deferred,
                     const WaitingLimits& limits, std::chrono::milliseconds patience,
                     std::optional<sqlite::Database> spool) {
  Waiting waiting = claim_waiting(perch, patience);
  waiting.spool = std::move(spool);
  // Read under the claim, as the hooks write it.
  std::optional<HookPart> carried;
  if (waiting.claim || waiting.claim_error) carried = read_hook_part(perch);
  // The hooks' part-delivered message is passed as except, so it stays waiting for them.
  take_claimed(waiting, perch, deferred, limits, std::nullopt,
               carried ? std::optional(carried->message) : std::nullopt);
  return waiting;
}

Result<void> settle(Waiting& taken, std::span<const WaitingMessage* const> delivered) {
  std::vector<std::int64_t> rows;
  std::optional<std::string> failed;
  for (const WaitingMessage* message : delivered) {
    if (message->file) {
      // Only the first inbox failure is kept, and the loop goes on, so every file is tried and
      // rows are still marked.
      if (auto settled = settle_inbox_file(*message->file); !settled && !failed) {
        failed = settled.error().message;
      }
    }
    if (message->row != 0) rows.push_back(message->row);
  }
  if (!rows.empty()) {
    // Rows are marked only on the spool they came from; without it settle fails and marks none.
    if (!taken.spool) return fail("the spool the messages came from is not open");
    if (auto marked = mark_delivered(*taken.spool, rows); !marked) {
      return fail(marked.error().message);
    }
  }
  // A mark failure returns ahead of this inbox failure.
  if (failed) return fail(*failed);
  return {};
}

Result<void> settle(Waiting& taken, std::span<const WaitingMessage> delivered) {
  // Each message is wrapped in a pointer so both forms settle through one path.
  std::vector<const WaitingMessage*> each;
  each.reserve(delivered.size());
  for (const WaitingMessage& message : delivered) each.push_back(&message);
  return settle(taken, each);
}

}  // namespace tamsel
