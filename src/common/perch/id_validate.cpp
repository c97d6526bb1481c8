#include "common/perch/id_validate.hpp"

#include <ostream>

namespace tamsel {

namespace {

constexpr bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

constexpr bool all_id_chars(std::string_view id) {
  for (char c : id) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kSpineSuffix = "-spine";
constexpr std::string_view kTouchSuffix = "-touch";

// Where the worker marker "-w" starts when the id is a worker id: the last
// "-w" stands after at least one byte and is followed by one or more ASCII
// digits and nothing else.
std::optional<std::size_t> worker_marker(std::string_view id) {
  const std::size_t at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = id.substr(at + 2);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

// Ends with `suffix` and has at least one byte before it.
bool has_suffix_after_something(std::string_view id, std::string_view suffix) {
  return id.size() > suffix.size() && id.ends_with(suffix);
}

}  // namespace

std::expected<void, std::string> id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength || !all_id_chars(id)) {
    return std::unexpected(std::string(id));
  }
  return {};
}

bool validate_id_chars(std::string_view id) { return !id.empty() && all_id_chars(id); }

std::string_view to_string(PerchKind kind) {
  switch (kind) {
    case PerchKind::Self_:
      return "Self_";
    case PerchKind::Psyche:
      return "Psyche";
    case PerchKind::Worker:
      return "Worker";
    case PerchKind::Spine:
      return "Spine";
    case PerchKind::Touch:
      return "Touch";
  }
  return "Self_";
}

std::ostream& operator<<(std::ostream& out, PerchKind kind) { return out << to_string(kind); }

PerchKind classify(std::string_view id) {
  if (worker_marker(id)) return PerchKind::Worker;
  if (has_suffix_after_something(id, kPsycheSuffix)) return PerchKind::Psyche;
  if (has_suffix_after_something(id, kSpineSuffix)) return PerchKind::Spine;
  if (has_suffix_after_something(id, kTouchSuffix)) return PerchKind::Touch;
  return PerchKind::Self_;
}

std::optional<std::string_view> inferred_parent(std::string_view id) {
  if (const auto at = worker_marker(id)) return id.substr(0, *at);
  if (has_suffix_after_something(id, kPsycheSuffix)) {
    return id.substr(0, id.size() - kPsycheSuffix.size());
  }
  return std::nullopt;
}

}  // namespace tamsel
