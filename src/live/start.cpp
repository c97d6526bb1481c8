#include "live/start.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "cli/child_args.hpp"
#include "cli/pulse_bound.hpp"
#include "common/perch/agent_ids.hpp"
#include "common/perch/atomic_write.hpp"
#include "base/file_lock.hpp"
#include "common/claude/handoff.hpp"
#include "common/messaging/worker_sweep.hpp"
#include "common/claude/session_env.hpp"
#include "common/perch/home.hpp"
#include "common/perch/id_validate.hpp"
#include "common/messaging/soft_stop.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perch_setup.hpp"
#include "common/perch/perches.hpp"
#include "common/perch/record_lock.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/spawn.hpp"
#include "common/perch/status_file.hpp"
#include "common/tracked/sync_prompt.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "live/boot_trigger.hpp"
#include "live/latent_signoff.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/session_init.hpp"
#include "platform/detach.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// An online perch keeps its record and only becomes live; any other is set
// up afresh without a listener (pid "BUSY"), so that the Self counts as
// alive while its Claude Code process lives.
Result<void> put_self_live(const AgentId& self_id, const fs::path& cwd) {
  auto perch = perch_dir(self_id);
  if (!perch) return std::unexpected(perch.error());
  const fs::path info = info_file_at(*perch);
  auto record = read_info_json(info);
  if (record && is_perch_online_at(*perch)) {
    if (record->state == PerchState::Live) return {};
    // Under the record's lock: the state alone changes, whatever pid a
    // listener wrote since it was read.
    auto changed = change_record(info, [](InfoJson& now) {
      if (now.state == PerchState::Live) return false;
      now.state = PerchState::Live;
      return true;
    });
    if (!changed) return std::unexpected(changed.error());
    return {};
  }
  PerchSetup setup;
  setup.id = self_id.str();
  setup.state = PerchState::Live;
  setup.pid = PidValue::text("BUSY");
  if (record && !record->session_id.empty()) {
    setup.session_id = record->session_id;
  } else {
    setup.session_id = hook_session_id(std::nullopt).value_or(fallback_session_id());
  }
  setup.cwd = cwd.string();
  if (auto made = set_up_perch(setup); !made) return std::unexpected(made.error());
  return {};
}

Result<fs::path> set_up_psyche_perch(const std::string& self_id, const std::string& psyche_id) {
  PerchSetup setup;
  setup.id = psyche_id;
  setup.parent = self_id;
  setup.state = PerchState::Psyche;
  setup.pid = PidValue::text("BUSY");
  setup.session_id = fallback_session_id();
  return set_up_perch(setup);
}

// Else the boot row of the new generation would take the old session.
void remove_stale_wrapper_state(const AgentId& self_id) {
  const AgentId psyche_id = self_id.psyche();
  std::error_code ignored;
  if (auto nested = wrapper::wrapper_state_path_at(self_id, psyche_id)) fs::remove(*nested, ignored);
  if (auto flat = perch_dir(psyche_id)) fs::remove(*flat / wrapper::kWrapperStateFile, ignored);
}

std::uint32_t next_generation(const AgentId& self_id) {
  auto status = read_psyche_status(self_id);
  if (!status) return 1;
  if (status->generation == std::numeric_limits<std::uint32_t>::max()) return status->generation;
  return status->generation + 1;
}

void keep_previous_log(const AgentId& self_id) {
  auto log = wrapper::wrapper_log_path(self_id);
  if (log) {
    if (auto previous = home_folder("logs/previous", Missing::Make)) {
      relocate_log_file(*log, *previous, log->filename().string());
    }
  }
}

std::expected<std::uint32_t, std::string> spawn_wrapper(const std::string& self_id,
                                                        std::uint64_t period, std::uint32_t gen,
                                                        const std::string& session_name,
                                                        bool pulse_psyche) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error().message);
  const std::vector<std::string> args =
      cli::psyche_wrapper_args(self_id, period, gen, session_name, pulse_psyche);
  // A start from inside a successor's children must still be a cold one.
  auto pid = platform::spawn_detached(exe->string(), args,
                                      changed_environment({}, {std::string(WRAPPER_HANDOFF_ENV)}));
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error().error)));
  return *pid;
}

