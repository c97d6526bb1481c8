#include "common/messaging/waiting.hpp"

#include "common/messaging/spool.hpp"

namespace tamsel {

Waiting take_waiting(const std::filesystem::path& perch, bool deferred) {
  Waiting waiting;
  InboxTake inbox = take_inbox_at(perch);
  waiting.skipped = std::move(inbox.skipped);
  for (InboxFile& file : inbox.files) {
    Message message = file.message;
    waiting.messages.push_back({std::move(message), 0, std::move(file)});
  }
  auto rows = deferred ? peek_all_at(perch) : peek_non_deferred_at(perch);
  if (!rows) {
    waiting.spool_error = rows.error().message;
    return waiting;
  }
  for (SpoolRow& row : *rows) {
    waiting.messages.push_back({Message{std::move(row.from_id), std::move(row.body)}, row.id, {}});
  }
  return waiting;
}

Result<void> settle(const std::filesystem::path& perch, std::span<const WaitingMessage> delivered) {
  std::vector<std::int64_t> rows;
  for (const WaitingMessage& message : delivered) {
    if (message.file) settle_inbox_file(*message.file);
    if (message.row != 0) rows.push_back(message.row);
  }
  if (auto marked = mark_delivered_at(perch, rows); !marked) return fail(marked.error().message);
  return {};
}

}  // namespace tamsel
