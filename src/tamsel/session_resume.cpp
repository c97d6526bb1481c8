/*
 * Builds the text a starting session is given about the perches of its own Claude Code process,
 * and the reorientation reply for a cleared or compacted session. run_session_resume reads the
 * hook input, and resume_output returns nothing when TAMSEL_SKIP_RESUME is set. Otherwise
 * active_perch_context walks enumerate_perches, filters each entry with belongs_here, and appends
 * either the live treatment or the listener block for it. print writes the result only when it is
 * not empty. reorientation_block reuses the same perch blocks and adds, for a live agent, the
 * Psyche line and the listener re-arm line.
 */
#include "tamsel/session_resume.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "common/perch/agent_ids.hpp"
#include "common/perch/ancestry.hpp"
#include "common/context/context_download.hpp"
#include "base/env.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/utf8.hpp"
#include "tamsel/listener_rearm.hpp"

namespace tamsel {
namespace {

// <psyche-context id="..."> line, the payload, then </psyche-context> right
// after its last character.
std::string psyche_context_block(std::string_view id, std::string_view payload);

namespace fs = std::filesystem;

// A perch that belongs to the Claude Code process `claude` (any process
// when that is unknown, and any for a perch that names none).
bool belongs_here(const PerchEntry& entry, std::optional<std::uint32_t> claude) {
  // Psyche, spine and touch perches are never reported to the session, whatever process they
  // belong to.
  const PerchState state = entry.info.state;
  if (state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch) {
    return false;
  }
  // A worker is skipped when either its path or its id marks it as one.
  if (is_worker_perch_path(entry.path) || is_worker_perch(entry.id)) return false;
  // A numeric pid whose recorded listener process is no longer alive drops the perch; a perch
  // without a numeric pid passes this check.
  if (const auto* pid = entry.info.pid.as_number();
      pid && !platform::is_recorded_process_alive(recorded_listener(entry.path, *pid))) {
    return false;
  }
  // The perch is dropped only when both pids are known and differ. For example, with claude 4100,
  // a parent_pid of 4100 keeps it, a parent_pid of 5200 drops it, and a missing value on either
  // side keeps it.
  return !(claude && entry.info.parent_pid && *entry.info.parent_pid != *claude);
}

std::string live_treatment(std::string_view id) {
  // The roster bump runs before any block is built, so every resume of a live perch is counted
  // even when no payload follows.
  agent_ids::bump(agent_ids::kRosterPath, id, agent_ids::BumpTrigger::ReAttach);
  std::string out = live_perch_block(id);
  if (auto payload = download_payload_for_injection(id)) {
    // Trailing whitespace is trimmed so that the closing tag follows the payload's last character.
    out += psyche_context_block(id, utf8::trim_end(*payload));
  }
  // The orphan warning comes last, and only when the Self's listener is not alive.
  if (!self_listener_alive(id)) out += orphan_warning_block(id);
  return out;
}

void print(const std::string& text) {
  // Empty text is never written, so a session with no matching perches gets no output at all; a
  // failed write is ignored.
  if (!text.empty()) (void)write_stdout_text(text);
}

}  // namespace

std::string live_perch_block(std::string_view id) {
  // Every {0} is the id. This text is what the model reads, so any wording change reaches every
  // resumed session.
  return fmt::format(
      "<tamsel-active-perch id=\"{0}\" live=\"true\">\n"
      "You have an active live agent session running as \"{0}\".\n"
      "\n"
      "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
      "\n"
      "Key commands:\n"
      "- Send context updates: /vmr:commune (canonical \u2014 $TAMSEL live commune {0}, the "
      "brief on standard input)\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <tamsel_messages> XML "
      "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $TAMSEL "
      "send --reply-to <sender>.\n"
      "- Send messages: $TAMSEL send <target> {0}    (fire-and-forget)\n"
      "- Wait for reply: $TAMSEL ring <target> {0}   (blocking)\n"
      "- Reply to inbound: $TAMSEL send --reply-to <sender> {0}\n"
      "- Schedule reminders: $TAMSEL new-alarm {0} <time> -- <message>\n"
      "- Stop session: /vmr:force-stop {0}\n"
      "\n"
      "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
      "Wait for user input or a background task to complete.\n"
      "\n"
      "DO NOT run /vmr:live or /vmr:ready -- your session is already active.\n"
      "</tamsel-active-perch>\n",
      id);
}

std::string listener_perch_block(std::string_view id) {
  return fmt::format(
      "<tamsel-active-perch id=\"{0}\" live=\"false\">\n"
      "You have an active tamsel listener running as \"{0}\".\n"
      "\n"
      "Key commands:\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <tamsel_messages> XML "
      "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $TAMSEL "
      "send --reply-to <sender>.\n"
      "- Send messages: $TAMSEL send <target> {0}    (fire-and-forget)\n"
      "- Wait for reply: $TAMSEL ring <target> {0}   (blocking)\n"
      "- Reply to inbound: $TAMSEL send --reply-to <sender> {0}\n"
      "- List active agents: $TAMSEL list\n"
      "- Stop listening: /vmr:force-stop {0}\n"
      "\n"
      "DO NOT run /vmr:ready -- your listener is already active.\n"
      "</tamsel-active-perch>\n",
      id);
}

std::string orphan_warning_block(std::string_view id) {
  // {1} is kMonitorLongestMs, the timeout the model is told to give the Monitor tool.
  return fmt::format(
      "<tamsel_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not "
      "delivered until you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with timeout_ms: {1} and "
      "description \u00ab vmr event \u00bb, and again whenever that monitor expires:\n"
      "$TAMSEL poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
      "each message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "$LIVE revive {0}\n"
      "</tamsel_orphan_warning>\n",
      id, kMonitorLongestMs);
}

namespace {

std::string psyche_context_block(std::string_view id, std::string_view payload) {
  // No line feed is added after the payload, so a payload that does not end in one carries the
  // closing tag on its own last line.
  return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, payload);
}

// Every perch of this Claude Code process gets its blocks, in listing
// order; a live one is also bumped in ./.claude/LIVE_AGENT_IDS.json, and
// gets its stored context (live psyche-download, cut before the pulse log)
// in a psyche-context block.
std::string active_perch_context() {
  // The parent pid is read once and taken as the Claude Code process; when it is unknown,
  // belongs_here keeps perches of any process.
  const auto claude = get_parent_pid();
  std::string out;
  for (const auto& entry : enumerate_perches()) {
    if (!belongs_here(entry, claude)) continue;
    // Only the Live state gets the live treatment; every other state that passed belongs_here gets
    // the listener block.
    out += entry.info.state == PerchState::Live ? live_treatment(entry.id)
                                                : listener_perch_block(entry.id);
  }
  return out;
}

}  // namespace

