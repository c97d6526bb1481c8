/*
 * Signs off a Self in two halves. run_signoff_command checks the id and the has-psyche word, then
 * signoff_result runs the psyche's half when asked and always the Self's half. The psyche's half
 * stops early when the ready marker is missing; otherwise it delivers the envelope, routes the
 * message, moves the commune cursor, writes the session row and sweeps orphaned workers, in that
 * order. The Self's half ends listeners in up to two rounds and soft-stops each perch whose
 * listeners all ended.
 */
#include "live/signoff.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/tracked/agent_history.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/messaging/deliver.hpp"
#include "common/messaging/listener_end.hpp"
#include "common/messaging/worker_sweep.hpp"
#include "common/perch/id_validate.hpp"
#include "common/context/init_signoff.hpp"
#include "common/messaging/soft_stop.hpp"
#include "common/perch/perch_path.hpp"
#include "common/tracked/session_log.hpp"
#include "common/tracked/stamp.hpp"
#include "base/time.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

bool psyche_reachable(const AgentId& self, const AgentId& psyche) {
  auto ready = resolve_ready_file(psyche, ParentHint::Explicit(self));
  std::error_code ec;
  // An error while checking for the file counts as unreachable.
  return ready && fs::exists(*ready, ec);
}

// Lowers ASCII letters byte by byte, so "TRUE" and "Yes" are accepted.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string slice_state_label(const SliceWriteState& state) {
  switch (state.kind) {
    case SliceWriteState::Kind::Written:
      return "written";
    case SliceWriteState::Kind::SkippedNoSlice:
      return "skipped(no-slice)";
    case SliceWriteState::Kind::SkippedNoProjectName:
      return "skipped(no-project-name)";
    case SliceWriteState::Kind::IoError:
      return "io-error(" + state.error + ")";
  }
  // Reached only for a kind outside the four cases, and then gives an empty label.
  return {};
}

RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view message) {
  const std::string short_text = route_short_text(message, "signoff");
  RouteOutcome outcome =
      route_two_slice_with_precedence(self_id, message, "signoff", short_text, "direct");
  print_err(fmt::format("[FILE-DROP] route_two_slice_signoff for {} (signoff; live={}, project={})",
                        self_id, slice_state_label(outcome.live),
                        slice_state_label(outcome.project)));
  // Failed slice writes are logged with their full text, but the outcome is returned unchanged and
  // the signoff goes on.
  if (outcome.live.kind == SliceWriteState::Kind::IoError ||
      outcome.project.kind == SliceWriteState::Kind::IoError) {
    print_err(fmt::format("[FILE-DROP] route failed for {} (signoff continues): live={} project={}",
                          self_id, to_string(outcome.live), to_string(outcome.project)));
  }
  return outcome;
}

namespace {

// Waits for the psyche's session uuid; with one, appends the signoff row to
// the Self's sessions.log and bumps its tracked record with the current
// folder's projects and branch. Without one: nothing.
void emit_signoff_trigger(const AgentId& self_id, const AgentId& psyche_id,
                          const wrapper::RetryPlan& wait = {}) {
  auto state = wrapper::read_wrapper_state_with_retry(self_id, psyche_id, "signoff", wait);
  // With no wrapper state after the retry plan, no row is written and no record is bumped.
  if (!state) return;
  if (auto appended = append_session_entry(self_id, state->session_uuid, "signoff"); !appended) {
    print_err(fmt::format("WARNING: sessions log signoff append failed for {}: {} (continuing)",
                          self_id, appended.error().display()));
  }
  (void)bump_tracked_agent_info_here(self_id, "signoff");
}

// Ends the listeners of the perches at `which` and takes offline each whose
// listeners have all ended; the listener that still runs goes into `left`
// at the perch's place, and its perch stays up.
void end_and_soft_stop(const std::vector<fs::path>& perches, const std::vector<std::size_t>& which,
                       std::vector<std::optional<ListenerLeft>>& left) {
  std::vector<fs::path> chosen;
  for (const std::size_t i : which) chosen.push_back(perches[i]);
  // ended lines up with chosen; an empty entry means every listener of that perch ended, so the
  // perch goes offline.
  const std::vector<std::optional<ListenerLeft>> ended = end_listeners(chosen);
  for (std::size_t k = 0; k < which.size(); ++k) {
    left[which[k]] = ended[k];
    if (!ended[k]) soft_stop_perch(chosen[k]);
  }
}

}  // namespace

