/*
 * Decides when the cross-machine sync offer is due, probes whether the `gh` program runs, builds
 * the offer block once and delivers it to an agent's perch. deliver_sync_prompt_to_perch chains
 * the rest in a fixed order: it parses the id, checks the stored settings with `gh` taken as
 * present, only then runs the real probe, and finally hands the block to deliver_message.
 */
#include "common/tracked/sync_prompt.hpp"

#include "common/messaging/deliver.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/spawn.hpp"
#include "common/tracked/sync_schedule.hpp"

namespace tamsel {

namespace {

// Spliced unchanged between the instructions tags by build_sync_prompt_block; the `TXT` raw-string
// delimiter lets the text hold quotes and parentheses without escapes.
constexpr std::string_view kInstructions =
    R"TXT(Render an AskUserQuestion offering cross-machine Psyche context sync via a private GitHub repo (`vmr-agent-storage`).

Before invoking AskUserQuestion, write one short pre-question line, e.g. "Cross-machine Psyche context sync via a private GitHub repo is available."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Enable now" — On selection: run /vmr:psyche-sync-setup to configure the private GitHub repo and enable sync.

  2. "No, never" — On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly ("OK, won't ask again.") and continue with the user's prior intent. (The decline is recorded automatically by the sync state machine.)

  3. "Remind me in 12h" — On selection: defer the offer. Acknowledge briefly ("OK, I'll ask again later.") and continue. (The 12h cooldown is recorded automatically by the sync state machine.)

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking) as "Remind me in 12h", and explicit refusals (no / never) as "No, never".

After completing the user's choice, return control to whatever the user was working on before this prompt.)TXT";

constexpr std::chrono::milliseconds kGhProbeBound{500};

}  // namespace

// An absent `gh` answers false before the state is read.
bool should_emit_sync_prompt(const SyncSettings& settings, std::string_view now, bool gh) {
  if (!gh) return false;
  switch (settings.state) {
    case SyncState::Unset:
      return true;
    case SyncState::RemindLater:
      // Both sides are UTC texts of one fixed format, so text order is time order; a cooldown
      // equal to `now` is already due, and a missing cooldown is due at once.
      return !settings.remind_after_ts || now >= std::string_view(*settings.remind_after_ts);
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing:
      return false;
  }
  // Reached only for a state value outside the listed enumerators.
  return false;
}

bool gh_present() {
  ChildOptions options;
  options.timeout = kGhProbeBound;
  options.capture_stderr = false;
  auto probe = run_program("gh", {"--version"}, options);
  if (!probe) return false;
  // A probe that hit the bound counts as present: only a failure to start or a nonzero exit means
  // absent.
  return probe->timed_out || probe->exit_code == 0;
}

const std::string& build_sync_prompt_block() {
  // A function-local static is built on the first call only, so every caller gets a reference to
  // the same string for the rest of the run.
  static const std::string block = "<vmr-psyche-sync-prompt>\n  <instructions>\n" +
                                   std::string(kInstructions) +
                                   "\n  </instructions>\n</vmr-psyche-sync-prompt>";
  return block;
}

bool deliver_sync_prompt_to_perch(std::string_view agent_id) {
  const auto id = AgentId::parse(agent_id);
  if (!id) return false;
  // Passing true for `gh` lets the settings alone decide here, so the probe below runs only when
  // an offer is possible.
  if (!should_emit_sync_prompt(read_sync_settings(), system_sync_now(), true)) return false;
  if (!gh_present()) return false;
  return deliver_message(*id, "", build_sync_prompt_block()).has_value();
}

}  // namespace tamsel