namespace {

// What keeps a live agent's listener up after the clear: the re-arm at the
// next expiry when it runs, else arming it now (the one step of /vmr:live
// that is to run again).
std::string listener_rearm(std::string_view id) {
  // With a live listener, the line re-arms it at its next expiry; otherwise the arm line is given
  // now, with the line feed added here.
  return self_listener_alive(id) ? rearm_on_expiry_line(id) : rearm_line(id) + "\n";
}

}  // namespace

std::string reorientation_block(std::string_view id, bool live) {
  // For a non-live agent, {2} and {4} are empty, leaving the heading lines and the listener block.
  // No line feed follows the closing tag.
  return fmt::format(
      "<velmora-reorientation id=\"{0}\" live=\"{1}\">\n"
      "This session continues after a /clear or /compact: what came before it is gone from your "
      "context, but your perch is not. You are still \"{0}\".\n"
      "{2}"
      "{3}"
      "{4}"
      "</velmora-reorientation>",
      id, live ? "true" : "false",
      live ? fmt::format("Your Psyche ({}-psyche) is distilling the session that just ended and "
                         "will send you its brief as a message.\n",
                         id)
           : std::string(),
      live ? live_perch_block(id) : listener_perch_block(id), live ? listener_rearm(id) : "");
}

void inject_reorientation(std::string_view id, bool live) {
  (void)write_stdout_line(hook_reply_line("SessionStart", reorientation_block(id, live)));
}

std::string resume_output(std::string_view) {
  // Only whether the variable is set counts, so even an empty value skips the resume.
  if (std::getenv("TAMSEL_SKIP_RESUME")) return {};
  return active_perch_context();
}

namespace {

void run_with_input(std::string_view input) { print(resume_output(input)); }

}  // namespace

int run_session_resume(const cli::SessionResume&) {
  // The hook input is read whole, and the command always exits 0.
  run_with_input(read_hook_stdin());
  return 0;
}

}  // namespace tamsel