bool sign_off_psyche(const AgentId& self_id, const std::optional<std::string>& message,
                     const SignoffOptions& options) {
  const AgentId psyche_id = self_id.psyche();
  // An unreachable psyche returns false before anything is sent or written.
  if (!psyche_reachable(self_id, psyche_id)) return false;
  const std::string envelope =
      compose_init_signoff_payload(self_id, format_timestamp(), stamp(), message);
  deliver_body_anonymous(psyche_id, envelope);
  if (message) (void)route_two_slice_signoff(self_id, *message);
  // A clock before the epoch stores 0 as the commune cursor.
  write_last_commune_epoch(self_id, std::max<std::int64_t>(now_epoch(), 0));
  emit_signoff_trigger(self_id, psyche_id, options.wrapper_wait);
  // The sweep is mentioned only when it removed at least one perch.
  if (const std::size_t swept = sweep_own_orphaned_workers(self_id); swept > 0) {
    print_err(fmt::format("cleaned {} orphaned worker perches", swept));
  }
  return true;
}

std::vector<std::optional<ListenerLeft>> stop_self_perches(std::span<const AgentId> ids) {
  std::vector<std::optional<ListenerLeft>> left(ids.size());
  std::vector<fs::path> perches;
  std::vector<std::size_t> which;  // the places in `ids` of the perches
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto perch = perch_dir(ids[i]);
    // An empty path keeps perches lined up with ids for perches that failed to resolve; those
    // never enter which.
    perches.push_back(perch.value_or(fs::path()));
    if (perch) {
      which.push_back(i);
    } else {
      // Nothing is ended or taken offline through a link in its place.
      left[i] = ListenerLeft{0, perch.error().message};
    }
  }
  end_and_soft_stop(perches, which, left);
  // A listener armed while the others ended has set its perch up again; it
  // ends too, and the perch stays offline.
  const ListenerLook look = ListenerLook::take();
  // The second round keeps only perches with no leftover yet whose listeners show up again in a
  // fresh process look.
  std::erase_if(which, [&](std::size_t i) { return left[i] || look.listeners(perches[i]).none(); });
  if (!which.empty()) end_and_soft_stop(perches, which, left);
  return left;
}

std::optional<ListenerLeft> stop_self_perch(const AgentId& self_id) {
  // A single id goes through the batch path as a one-element span.
  return stop_self_perches(std::span<const AgentId>(&self_id, 1)).front();
}

std::string listener_left_line(const AgentId& id, const ListenerLeft& left) {
  // A pid of 0 means the perch could not be resolved at all, so there is no listener to name.
  if (left.pid == 0) return fmt::format("STOP_FAILED:{} ({})", id.str(), left.why);
  return fmt::format("STOP_FAILED:{} listener {} still runs ({})", id.str(), left.pid, left.why);
}

Result<SignoffOutcome> signoff_result(std::string_view self_id, bool has_psyche,
                                      const std::optional<std::string>& message,
                                      const SignoffOptions& options) {
  const auto self = AgentId::parse(self_id);
  if (!self) return std::unexpected(self.error());
  // An unreachable psyche only warns, and the Self's perch is still stopped.
  if (has_psyche && !sign_off_psyche(*self, message, options)) {
    print_err(fmt::format("psyche {}-psyche is not reachable (no ready marker): nothing sent to it",
                          self_id));
  }
  return SignoffOutcome{true, has_psyche, stop_self_perch(*self)};
}

Result<bool> parse_has_psyche(const std::optional<std::string>& word) {
  // A missing word means the Self has a psyche.
  if (!word) return true;
  const std::string w = lower(*word);
  if (w == "true" || w == "yes" || w == "1") return true;
  if (w == "false" || w == "no" || w == "0") return false;
  return fail(fmt::format("INVALID_HAS_PSYCHE:{} (expected true or false)", *word));
}

int run_signoff_command(std::string_view id, const std::optional<std::string>& has_psyche,
                        const std::optional<std::string>& message) {
  // The id is checked before the word, so a bad id is the error reported even when the word is bad
  // too.
  if (auto valid = AgentId::parse(id); !valid) return refuse(valid.error());
  auto flag = parse_has_psyche(has_psyche);
  if (!flag) return refuse(flag.error());
  auto outcome = signoff_result(id, *flag, message);
  if (!outcome) return refuse(outcome.error());
  // SIGNED_OFF is printed before the stop result is checked, so a listener that will not end still
  // shows the signoff, then exits 1.
  std::fputs(fmt::format("SIGNED_OFF:{} psyche={}\n", id, outcome->has_psyche ? "yes" : "no").c_str(),
             stdout);
  if (outcome->listener_left) {
    // The id already passed the check at the start of this function.
    return refuse(listener_left_line(*AgentId::parse(id), *outcome->listener_left));
  }
  return 0;
}

int run_live_signoff(const cli::live::Signoff& command) {
  return run_signoff_command(command.id, command.has_psyche, command.message);
}

}  // namespace tamsel
