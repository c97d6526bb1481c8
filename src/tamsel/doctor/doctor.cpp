#include "tamsel/doctor/doctor.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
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

// The folders of the home root that the layout holds, each missing or with
// a link in place of it or of a folder on its way (the refusal of the link).
struct Layout {
  std::vector<std::string> missing;
  std::vector<std::string> linked;
  // A link stands where a later check enters, through the helper that ends
  // the process on one (tamselery_dir, psyche_dir, status_dir).
  bool blocked = false;
};

struct LayoutFolder {
  const char* name;
  bool entered;  // by a later check
};
constexpr LayoutFolder kLayout[] = {{"tamselery", true},
                                    {"psyches/tracked", true},
                                    {"pulses", false},
                                    {"status", true},
                                    {"logs_latest", false}};

Layout look_at_layout(const std::filesystem::path& home) {
  Layout layout;
  for (const LayoutFolder& folder : kLayout) {
    std::filesystem::path link;
    const std::error_code ec = no_link_below(home, folder.name, &link);
    if (ec == std::errc::too_many_symbolic_link_levels) {
      layout.linked.push_back(link_refusal(link));
      layout.blocked = layout.blocked || folder.entered;
    } else if (ec) {
      layout.missing.emplace_back(folder.name);  // not there, or not to be reached
    }
  }
  return layout;
}

}  // namespace

DiagResult check_home_layout(bool fix) {
  const std::filesystem::path home = vmr_home();
  auto [missing, linked, blocked] = look_at_layout(home);
  if (missing.empty() && linked.empty()) {
    return {"vmr layout", DiagStatus::Pass, "all subdirectories present at " + home.string()};
  }
  DiagStatus status = fix && linked.empty() ? DiagStatus::Warn : DiagStatus::Fail;
  std::vector<std::string> found;
  if (!missing.empty()) {
    std::string named = fmt::format("missing: {}", fmt::join(missing, ", "));
    if (fix) {
      // Made as the home store makes its folders: empty, private to the user.
      std::vector<std::string> failed;
      for (const std::string& name : missing) {
        if (auto made = home_folder(name, Missing::Make); !made) {
          failed.push_back(name + ": " + made.error().message);
        }
      }
      named += failed.empty() ? " -- created"
                              : fmt::format(" -- could not create {}", fmt::join(failed, ", "));
      if (!failed.empty()) status = DiagStatus::Fail;
    }
    found.push_back(std::move(named));
  }
  found.insert(found.end(), linked.begin(), linked.end());
  return {"vmr layout", status, fmt::format("{}", fmt::join(found, "; "))};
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
  // The store is read through none of its folders that a link stands in
  // place of: the layout's row names every such link, and the checks wait
  // for one to go where they would enter it. A link where none enters
  // (pulses, logs_latest) stops none of them.
  if (look_at_layout(vmr_home()).blocked) return assemble_report(rows);
  append(rows, check_perch_links());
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
