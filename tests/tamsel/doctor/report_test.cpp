#include "tamsel/doctor/report.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(DoctorReport, TalliesEveryRowInOrder) {
  const DoctorReport report = assemble_report({{"a", DiagStatus::Pass, "one"},
                                               {"b", DiagStatus::Fail, "two"},
                                               {"c", DiagStatus::Warn, "three"},
                                               {"d", DiagStatus::Pass, "four"}});
  ASSERT_EQ(report.rows.size(), 4u);
  EXPECT_EQ(report.rows[1], (ReportRow{"b", "fail", "two"}));
  EXPECT_EQ(report.rows[2].status, "warn");
  EXPECT_EQ(report.pass, 2u);
  EXPECT_EQ(report.warn, 1u);
  EXPECT_EQ(report.fail, 1u);
  EXPECT_EQ(doctor_exit_status(report), 1);
  EXPECT_EQ(doctor_exit_status(assemble_report({{"a", DiagStatus::Warn, "x"}})), 0);
  EXPECT_EQ(doctor_exit_status(assemble_report({})), 0);
}

TEST(DoctorReport, PrintsAlignedRowsAndTallies) {
  const DoctorReport report = assemble_report({{"vmr layout", DiagStatus::Pass, "all present"},
                                               {"tracked:agent:s1", DiagStatus::Warn,
                                                "s1 \u2192 a-s1 \u2192 dirty (1 modified)"},
                                               {"tracked", DiagStatus::Pass, "  path=/x"},
                                               {"empty", DiagStatus::Fail, ""}});
  EXPECT_EQ(render_report(report),
            "pass  vmr layout        all present\n"
            "warn  tracked:agent:s1  s1 \u2192 a-s1 \u2192 dirty (1 modified)\n"
            "pass  tracked             path=/x\n"
            "fail  empty\n"
            "\n"
            "2 pass, 1 warn, 1 fail\n");
}

// A perch directory may be named anything: a line feed or an escape
// sequence in a name must not forge a row or drive the terminal.
TEST(DoctorReport, ControlCharactersCannotBreakARow) {
  const DoctorReport report =
      assemble_report({{"perch:x\npass  fake", DiagStatus::Warn, "orphan \x1b[2J\x7f"}});
  EXPECT_EQ(render_report(report),
            "warn  perch:x\\x0apass  fake  orphan \\x1b[2J\\x7f\n\n0 pass, 1 warn, 0 fail\n");
  EXPECT_EQ(printable("caf\u00e9 \u2014 ok"), "caf\u00e9 \u2014 ok");
}

}  // namespace
}  // namespace tamsel
