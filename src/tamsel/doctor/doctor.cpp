#include "tamsel/doctor/doctor.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.hpp"
#include "common/perch/home.hpp"
#include "base/utf8.hpp"
#include "tamsel/doctor/duplicates.hpp"
#include "tamsel/doctor/health.hpp"
#include "tamsel/doctor/perches.hpp"
#include "tamsel/doctor/pid_files.hpp"
#include "tamsel/doctor/registry.hpp"
#include "tamsel/doctor/spools.hpp"
#include "tamsel/doctor/sync.hpp"
#include "tamsel/doctor/tracked.hpp"
#include "tamsel/doctor/tree.hpp"

namespace tamsel {

namespace {

void append(DiagRows& rows, DiagRows more) {
  for (auto& row : more) rows.push_back(std::move(row));
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && utf8::is_valid(value);
}

}  // namespace

DiagResult check_home_layout(bool fix) {
  const std::filesystem::path home = vmr_home();
  std::vector<std::string> missing;
  for (const char* name : {"tamselery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    if (!exists_no_follow(home / name)) missing.emplace_back(name);
  }
  if (missing.empty()) {
    return {"vmr layout", DiagStatus::Pass, "all subdirectories present at " + home.string()};
  }
  const std::string named = fmt::format("missing: {}", fmt::join(missing, ", "));
  if (!fix) return {"vmr layout", DiagStatus::Fail, named};
  // Made as the home store makes its folders: empty, private to the user.
  std::vector<std::string> failed;
  for (const std::string& name : missing) {
    if (auto ec = create_folders(home / name)) failed.push_back(name + ": " + ec.message());
  }
  if (!failed.empty()) {
    return {"vmr layout", DiagStatus::Fail,
            fmt::format("{} -- could not create {}", named, fmt::join(failed, ", "))};
  }
  return {"vmr layout", DiagStatus::Warn, named + " -- created"};
}

DiagResult check_env_vars() {
  const bool tamsel = env_set("TAMSEL");
  const bool live = env_set("LIVE");
  if (tamsel && live) return {"env vars", DiagStatus::Pass, "$TAMSEL and $LIVE both set"};
  std::string missing = !tamsel && !live ? "$TAMSEL, $LIVE" : !tamsel ? "$TAMSEL" : "$LIVE";
  return {"env vars", DiagStatus::Warn,
          "missing: " + missing + " (restart Claude Code to re-run the SessionStart hook)"};
}

DoctorReport doctor_result(bool fix) {
  DiagRows rows{check_home_layout(fix), check_env_vars()};
  append(rows, check_stale_perches(fix));
  append(rows, check_orphan_dirs(fix));
  rows.push_back(check_registry(fix));
  append(rows, check_wrapper_pid_files(fix));
  append(rows, check_spool_capacity(fix));
  append(rows, check_tracked_layout(fix));
  append(rows, check_sync_status());
  append(rows, check_offline_perches());
  append(rows, check_flat_nested_duplicates(fix));
  append(rows, check_orphan_psyches());
  rows.push_back(check_orphan_workers());
  return assemble_report(rows);
}

int run_doctor(const cli::Doctor& command) {
  const DoctorReport report = doctor_result(command.fix);
  const std::string text = render_report(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return doctor_exit_status(report);
}

}  // namespace tamsel