struct Started {
  std::uint32_t gen = 0;
  std::uint32_t pid = 0;
};

// The answers a start gives before the want of a claude, read from the
// status folder: a revive of a Self that never had a psyche, and a Self
// whose wrapper runs (no fault for a start, one for a revive). The exit
// status when one holds. `status_folder` says whether there is a status
// folder to read; where there is none, no generation and no wrapper's pid
// is recorded, and none is made by looking.
std::optional<int> refused_first(const AgentId& self, StartKind kind, bool status_folder) {
  const std::string& self_id = self.str();
  if (kind == StartKind::Revive) {
    auto status = status_folder ? read_psyche_status(self) : std::nullopt;
    if (!status || status->generation == 0) {
      print_err(fmt::format("NO_GENERATION:{} (no earlier psyche generation to revive; live start "
                            "{} starts its first)",
                            self_id, self_id));
      return 1;
    }
  }
  if (!status_folder || !is_wrapper_alive(self_id)) return std::nullopt;
  auto pid_file = psyche_wrapper_pid_file(self);
  const std::uint32_t running = pid_file ? read_pid_file(*pid_file).value_or(0) : 0;
  if (kind == StartKind::Revive) {
    print_err(fmt::format("ALREADY_LIVE:{} (psyche wrapper pid {} is running; nothing revived)",
                          self_id, running));
    return 1;
  }
  print_out(fmt::format("ALREADY_LIVE:{} (psyche wrapper pid {} is running; nothing started)",
                        self_id, running));
  return 0;
}

// A start without a claude to run writes nothing: no lock, no status
// folder, no home. The answers that come first are given all the same.
int refuse_for_want_of_claude(const AgentId& self, StartKind kind, std::string_view refusal) {
  std::error_code ec;
  const bool status_folder = fs::exists(vmr_home_path() / "status", ec);
  if (auto refused = refused_first(self, kind, status_folder)) return *refused;
  return refuse(refusal);
}

// Everything up to the pid file; the exit status when nothing was started.
std::expected<Started, int> start_wrapper(const AgentId& self, const cli::live::Start& command,
                                          StartKind kind) {
  const std::string& self_id = self.str();
  const std::string psyche_id = self.psyche().str();
  if (auto refused = refused_first(self, kind, true)) return std::unexpected(*refused);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const std::uint32_t gen = next_generation(self);
  const std::string session_name = psyche_session_name(psyche_id, gen, now_epoch());
  if (auto live = put_self_live(self, cwd); !live) {
    print_err(live.error().message);
    return std::unexpected(1);
  }
  // The Self's session id is recorded; nothing started from here on, the
  // wrapper least of all, passes for a command of the Self's session.
  drop_self_session_env();
  auto psyche_perch = set_up_psyche_perch(self_id, psyche_id);
  if (!psyche_perch) {
    print_err(psyche_perch.error().message);
    return std::unexpected(1);
  }
  remove_stale_wrapper_state(self);
  write_psyche_status(self, PsycheStatus{gen, session_name, now_local_iso()});
  agent_ids::bump(cwd / agent_ids::kRosterPath, self_id, agent_ids::BumpTrigger::Start);
  (void)drain_stale_signoff_file(cwd, self);
  if (const std::size_t swept = sweep_own_orphaned_workers(self_id); swept > 0) {
    print_err(fmt::format("cleaned {} orphaned worker perches", swept));
  }
  keep_previous_log(self);

  auto pid = spawn_wrapper(self_id, command.period.value_or(kDefaultPulsePeriod), gen,
                           session_name, command.pulse_psyche);
  if (!pid) {
    soft_stop_perch(*psyche_perch);
    print_err(fmt::format("START_FAILED:{} (psyche wrapper did not start: {})", self_id, pid.error()));
    return std::unexpected(1);
  }
  if (auto written = write_wrapper_pid_file(self, *pid); !written) {
    print_err(fmt::format("WARNING: wrapper pid file not written: {} (continuing)",
                          written.error().message));
  }
  return Started{gen, *pid};
}

}  // namespace

