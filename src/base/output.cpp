#include "base/output.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string status_line(std::string_view text) {
  std::string line;
  line.reserve(kCyan.size() + text.size() + kReset.size());
  line.append(kCyan).append(text).append(kReset);
  return line;
}

void print_status(std::string_view text, std::FILE* out) {
  const std::string line = status_line(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') {
      out.push_back(text[i++]);
      continue;
    }
    i += 2;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;
    if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) ++i;
  }
  return out;
}

}  // namespace tamsel
