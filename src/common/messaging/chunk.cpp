/*
 * Splits event lines longer than EVENT_LINE_THRESHOLD into EVENT-PART lines and builds the line a
 * listener prints for a message. The split reads only the opening EVENT tag and the closing tag.
 * It cuts the body at UTF-8 character boundaries, using a smaller budget for part 1, which also
 * carries the attributes, and a fixed budget for later parts. It then wraps each chunk with its
 * sequence number and the shared id.
 */
#include "common/messaging/chunk.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/messaging/event.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

constexpr std::string_view kClose = "</EVENT>";
constexpr std::size_t kFirstPartMarkup = 56;  // markup of part 1 besides ATTRS and digits
constexpr std::size_t kLaterBudget = 345;
constexpr std::size_t kMinFirstBudget = 32;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string event_part_id(std::uint64_t epoch_nanos) {
  std::uint32_t low = static_cast<std::uint32_t>(epoch_nanos);
  // The low 32 bits of the clock reading are multiplied modulo 2^32 by an odd constant, then
  // printed as eight zero-padded hex digits.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(low * 0x7F4A7C15u));
}

std::vector<std::string> chunk_if_oversized(std::string_view line) {
  if (line.size() <= EVENT_LINE_THRESHOLD) return {std::string(line)};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch gives a negative count, which is clamped to zero before the id is
  // made.
  return chunk_if_oversized(line, event_part_id(nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos)));
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::string_view part_id) {
  std::vector<std::string> whole{std::string(line)};
  if (line.size() <= EVENT_LINE_THRESHOLD || line.front() != '<') return whole;
  std::size_t tag_end = line.find('>', 1);
  if (tag_end == std::string_view::npos) return whole;
  std::string_view tag = line.substr(1, tag_end - 1);
  std::size_t space = tag.find(' ');
  // With no space, substr with npos takes the whole tag, so a tag without attributes is compared
  // whole with EVENT.
  if (tag.substr(0, space) != "EVENT") return whole;
  std::string_view attrs =
      space == std::string_view::npos ? std::string_view{} : utf8::trim(tag.substr(space + 1));
  if (line.size() - tag_end - 1 < kClose.size() || !line.ends_with(kClose)) return whole;

  std::size_t budget = EVENT_LINE_THRESHOLD - kFirstPartMarkup;
  // Example: 40 bytes of attributes leave 400 - 56 - 40 = 304 bytes of body for part 1. Attributes
  // over 312 bytes leave less than 32, and the line is kept whole.
  budget = attrs.size() > budget ? 0 : budget - attrs.size();
  if (budget < kMinFirstBudget) return whole;

  std::string_view body = line.substr(tag_end + 1, line.size() - tag_end - 1 - kClose.size());
  if (body.empty()) return whole;  // nothing to split, and never zero parts
  std::vector<std::string_view> chunks;
  // The loop's increment sets the budget to kLaterBudget, so only the first chunk uses the
  // first-part budget.
  for (std::size_t start = 0; start < body.size(); budget = kLaterBudget) {
    std::size_t cut = start + budget;
    if (cut >= body.size()) {
      cut = body.size();
    } else {
      // floor_boundary gives a cut at or before the budget. When that makes no progress, the cut
      // moves forward past continuation bytes instead, so every chunk is nonempty and ends on a
      // character start.
      std::size_t back = start + utf8::floor_boundary(body.substr(start), budget);
      if (back > start) {
        cut = back;
      } else {
        while (cut < body.size() && is_continuation(static_cast<unsigned char>(body[cut]))) ++cut;
      }
    }
    chunks.push_back(body.substr(start, cut - start));
    start = cut;
  }

  std::vector<std::string> parts;
  parts.reserve(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    std::string head = fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\"", k + 1, chunks.size(), part_id);
    if (k == 0 && !attrs.empty()) fmt::format_to(std::back_inserter(head), " {}", attrs);
    parts.push_back(fmt::format("{}>{}</EVENT-PART>", head, chunks[k]));
  }
  return parts;
}

std::optional<std::string> assemble_event_line(std::string_view from, std::string_view body,
                                               bool psyche) {
  if (body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos) return std::nullopt;
  std::string line =
      body_is_typed_event_envelope(body) ? std::string(body) : compose_msg_event(from, body);
  // A psyche's output is never split into parts.
  if (psyche) return line;
  std::vector<std::string> parts = chunk_if_oversized(line);
  if (parts.size() == 1) return std::move(parts.front());
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '\n';
    joined += part;
  }
  return joined;
}

}  // namespace tamsel