std::optional<std::string> no_claude_refusal() {
  if (wrapper::find_psyche_claude()) return std::nullopt;
  return "no `claude` on PATH: install Claude Code or put it on PATH";
}

std::optional<std::string> period_beyond_bound(const std::optional<std::uint64_t>& period) {
  if (!period) return std::nullopt;
  return cli::pulse_beyond_bound("--period <PERIOD>", *period);
}

std::string psyche_session_name(std::string_view psyche_id, std::uint32_t gen, std::int64_t epoch) {
  const std::string clock = format_local_clock(epoch);  // HH:MM:SS
  return fmt::format("{}-{}-{}-{}", psyche_id, gen, clock.substr(0, 2), clock.substr(3, 2));
}

namespace {

// After the wait for the first session ended without one: why, when the
// wrapper's log tells.
void report_first_session_failure(const AgentId& self) {
  auto log = wrapper::wrapper_log_path(self);
  if (!log) return;
  auto text = read_regular_file(*log);
  if (!text) return;
  if (auto cause = wrapper::first_session_failure(*text)) {
    print_err(fmt::format("WARNING: the psyche's first session did not start for {}: {} (see {})",
                          self, *cause, log->string()));
  }
}

// The start of the Self's next generation, as `kind` words and checks it.
int start_live_generation(const cli::live::Start& command, StartKind kind) {
  if (auto beyond = period_beyond_bound(command.period)) return refuse(*beyond, 2);
  const std::string& self_id = command.id;
  const auto self = AgentId::parse(self_id);
  if (!self || classify(self_id) != PerchKind::Self_) return refuse(invalid_id(self_id));
  // The psyche's id must pass too (a Self id near the length limit gives
  // one too long), before anything is written.
  if (auto psyche = AgentId::parse(self->psyche().str()); !psyche) {
    return refuse(psyche.error().message);
  }
  if (auto refusal = no_claude_refusal()) return refuse_for_want_of_claude(*self, kind, *refusal);
  auto pid_file = psyche_wrapper_pid_file(*self);
  if (!pid_file) return refuse(pid_file.error());
  std::expected<Started, int> started = [&]() -> std::expected<Started, int> {
    // One start at a time per Self, from the liveness test to the pid file.
    auto lock = FileLock::acquire(*pid_file);
    if (!lock) {
      print_err(fmt::format("START_FAILED:{} ({})", self_id, lock.error().message));
      return std::unexpected(1);
    }
    return start_wrapper(*self, command, kind);
  }();
  if (!started) return started.error();
  const std::string psyche_id = self_id + "-psyche";
  print_out(fmt::format("{}:{} psyche={} gen={} pid={}",
                        kind == StartKind::Revive ? "REVIVED" : "STARTED", self_id, psyche_id,
                        started->gen, started->pid));
  std::fflush(stdout);
  // A wrapper that has ended publishes nothing more.
  const wrapper::RetryPlan wait{.while_wrapper_lives = true};
  if (!emit_boot_trigger_after_spawn(*self, self->psyche(), wait)) {
    report_first_session_failure(*self);
  }
  (void)deliver_sync_prompt_to_perch(self_id);
  return 0;
}

}  // namespace

int run_live_start(const cli::live::Start& command) {
  return start_live_generation(command, StartKind::Start);
}

int run_live_revive(const cli::live::Revive& command) {
  return start_live_generation({command.id, command.period, command.pulse_psyche},
                               StartKind::Revive);
}

}  // namespace tamsel
