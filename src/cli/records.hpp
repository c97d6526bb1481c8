/*
 * Records are aggregates with defaulted member-wise equality, so a parsed result can be compared
 * with one built by hand. Commands holds one top-level record, and its Live alternative nests a
 * LiveCommands that holds one `live` record. A stop under `live` is therefore Cli holding Commands
 * holding Live holding live::Stop. A default-constructed variant holds its first alternative
 * (Setup, or live::Start) rather than an empty state, so the only "no command" state is Cli's
 * optional.
 */
#pragma once
// The parsed command line: one record per command, plain values that
// handlers take by const reference and tests build by hand. Each field is
// named after the argument that fills it; a required argument or one with a
// default fills a plain field, any other an optional one; a switch fills a
// bool, a trailing list a vector.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamsel::cli {

// ---- `tamsel live <command>` ------------------------------------------------

namespace live {

// Start, Revive and Fork share the optional period and the pulse_psyche switch. Fork differs by
// taking a source id ahead of the new one.
struct Start {
  std::string id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  friend bool operator==(const Start&, const Start&) = default;
};

// This Stop and the top-level Stop have identical fields but are distinct types, so the two cannot
// be compared with each other.
struct Stop {
  std::optional<std::string> id{};
  bool all = false;
  friend bool operator==(const Stop&, const Stop&) = default;
};

struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  friend bool operator==(const List&, const List&) = default;
};

struct Commune {
  std::optional<std::string> self_id{};
  friend bool operator==(const Commune&, const Commune&) = default;
};

// seconds is required, so it is a plain field. Its initializer of 0 only matters for a record
// built by hand.
struct PulseWait {
  std::uint64_t seconds = 0;
  friend bool operator==(const PulseWait&, const PulseWait&) = default;
};

// A record with no fields: any two instances compare equal, and the variant's index alone carries
// the command.
struct ListPsyches {
  friend bool operator==(const ListPsyches&, const ListPsyches&) = default;
};

struct PsycheDownload {
  std::optional<std::string> self_id{};
  friend bool operator==(const PsycheDownload&, const PsycheDownload&) = default;
};

struct ClearPsyche {
  std::optional<std::string> self_id{};
  friend bool operator==(const ClearPsyche&, const ClearPsyche&) = default;
};

// Both arguments are required, so neither field is optional. An empty string here is a held value,
// not an absent one.
struct SuppressDrift {
  std::string self_id{};
  std::string project{};
  friend bool operator==(const SuppressDrift&, const SuppressDrift&) = default;
};

struct Revive {
  std::string id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  friend bool operator==(const Revive&, const Revive&) = default;
};

struct BootSpine {
  std::string id{};
  friend bool operator==(const BootSpine&, const BootSpine&) = default;
};

// Unlike the top-level Signoff, this one also carries an optional message.
struct Signoff {
  std::string id{};
  std::optional<std::string> has_psyche{};
  std::optional<std::string> message{};
  friend bool operator==(const Signoff&, const Signoff&) = default;
};

struct AmendSignoff {
  std::string self_id{};
  // The trailing list holds words in command-line order and is empty when none are given. describe
  // renders it as a bracketed, comma-separated list.
  std::vector<std::string> message{};
  friend bool operator==(const AmendSignoff&, const AmendSignoff&) = default;
};

struct Fork {
  std::string src{};
  std::string new_id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  friend bool operator==(const Fork&, const Fork&) = default;
};

struct PickSpec {
  std::optional<std::string> resolve{};
  friend bool operator==(const PickSpec&, const PickSpec&) = default;
};

}  // namespace live

// In declaration order: the order of the `live` subcommands in the tree.
using LiveCommands =
    std::variant<live::Start, live::Stop, live::List, live::Commune, live::PulseWait,
                 live::ListPsyches, live::PsycheDownload, live::ClearPsyche, live::SuppressDrift,
                 live::Revive, live::BootSpine, live::Signoff, live::AmendSignoff, live::Fork,
                 live::PickSpec>;

// ---- `tamsel <command>` -----------------------------------------------------

struct Setup {
  std::string id{};
  // The initializer leaves mode empty, so only a parsed record holds listen. A hand-built record
  // expecting the default must set it.
  std::string mode{};  // "listen" when not given
  friend bool operator==(const Setup&, const Setup&) = default;
};

struct Poll {
  std::string id{};
  std::string mode{};  // "listen" when not given
  bool setup = false;
  bool live = false;
  bool psyche = false;
  // A hand-built Poll likewise starts at 0, not 500, so comparing it with a parsed one needs the
  // value set.
  std::uint64_t timeout = 0;  // milliseconds; 500 when not given
  std::optional<std::string> session_id{};
  std::optional<std::uint64_t> pulse_interval{};
  std::optional<std::string> parent{};
  bool once = false;
  friend bool operator==(const Poll&, const Poll&) = default;
};

struct Send {
  std::string target{};
  std::optional<std::string> from{};
  std::optional<std::string> reply_to{};
  bool deferred = false;
  friend bool operator==(const Send&, const Send&) = default;
};

struct Ring {
  std::string target{};
  std::optional<std::string> from{};
  friend bool operator==(const Ring&, const Ring&) = default;
};

// This List is a separate type from live::List despite identical fields, so each variant names its
// own alternative.
struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  friend bool operator==(const List&, const List&) = default;
};

