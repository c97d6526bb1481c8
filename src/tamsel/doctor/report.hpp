#pragma once
// The doctor's rows and report: every check gives its findings as rows with
// a status, the report keeps them in check order with the tally of each
// status, and the printer lays them out for a person.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Pass: healthy. Warn: still works but wants attention (a repair made by
// --fix is reported as Warn too). Fail: broken.
enum class DiagStatus { Pass, Warn, Fail };

// One row as a check produces it: a check's name ("vmr layout") or an
// object's ("perch:<name>"), and one line for a person.
struct DiagResult {
  std::string name;
  DiagStatus status = DiagStatus::Pass;
  std::string detail;
  friend bool operator==(const DiagResult&, const DiagResult&) = default;
};

using DiagRows = std::vector<DiagResult>;

struct ReportRow {
  std::string name;
  std::string status;  // the status word
  std::string detail;
  friend bool operator==(const ReportRow&, const ReportRow&) = default;
};

struct DoctorReport {
  std::vector<ReportRow> rows;
  std::uint32_t pass = 0;
  std::uint32_t warn = 0;
  std::uint32_t fail = 0;
};

// The rows in the order given, with the tallies.
DoctorReport assemble_report(const DiagRows& rows);

// One line per row: the status word, the name padded to the widest name, the
// detail; then a blank line and "<n> pass, <n> warn, <n> fail". Control
// characters of names and details (a perch directory may be named anything)
// are shown as \xNN, so one row stays one line.
std::string render_report(const DoctorReport& report);

// 1 when any row fails, else 0: warnings alone do not fail the command.
int doctor_exit_status(const DoctorReport& report);

// `text` with every C0 control character and DEL written as \xNN.
std::string printable(std::string_view text);

}  // namespace tamsel
