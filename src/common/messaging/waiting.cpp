#include "common/messaging/waiting.hpp"

#include <system_error>
#include <utility>

#include "common/messaging/spool.hpp"

namespace tamsel {

Result<std::optional<FileLock>> claim_perch(const std::filesystem::path& perch,
                                            std::chrono::milliseconds patience) {
  return FileLock::try_acquire(perch / ".take", patience);
}

std::optional<sqlite::Database> DrainSpool::lend() {
  if (spool_) return std::exchange(spool_, std::nullopt);
  std::error_code ec;
  if (!std::filesystem::is_directory(perch_, ec)) return std::nullopt;
  auto opened = open_spool_at(perch_);
  if (!opened) return std::nullopt;
  opened->checkpoint_after(kDrainWalPages);
  return std::move(*opened);
}

DrainSpool::~DrainSpool() {
  if (spool_) spool_->checkpoint_after(sqlite::kCheckpointPages);
}

void DrainSpool::give_back(Waiting& taken, bool drain_goes_on) {
  taken.claim.reset();
  if (!taken.spool) return;
  if (drain_goes_on) {
    spool_ = std::exchange(taken.spool, std::nullopt);
  } else {
    taken.spool->checkpoint_after(sqlite::kCheckpointPages);
    taken.spool.reset();
  }
}

Waiting take_waiting(const std::filesystem::path& perch, bool deferred,
                     const WaitingLimits& limits, std::chrono::milliseconds patience,
                     std::optional<sqlite::Database> spool) {
  Waiting waiting;
  waiting.last = limits.after;
  waiting.spool = std::move(spool);
  std::error_code ec;
  if (!std::filesystem::is_directory(perch, ec)) return waiting;
  auto claim = claim_perch(perch, patience);
  if (!claim) {
    // Taken all the same: a message may come twice, but none stays behind
    // a lock that cannot be had.
    waiting.claim_error = claim.error().message;
  } else if (!*claim) {
    waiting.busy = true;
    waiting.more = true;
    return waiting;
  } else {
    waiting.claim = std::move(**claim);
  }
  InboxTake inbox = take_inbox_at(perch, limits.messages);
  waiting.skipped = std::move(inbox.skipped);
  std::size_t bytes = 0;
  for (InboxFile& file : inbox.files) {
    bytes += file.message.from.size() + file.message.body.size();
    Message message = file.message;
    waiting.messages.push_back({std::move(message), 0, std::move(file)});
  }
  const std::size_t room = limits.messages - waiting.messages.size();
  if (room == 0 || bytes >= limits.bytes) {
    waiting.more = true;
    return waiting;
  }
  if (!waiting.spool) {
    auto opened = open_spool_at(perch);
    if (!opened) {
      waiting.spool_error = opened.error().message;
      return waiting;
    }
    waiting.spool = std::move(*opened);
  }
  auto batch = peek_batch(*waiting.spool, deferred, limits.after, room, limits.bytes - bytes);
  if (!batch) {
    waiting.spool_error = batch.error().message;
    return waiting;
  }
  waiting.messages.reserve(waiting.messages.size() + batch->rows.size());
  for (SpoolRow& row : batch->rows) {
    waiting.messages.push_back({Message{std::move(row.from_id), std::move(row.body)}, row.id, {}});
  }
  waiting.more = batch->more;
  waiting.last = batch->last;
  return waiting;
}

Result<void> settle(Waiting& taken, std::span<const WaitingMessage> delivered) {
  std::vector<std::int64_t> rows;
  for (const WaitingMessage& message : delivered) {
    if (message.file) settle_inbox_file(*message.file);
    if (message.row != 0) rows.push_back(message.row);
  }
  if (rows.empty()) return {};
  if (!taken.spool) return fail("the spool the messages came from is not open");
  if (auto marked = mark_delivered(*taken.spool, rows); !marked) return fail(marked.error().message);
  return {};
}

}  // namespace tamsel