struct Whoami {
  friend bool operator==(const Whoami&, const Whoami&) = default;
};

struct Stop {
  std::optional<std::string> id{};
  bool all = false;
  friend bool operator==(const Stop&, const Stop&) = default;
};

struct CleanupSession {
  std::optional<std::string> session_id{};
  friend bool operator==(const CleanupSession&, const CleanupSession&) = default;
};

struct WbtSetup {
  friend bool operator==(const WbtSetup&, const WbtSetup&) = default;
};

struct Reboot {
  std::optional<std::string> id{};
  friend bool operator==(const Reboot&, const Reboot&) = default;
};

struct Signoff {
  std::string id{};
  std::optional<std::string> has_psyche{};
  friend bool operator==(const Signoff&, const Signoff&) = default;
};

struct Stash {
  std::string id{};
  std::optional<std::string> has_psyche{};
  friend bool operator==(const Stash&, const Stash&) = default;
};

struct Reply {
  std::string sender{};
  std::optional<std::string> my_id{};
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct SessionResume {
  friend bool operator==(const SessionResume&, const SessionResume&) = default;
};

struct PluginSessionStart {
  friend bool operator==(const PluginSessionStart&, const PluginSessionStart&) = default;
};

struct SyncPullAsync {
  std::string agent{};
  std::optional<std::string> project{};
  friend bool operator==(const SyncPullAsync&, const SyncPullAsync&) = default;
};

struct PsycheSyncSetup {
  bool disable = false;
  friend bool operator==(const PsycheSyncSetup&, const PsycheSyncSetup&) = default;
};

struct Live {
  // Default-constructs to live::Start, the first LiveCommands alternative. Live{} therefore equals
  // a Live holding a Start whose id is empty, with no period and the switch off.
  LiveCommands command{};
  friend bool operator==(const Live&, const Live&) = default;
};

struct NewAlarm {
  std::string self_id{};
  std::string time_spec{};
  // Empty when no file is named. When present, describe renders it in quotes through
  // path::string().
  std::optional<std::filesystem::path> message_file{};
  std::vector<std::string> message{};
  friend bool operator==(const NewAlarm&, const NewAlarm&) = default;
};

struct VersionRemind {
  std::string old{};
  friend bool operator==(const VersionRemind&, const VersionRemind&) = default;
};

struct HookSubagentStart {
  friend bool operator==(const HookSubagentStart&, const HookSubagentStart&) = default;
};

struct HookSubagentStop {
  friend bool operator==(const HookSubagentStop&, const HookSubagentStop&) = default;
};

struct ListWorking {
  std::optional<std::string> self_id{};
  friend bool operator==(const ListWorking&, const ListWorking&) = default;
};

struct PsycheWrapper {
  std::string self_id{};
  std::uint64_t period = 0;  // seconds; 0: no pulse
  // A 32-bit field, unlike the 64-bit periods. describe prints it as a number.
  std::uint32_t gen = 0;
  std::string session_name{};
  // Kept as text, so equality compares the exact string. A hand-built record starts empty, which
  // does not equal a parsed one holding "0".
  std::string pulse_psyche{};  // "0" when not given; exactly "1" opens the gate
  friend bool operator==(const PsycheWrapper&, const PsycheWrapper&) = default;
};

// SpineWrapper and TouchWrapper hold the same two ids but are separate alternatives, so only the
// variant index tells them apart.
struct SpineWrapper {
  std::string spine_id{};
  std::string touch_id{};
  friend bool operator==(const SpineWrapper&, const SpineWrapper&) = default;
};

struct TouchWrapper {
  std::string spine_id{};
  std::string touch_id{};
  friend bool operator==(const TouchWrapper&, const TouchWrapper&) = default;
};

struct HookCheck {
  friend bool operator==(const HookCheck&, const HookCheck&) = default;
};

struct HookIdle {
  friend bool operator==(const HookIdle&, const HookIdle&) = default;
};

struct HookPrompt {
  friend bool operator==(const HookPrompt&, const HookPrompt&) = default;
};

struct Doctor {
  bool fix = false;
  friend bool operator==(const Doctor&, const Doctor&) = default;
};

struct EchoCommune {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid{};
  std::string self_id{};
  std::string psyche_id{};
  friend bool operator==(const EchoCommune&, const EchoCommune&) = default;
};

// In declaration order: the order of the top-level subcommands in the tree.
using Commands =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, WbtSetup, Reboot,
                 Signoff, Stash, Reply, SessionResume, PluginSessionStart, SyncPullAsync,
                 PsycheSyncSetup, Live, NewAlarm, VersionRemind, HookSubagentStart,
                 HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper,
                 HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;

// The whole command line.
struct Cli {
  // An empty Cli equals another Cli only when that one has no command either. describe renders the
  // empty case as none.
  std::optional<Commands> command{};  // empty only for a result that names no command
  friend bool operator==(const Cli&, const Cli&) = default;
};

// Diagnostic renderings, for failure messages: record and variant name, then
// every field as `name: value` in declaration order.
std::string describe(const Cli& cli);
// Each overload renders the record its variant currently holds. The LiveCommands overload also
// renders the nested command inside a Live record.
std::string describe(const Commands& command);
std::string describe(const LiveCommands& command);

}  // namespace tamsel::cli
