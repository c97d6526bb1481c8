/*
 * Builds the single JSON pick spec and prints it as one compact line. build_spec sends a typed
 * name to resolve_name and otherwise calls without_name. without_name reads the roster, splits the
 * valid ids into online and offline agents, sorts each group newest first and picks the question
 * kind from the group sizes. prompt_new makes its starter ids from the working folder's last name.
 * all_live and resolve_name read perch records and compare working folders with same_path after
 * putting them in canonical form.
 */
#include "live/pick_spec.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/perch/agent_ids.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/time.hpp"
#include "common/perch/types.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

// True unless the flat perch of `id` records a working folder that is not
// `this_repo` (an unreadable record, or one without a folder, counts as
// this repository's).
bool perch_in_this_repo(std::string_view id, const std::filesystem::path& this_repo);

namespace fs = std::filesystem;
using json::Json;

// A suggested id name with its description. The first kMaxOptions become picker options, and the
// whole pool is listed in the body.
struct Starter {
  std::string_view name;
  std::string_view description;
};

constexpr std::array<Starter, 10> kStarterPool = {{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

constexpr std::size_t kMaxOptions = 3;
// 52 leaves room for "-" and the longest starter name: 52 + 1 + 11 for "bug-handler" gives 64, the
// id rule's upper limit.
constexpr std::size_t kMaxPrefix = 52;

// A roster id paired with its last activity, used only for ordering.
struct Agent {
  std::string id;
  std::int64_t at = 0;  // Unix seconds of last_active; 0 when it does not parse
};

std::int64_t now_or_zero() {
  using namespace std::chrono;
  const auto since = floor<seconds>(system_clock::now()).time_since_epoch().count();
  // A clock before the epoch is clamped to 0 so relative_time never gets a negative now.
  return since < 0 ? 0 : since;
}

// The working folder in canonical form, as reported when that fails, empty
// when it cannot be read at all.
fs::path this_repo_path() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // An unreadable working folder gives an empty path, and a folder that cannot be made canonical
  // is used as read.
  if (ec) return {};
  const fs::path canonical = fs::canonical(cwd, ec);
  return ec ? cwd : canonical;
}

// A recorded folder that cannot be resolved, for example because it was removed, is compared by
// its recorded text.
std::string canonical_or_recorded(const std::string& recorded) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(recorded), ec);
  return ec ? recorded : canonical.string();
}

// Root marker first (when the path has one), then its non-empty names.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  const auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // A leading separator adds the "/" marker, so "/a" and "a" never compare equal.
  if (!path.empty() && is_sep(path.front())) parts.emplace_back("/");
  std::size_t at = 0;
  // Example: "//a\\b/" gives {"/", "a", "b"}; runs of separators and trailing ones add no empty
  // names.
  while (at < path.size()) {
    while (at < path.size() && is_sep(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !is_sep(path[end])) ++end;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end;
  }
  return parts;
}

// The last name of a path, when it has one that is valid UTF-8.
std::optional<std::string> last_component(std::string_view path) {
  auto parts = components(path);
  // A root-only path or an empty path has no last name, and neither does a last name that is not
  // valid UTF-8.
  if (parts.empty() || parts.back() == "/" || !utf8::is_valid(parts.back())) return std::nullopt;
  return std::string(parts.back());
}

Json option(std::string label, std::string description) {
  Json o = Json::object();
  o["label"] = std::move(label);
  o["description"] = std::move(description);
  return o;
}

// A question for the picker; `body` (the body_addendum) only when given.
Json question(std::string_view kind, std::string_view text, Json options,
              std::optional<std::string> body = std::nullopt) {
  Json spec = Json::object();
  spec["kind"] = std::string(kind);
  spec["header"] = "Agent";
  spec["question"] = std::string(text);
  spec["options"] = std::move(options);
  if (body) spec["body_addendum"] = std::move(*body);
  return spec;
}

// Later first; equal times by id, bytewise; otherwise roster order.
void sort_newest_first(std::vector<Agent>& agents) {
  // Ties in time fall back to id order; unparsed times (0) sort after every parsed time; equal ids
  // keep roster order.
  std::stable_sort(agents.begin(), agents.end(), [](const Agent& a, const Agent& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.id < b.id;
  });
}

Json prompt_new() {
  std::optional<std::string> prefix;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    // Example: a folder named "my repo!" gives the prefix "myrepo", so a starter reads
    // "myrepo-bug-handler". With no usable name the starters stay bare, such as "executor".
    if (auto name = last_component(cwd.string())) prefix = repo_starter_prefix(*name);
  }
  const auto starter_id = [&](const Starter& s) {
    return prefix ? *prefix + "-" + std::string(s.name) : std::string(s.name);
  };
  Json options = Json::array();
  // Only the first three pool entries become options, which the pool of 10 always covers.
  for (std::size_t i = 0; i < kMaxOptions; ++i) {
    options.push_back(option(starter_id(kStarterPool[i]), std::string(kStarterPool[i].description)));
  }
  std::string body =
      "No agents in this repo's history yet. Pick a starter or type your own short single-word "
      "ID.\n\nFull starter pool:\n";
  for (const Starter& s : kStarterPool) {
    body += fmt::format("- {} \u2014 {}\n", starter_id(s), s.description);
  }
  body += "\n(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)";
  return question("prompt-new",
                  "No agents in this repo's history yet. Pick a starter or type your own.",
                  std::move(options), std::move(body));
}

