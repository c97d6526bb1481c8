/*
 * Turns check rows into the report and its text. assemble_report keeps each row with its status
 * word and tallies the statuses. render_report pads names to the widest one and shows control
 * characters as escapes. doctor_exit_status reads only the fail tally.
 */
#include "tamsel/doctor/report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace tamsel {

namespace {

// Characters as a terminal advances over them, near enough for padding: one
// per code point.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  // Steps by each decoded sequence's length, so "é" (two bytes) counts as one.
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += utf8::decode_at(text, pos).length;
  return n;
}

// "pass", "warn", "fail".
std::string_view status_word(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass:
      return "pass";
    case DiagStatus::Warn:
      return "warn";
    case DiagStatus::Fail:
      return "fail";
  }
  // Reached only by a value outside the enum, which is printed as "fail".
  return "fail";
}

}  // namespace

DoctorReport assemble_report(const DiagRows& rows) {
  DoctorReport report;
  report.rows.reserve(rows.size());
  for (const DiagResult& row : rows) {
    report.rows.push_back({row.name, std::string(status_word(row.status)), row.detail});
    switch (row.status) {
      case DiagStatus::Pass:
        ++report.pass;
        break;
      case DiagStatus::Warn:
        ++report.warn;
        break;
      case DiagStatus::Fail:
        ++report.fail;
        break;
    }
  }
  return report;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 names stay readable; a tab becomes the four
    // characters \x09.
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_report(const DoctorReport& report) {
  std::vector<std::string> names;
  names.reserve(report.rows.size());
  std::size_t widest = 0;
  for (const ReportRow& row : report.rows) {
    // Width is measured after escaping, since an escape is wider than the byte it replaces.
    names.push_back(printable(row.name));
    widest = std::max(widest, width(names.back()));
  }
  std::string out;
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    const ReportRow& row = report.rows[i];
    out += row.status;
    out += "  ";
    out += names[i];
    // Example: widest name "perch:ab" (8) and name "sync" (4) give 6 spaces, two columns beyond
    // the widest.
    out.append(widest - width(names[i]) + 2, ' ');
    // Trailing spaces, from padding before an empty detail or from the detail itself, are trimmed
    // next.
    out += printable(row.detail);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  out += fmt::format("\n{} pass, {} warn, {} fail\n", report.pass, report.warn, report.fail);
  return out;
}

int doctor_exit_status(const DoctorReport& report) { return report.fail > 0 ? 1 : 0; }

}  // namespace tamsel
