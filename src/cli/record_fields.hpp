/*
 * Maps each listed record type to the subcommand that yields it and to the argument id behind each
 * of its fields, as compile-time tables. Each record_info overload is selected by a Tag<R>
 * argument and builds a RecordInfo through info and field. Their pointers-to-member let the code
 * that walks them assign a parsed value straight into a record field. info_of<R> evaluates the
 * chosen overload as a constant. For types of namespace live, the overload is found through
 * argument-dependent lookup on Tag's template argument.
 */
#pragma once
// Which argument fills which field of each record, and the subcommand each
// record belongs to. Extraction and the diagnostic rendering walk these
// tables; a test holds them against the command tree.

#include <string_view>
#include <tuple>
#include <type_traits>

#include "cli/records.hpp"

namespace tamsel::cli {

// Pairs an argument id of the parse result with the data member of R it fills. M is that member's
// type, so a record's field is reached as record.*member.
template <class R, class M>
struct Field {
  std::string_view id;
  M R::*member;
};

// The field types differ from one element to the next, so fields must be walked with compile-time
// iteration such as std::apply, not a run-time loop.
template <class R, class... Ms>
struct RecordInfo {
  std::string_view variant;  // the record's type name
  std::string_view command;  // the subcommand that yields it
  std::tuple<Field<R, Ms>...> fields;
};

// R is named explicitly while Ms is deduced from the field arguments. A record without fields
// gives an empty tuple.
template <class R, class... Ms>
constexpr RecordInfo<R, Ms...> info(std::string_view variant, std::string_view command,
                                    Field<R, Ms>... fields) {
  return {variant, command, {fields...}};
}

// Both R and M are deduced from the pointer-to-member, so each call states only the id and the
// member.
template <class R, class M>
constexpr Field<R, M> field(std::string_view id, M R::*member) {
  return {id, member};
}

// An empty type whose only use is to pick the record_info overload for R.
template <class R>
struct Tag {};

namespace live {

// These tables describe the types of namespace live. Stop, List and Signoff recur below as
// distinct outer types with their own tables.
constexpr auto record_info(Tag<Start>) {
  // Field ids are argument ids written with underscores, while the command string is the
  // subcommand's name with hyphens, as in pulse-wait.
  return info<Start>("Start", "start", field("id", &Start::id), field("period", &Start::period),
                     field("pulse_psyche", &Start::pulse_psyche));
}
constexpr auto record_info(Tag<Stop>) {
  return info<Stop>("Stop", "stop", field("id", &Stop::id), field("all", &Stop::all));
}
constexpr auto record_info(Tag<List>) {
  return info<List>("List", "list", field("all", &List::all), field("offline", &List::offline),
                    field("here", &List::here), field("verbose", &List::verbose));
}
constexpr auto record_info(Tag<Commune>) {
  return info<Commune>("Commune", "commune", field("self_id", &Commune::self_id));
}
constexpr auto record_info(Tag<PulseWait>) {
  return info<PulseWait>("PulseWait", "pulse-wait", field("seconds", &PulseWait::seconds));
}
// A record with no fields, where only the choice of subcommand matters.
constexpr auto record_info(Tag<ListPsyches>) {
  return info<ListPsyches>("ListPsyches", "list-psyches");
}
constexpr auto record_info(Tag<PsycheDownload>) {
  return info<PsycheDownload>("PsycheDownload", "psyche-download",
                              field("self_id", &PsycheDownload::self_id));
}
constexpr auto record_info(Tag<ClearPsyche>) {
  return info<ClearPsyche>("ClearPsyche", "clear-psyche", field("self_id", &ClearPsyche::self_id));
}
constexpr auto record_info(Tag<SuppressDrift>) {
  return info<SuppressDrift>("SuppressDrift", "suppress-drift",
                             field("self_id", &SuppressDrift::self_id),
                             field("project", &SuppressDrift::project));
}
constexpr auto record_info(Tag<Revive>) {
  return info<Revive>("Revive", "revive", field("id", &Revive::id),
                      field("period", &Revive::period),
                      field("pulse_psyche", &Revive::pulse_psyche));
}
constexpr auto record_info(Tag<BootSpine>) {
  return info<BootSpine>("BootSpine", "boot-spine", field("id", &BootSpine::id));
}
// Unlike the outer Signoff below, this one also fills a message field.
constexpr auto record_info(Tag<Signoff>) {
  return info<Signoff>("Signoff", "signoff", field("id", &Signoff::id),
                       field("has_psyche", &Signoff::has_psyche),
                       field("message", &Signoff::message));
}
constexpr auto record_info(Tag<AmendSignoff>) {
  return info<AmendSignoff>("AmendSignoff", "amend-signoff",
                            field("self_id", &AmendSignoff::self_id),
                            field("message", &AmendSignoff::message));
}
// period and pulse_psyche appear under the same ids in Start and Revive too.
constexpr auto record_info(Tag<Fork>) {
  return info<Fork>("Fork", "fork", field("src", &Fork::src), field("new_id", &Fork::new_id),
                    field("period", &Fork::period), field("pulse_psyche", &Fork::pulse_psyche));
}
constexpr auto record_info(Tag<PickSpec>) {
  return info<PickSpec>("PickSpec", "pick-spec", field("resolve", &PickSpec::resolve));
}

}  // namespace live

constexpr auto record_info(Tag<Setup>) {
  return info<Setup>("Setup", "setup", field("id", &Setup::id), field("mode", &Setup::mode));
}
// The widest table, with ten fields. ParseResult::values_of returns null for an id the command
// does not hold.
constexpr auto record_info(Tag<Poll>) {
  return info<Poll>("Poll", "poll", field("id", &Poll::id), field("mode", &Poll::mode),
                    field("setup", &Poll::setup), field("live", &Poll::live),
                    field("psyche", &Poll::psyche), field("timeout", &Poll::timeout),
                    field("session_id", &Poll::session_id),
                    field("pulse_interval", &Poll::pulse_interval), field("parent", &Poll::parent),
                    field("once", &Poll::once));
}
constexpr auto record_info(Tag<Send>) {
  return info<Send>("Send", "send", field("target", &Send::target), field("from", &Send::from),
                    field("reply_to", &Send::reply_to), field("deferred", &Send::deferred));
}
constexpr auto record_info(Tag<Ring>) {
  return info<Ring>("Ring", "ring", field("target", &Ring::target), field("from", &Ring::from));
}
// The same ids and members as live::List, but for the outer List type.
constexpr auto record_info(Tag<List>) {
  return info<List>("List", "list", field("all", &List::all), field("offline", &List::offline),
                    field("here", &List::here), field("verbose", &List::verbose));
}
// No fields, so info deduces an empty Ms pack.
constexpr auto record_info(Tag<Whoami>) { return info<Whoami>("Whoami", "whoami"); }
constexpr auto record_info(Tag<Stop>) {
  return info<Stop>("Stop", "stop", field("id", &Stop::id), field("all", &Stop::all));
}
constexpr auto record_info(Tag<CleanupSession>) {
  return info<CleanupSession>("CleanupSession", "cleanup-session",
                              field("session_id", &CleanupSession::session_id));
}
constexpr auto record_info(Tag<WbtSetup>) { return info<WbtSetup>("WbtSetup", "wbt-setup"); }
constexpr auto record_info(Tag<Reboot>) {
  return info<Reboot>("Reboot", "reboot", field("id", &Reboot::id));
}
// The outer Signoff fills id and has_psyche only.
constexpr auto record_info(Tag<Signoff>) {
  return info<Signoff>("Signoff", "signoff", field("id", &Signoff::id),
                       field("has_psyche", &Signoff::has_psyche));
}
constexpr auto record_info(Tag<Stash>) {
  return info<Stash>("Stash", "stash", field("id", &Stash::id),
                     field("has_psyche", &Stash::has_psyche));
}
constexpr auto record_info(Tag<Reply>) {
  return info<Reply>("Reply", "reply", field("sender", &Reply::sender),
                     field("my_id", &Reply::my_id));
}
constexpr auto record_info(Tag<SessionResume>) {
  return info<SessionResume>("SessionResume", "session-resume");
}
constexpr auto record_info(Tag<PluginSessionStart>) {
  return info<PluginSessionStart>("PluginSessionStart", "plugin-session-start");
}
constexpr auto record_info(Tag<SyncPullAsync>) {
  return info<SyncPullAsync>("SyncPullAsync", "sync-pull-async",
                             field("agent", &SyncPullAsync::agent),
                             field("project", &SyncPullAsync::project));
}
constexpr auto record_info(Tag<PsycheSyncSetup>) {
  return info<PsycheSyncSetup>("PsycheSyncSetup", "psyche-sync-setup",
                               field("disable", &PsycheSyncSetup::disable));
}
constexpr auto record_info(Tag<Live>) {
  return info<Live>("Live", "live", field("command", &Live::command));
}
constexpr auto record_info(Tag<NewAlarm>) {
  return info<NewAlarm>("NewAlarm", "new-alarm", field("self_id", &NewAlarm::self_id),
                        field("time_spec", &NewAlarm::time_spec),
                        field("message_file", &NewAlarm::message_file),
                        field("message", &NewAlarm::message));
}
constexpr auto record_info(Tag<VersionRemind>) {
  return info<VersionRemind>("VersionRemind", "version-remind", field("old", &VersionRemind::old));
}
constexpr auto record_info(Tag<HookSubagentStart>) {
  return info<HookSubagentStart>("HookSubagentStart", "hook-subagent-start");
}
constexpr auto record_info(Tag<HookSubagentStop>) {
  return info<HookSubagentStop>("HookSubagentStop", "hook-subagent-stop");
}
constexpr auto record_info(Tag<ListWorking>) {
  return info<ListWorking>("ListWorking", "list-working", field("self_id", &ListWorking::self_id));
}
// The command string is compared with the subcommand's name verbatim, leading underscore included.
constexpr auto record_info(Tag<PsycheWrapper>) {
  return info<PsycheWrapper>(
      "PsycheWrapper", "_psyche-wrapper", field("self_id", &PsycheWrapper::self_id),
      field("period", &PsycheWrapper::period), field("gen", &PsycheWrapper::gen),
      field("session_name", &PsycheWrapper::session_name),
      field("pulse_psyche", &PsycheWrapper::pulse_psyche));
}
constexpr auto record_info(Tag<SpineWrapper>) {
  return info<SpineWrapper>("SpineWrapper", "_spine-wrapper",
                            field("spine_id", &SpineWrapper::spine_id),
                            field("touch_id", &SpineWrapper::touch_id));
}
constexpr auto record_info(Tag<TouchWrapper>) {
  return info<TouchWrapper>("TouchWrapper", "_touch-wrapper",
                            field("spine_id", &TouchWrapper::spine_id),
                            field("touch_id", &TouchWrapper::touch_id));
}
constexpr auto record_info(Tag<HookCheck>) { return info<HookCheck>("HookCheck", "hook-check"); }
constexpr auto record_info(Tag<HookIdle>) { return info<HookIdle>("HookIdle", "hook-idle"); }
constexpr auto record_info(Tag<HookPrompt>) {
  return info<HookPrompt>("HookPrompt", "hook-prompt");
}
constexpr auto record_info(Tag<Doctor>) {
  return info<Doctor>("Doctor", "doctor", field("fix", &Doctor::fix));
}
// Tuple order follows the listing here, not the order of the record's members.
constexpr auto record_info(Tag<EchoCommune>) {
  return info<EchoCommune>("EchoCommune", "_echo-commune", field("force", &EchoCommune::force),
                           field("forward_to_self", &EchoCommune::forward_to_self),
                           field("session_uuid", &EchoCommune::session_uuid),
                           field("self_id", &EchoCommune::self_id),
                           field("psyche_id", &EchoCommune::psyche_id));
}

// The table of record `R`.
template <class R>
inline constexpr auto info_of = record_info(Tag<R>{});

}  // namespace tamsel::cli