Json pick(const std::vector<Agent>& offline, std::int64_t now) {
  Json options = Json::array();
  std::string body = "All known agents in this repo:";
  // Every offline agent is listed in the body, but only the three newest become options.
  for (std::size_t i = 0; i < offline.size(); ++i) {
    const std::string age = relative_time(offline[i].at, now);
    if (i < kMaxOptions) options.push_back(option(offline[i].id, age));
    body += fmt::format("\n- {} \u2014 {}", offline[i].id, age);
  }
  body += "\n\n(Or type a different name as 'Other'.)";
  return question("pick", "Which agent to launch?", std::move(options), std::move(body));
}

Json all_live(const std::vector<Agent>& live, std::int64_t now, const fs::path& repo) {
  Json options = Json::array();
  for (std::size_t i = 0; i < live.size() && i < kMaxOptions; ++i) {
    // Each live agent is checked against its own perch record to tell this repo from another.
    const char* where = perch_in_this_repo(live[i].id, repo) ? "this repo" : "other repo";
    options.push_back(option("Fork " + live[i].id,
                             fmt::format("live ({}, {})", relative_time(live[i].at, now), where)));
  }
  return question(
      "all-live",
      "All known agents in this repo are currently live. Fork one or type a fresh name in Other.",
      std::move(options));
}

Json without_name() {
  const auto roster = agent_ids::read_from(agent_ids::kRosterPath);
  const std::int64_t now = now_or_zero();
  const fs::path repo = this_repo_path();
  std::vector<Agent> live;
  std::vector<Agent> offline;
  for (const auto& entry : roster.ids) {
    // What the picker offers becomes a command's argument: an id that breaks
    // the id rule could never be launched, and is not offered.
    if (!id_is_valid(entry.id)) continue;
    // An unparsable last_active becomes 0, so that agent sorts last within its group.
    Agent agent{entry.id, agent_ids::iso_to_epoch(entry.last_active)};
    (is_perch_online(entry.id) ? live : offline).push_back(std::move(agent));
  }
  sort_newest_first(live);
  sort_newest_first(offline);

  // A roster whose every id was skipped offers nobody: it is as empty.
  if (live.empty() && offline.empty()) return prompt_new();
  if (offline.empty()) return all_live(live, now, repo);
  // A single offline agent is launched directly, however many others are live.
  if (offline.size() == 1) {
    Json spec = Json::object();
    spec["kind"] = "auto";
    spec["id"] = offline.front().id;
    return spec;
  }
  return pick(offline, now);
}

Json resolve_name(const std::string& name) {
  Json spec = Json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // An invalid name is answered at once with the error and empty facts, without reading the roster
  // or any perch.
  if (!id_is_valid(name)) {
    spec["error"] =
        fmt::format("invalid id: invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", name);
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = Json::array();
    return spec;
  }
  const auto roster = agent_ids::read_from(agent_ids::kRosterPath);
  const bool in_history = std::any_of(roster.ids.begin(), roster.ids.end(),
                                      [&](const auto& entry) { return entry.id == name; });
  const std::string repo = this_repo_path().string();
  bool live = false;
  std::vector<std::string> others;
  // Keeps other_repos free of duplicates in first-seen order; two repos with the same folder name
  // collapse into one entry.
  const auto add = [&](std::string text) {
    if (std::find(others.begin(), others.end(), text) == others.end()) others.push_back(std::move(text));
  };
  for (const PerchEntry& perch : enumerate_perches()) {
    // Worker perches and perches whose recorded id is a different name are skipped.
    if (is_worker_perch(perch.id) || perch.info.tamsel_id != name) continue;
    if (is_perch_online(perch.id)) live = true;
    if (!perch.info.cwd) {
      // A perch with no recorded folder shows as "<unknown>" only when the name is not already in
      // this roster's history.
      if (!in_history) add("<unknown>");
      continue;
    }
    const std::string dir = canonical_or_recorded(*perch.info.cwd);
    // Perches in this repository are not others; only the last folder name of another repository
    // is reported.
    if (same_path(dir, repo)) continue;
    if (auto last = last_component(dir)) add(std::move(*last));
  }
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = others;
  return spec;
}

}  // namespace

// Example: "My.Repo 2" keeps "MyRepo2"; a name made only of other characters gives nothing.
std::optional<std::string> repo_starter_prefix(std::string_view basename) {
  std::string kept;
  for (char c : basename) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() > kMaxPrefix) kept.resize(kMaxPrefix);
  return kept;
}

// Example: "/a//b/" equals "/a/b", but "a/b" does not equal "/a/b", and "A" does not equal "a".
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

namespace {

// Every step that fails, whether the id parse, the info path, the record read or a missing folder,
// counts as this repo.
bool perch_in_this_repo(std::string_view id, const fs::path& this_repo) {
  const auto parsed = AgentId::parse_name(id);
  if (!parsed) return true;
  auto path = info_file(*parsed);
  if (!path) return true;
  auto info = read_info_json(*path);
  if (!info || !info->cwd) return true;
  return same_path(canonical_or_recorded(*info->cwd), this_repo.string());
}

}  // namespace

Json build_spec(const std::optional<std::string>& resolve) {
  return resolve ? resolve_name(*resolve) : without_name();
}

int run_live_pick_spec(const cli::live::PickSpec& command) {
  // The spec goes to stdout as one newline-ended line, and the exit code is always 0.
  const std::string line = json::dump_compact(build_spec(command.resolve)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace tamsel
