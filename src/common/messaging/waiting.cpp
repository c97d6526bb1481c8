#include "common/messaging/waiting.hpp"

#include "common/messaging/spool.hpp"

namespace tamsel {

Waiting take_waiting(const std::filesystem::path& perch, bool deferred,
                     const WaitingLimits& limits) {
  Waiting waiting;
  waiting.last = limits.after;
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
  auto spool = open_spool_at(perch);
  if (!spool) {
    waiting.spool_error = spool.error().message;
    return waiting;
  }
  auto batch = peek_batch(*spool, deferred, limits.after, room, limits.bytes - bytes);
  if (!batch) {
    waiting.spool_error = batch.error().message;
    return waiting;
  }
  for (SpoolRow& row : batch->rows) {
    waiting.messages.push_back({Message{std::move(row.from_id), std::move(row.body)}, row.id, {}});
  }
  waiting.more = batch->more;
  waiting.last = batch->last;
  waiting.spool = std::move(*spool);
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
