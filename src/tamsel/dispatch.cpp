/*
 * Routes a parsed command line to its handler. dispatch refuses a missing command;
 * dispatch_command then visits the command variant with an overload set built by Handlers, and the
 * live subcommands go through a second visit in dispatch_live. Each lambda returns its handler's
 * int exit status unchanged. Three commands, poll and the spine and touch wrappers, call
 * mark_own_home before their handler; every other lambda calls its handler at once.
 */
#include "tamsel/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "common/claude/handoff.hpp"
#include "common/perch/home.hpp"
#include "live/boot_spine.hpp"
#include "live/commune.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "live/list.hpp"
#include "live/list_psyches.hpp"
#include "live/pick_spec.hpp"
#include "live/pulse_wait.hpp"
#include "live/signoff.hpp"
#include "live/spine_loop.hpp"
#include "live/start.hpp"
#include "live/stop.hpp"
#include "live/touch_loop.hpp"
#include "live/wrapper/command.hpp"
#include "tamsel/cleanup.hpp"
#include "tamsel/doctor/doctor.hpp"
#include "tamsel/echo_commune.hpp"
#include "tamsel/hook_check.hpp"
#include "tamsel/hook_idle.hpp"
#include "tamsel/hook_prompt.hpp"
#include "tamsel/hook_subagent_start.hpp"
#include "tamsel/list.hpp"
#include "tamsel/list_working.hpp"
#include "tamsel/new_alarm.hpp"
#include "tamsel/plugin_session_start.hpp"
#include "tamsel/poll.hpp"
#include "tamsel/psyche_sync_setup.hpp"
#include "tamsel/reboot.hpp"
#include "tamsel/send.hpp"
#include "tamsel/session_resume.hpp"
#include "tamsel/signoff.hpp"
#include "tamsel/stop.hpp"
#include "tamsel/sync_pull_async.hpp"
#include "tamsel/version_remind.hpp"
#include "tamsel/wbt_setup.hpp"
#include "tamsel/whoami.hpp"

// One line per command, each calling the handler that its own module
// declares (`int run_send(const cli::Send&)` in tamsel/send.hpp, `int
// run_live_start(const cli::live::Start&)` in live/start.hpp).

namespace tamsel {
namespace {

// Overload set: it inherits the call operator of every lambda given to it, with Fs deduced from
// the braced lambdas, so std::visit calls the lambda whose parameter takes the held alternative.
// An alternative that no lambda accepts does not compile, so each new command record needs its own
// line here.
template <class... Fs>
struct Handlers : Fs... {
  using Fs::operator()...;
};

// The second visit, for the live group; it is reached only through the Live lambda of
// dispatch_command.
int dispatch_live(const cli::LiveCommands& command) {
  namespace l = cli::live;
  return std::visit(Handlers{
                        [](const l::Start& c) { return run_live_start(c); },
                        [](const l::Stop& c) { return run_live_stop(c); },
                        [](const l::List& c) { return run_live_list(c); },
                        [](const l::Commune& c) { return run_live_commune(c); },
                        [](const l::PulseWait& c) { return run_live_pulse_wait(c); },
                        [](const l::ListPsyches& c) { return run_live_list_psyches(c); },
                        [](const l::PsycheDownload& c) { return run_live_psyche_download(c); },
                        [](const l::ClearPsyche& c) { return run_live_clear_psyche(c); },
                        [](const l::SuppressDrift& c) { return run_live_suppress_drift(c); },
                        [](const l::Revive& c) { return run_live_revive(c); },
                        [](const l::BootSpine& c) { return run_live_boot_spine(c); },
                        [](const l::Signoff& c) { return run_live_signoff(c); },
                        [](const l::AmendSignoff& c) { return run_live_amend_signoff(c); },
                        [](const l::Fork& c) { return run_live_fork(c); },
                        [](const l::PickSpec& c) { return run_live_pick_spec(c); },
                    },
                    command);
}

int dispatch_command(const cli::Commands& command) {
  namespace c = cli;
  // In each lambda the parameter named c is declared with a type found through the alias c, and
  // from then on it hides that alias, so each body sees only the record.
  return std::visit(
      Handlers{
          [](const c::Setup& c) { return run_setup(c); },
          [](const c::Poll& c) {
            // mark_own_home runs before any of run_poll's work starts.
            mark_own_home();
            // The PollHooks given to run_poll is built from handoff_available, declared in
            // common/claude/handoff.hpp.
            return run_poll(c, PollHooks{handoff_available});
          },
          [](const c::Send& c) { return run_send(c); },
          [](const c::Ring& c) { return run_ring(c); },
          [](const c::List& c) { return run_list(c); },
          [](const c::Whoami& c) { return run_whoami(c); },
          [](const c::Stop& c) { return run_stop(c); },
          [](const c::CleanupSession& c) { return run_cleanup_session(c); },
          [](const c::WbtSetup& c) { return run_wbt_setup(c); },
          [](const c::Reboot& c) { return run_reboot(c); },
          [](const c::Signoff& c) { return run_signoff(c); },
          [](const c::Stash& c) { return run_stash(c); },
          [](const c::Reply& c) { return run_reply(c); },
          [](const c::SessionResume& c) { return run_session_resume(c); },
          [](const c::PluginSessionStart& c) { return run_plugin_session_start(c); },
          [](const c::SyncPullAsync& c) { return run_sync_pull_async(c); },
          [](const c::PsycheSyncSetup& c) { return run_psyche_sync_setup(c); },
          [](const c::Live& live) { return dispatch_live(live.command); },
          [](const c::NewAlarm& c) { return run_new_alarm(c); },
          [](const c::VersionRemind& c) { return run_version_remind(c); },
          [](const c::HookSubagentStart& c) { return run_hook_subagent_start(c); },
          [](const c::HookSubagentStop& c) { return run_hook_subagent_stop(c); },
          [](const c::ListWorking& c) { return run_list_working(c); },
          [](const c::PsycheWrapper& c) { return run_psyche_wrapper(c); },
          [](const c::SpineWrapper& c) {
            // As with poll, the spine wrapper marks its home before its handler runs; the touch
            // wrapper below does the same.
            mark_own_home();
            return run_spine_wrapper(c);
          },
          [](const c::TouchWrapper& c) {
            mark_own_home();
            return run_touch_wrapper(c);
          },
          [](const c::HookCheck& c) { return run_hook_check(c); },
          [](const c::HookIdle& c) { return run_hook_idle(c); },
          [](const c::HookPrompt& c) { return run_hook_prompt(c); },
          [](const c::Doctor& c) { return run_doctor(c); },
          [](const c::EchoCommune& c) { return run_echo_commune(c); },
      },
      command);
}

}  // namespace

int dispatch(const cli::Cli& cli) {
  // A missing command is refused with exit status 2.
  if (!cli.command) {  // no command line the parser accepts gets here
    return refuse("error: no command was given", 2);
  }
  return dispatch_command(*cli.command);
}

}  // namespace tamsel
