/*
 * Finds a newer version folder beside the running executable and backfills the running one from
 * it. find_newer_version reads the cache, version and file name out of a forward-slash path and
 * scans the sibling folders. version_trampoline_for then repoints the session's env file and
 * copies the newer executable and hooks.json over the running folder's, reporting each failure on
 * standard error instead of stopping.
 */
#include "tamsel/version_trampoline.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/claude/claude_paths.hpp"
#include "common/claude/env_file.hpp"
#include "base/files.hpp"
#include "base/text_file.hpp"
#include "platform/process.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Follows links, and any error counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Copies `from` over `to`; the system's error text on failure.
std::optional<std::string> copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// The running executable may itself be the file the backfill replaces: it
// goes in under a temporary name and is renamed over the old one, which
// leaves the running image alone (a plain copy would fail as busy).
std::optional<std::string> copy_executable_over(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  // For process 4321 this gives "<cache>/1.0.0/tamsel.tmp.4321", so processes running at the same
  // time use different temporary names.
  tmp += fmt::format(".tmp.{}", platform::current_pid());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, to, ec);
  // Whichever of the copy or the rename failed, the temporary file is removed and that step's
  // error text is returned.
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec.message();
  }
  return std::nullopt;
}

// Gives up quietly when there is no env file path, when the file cannot be read, or when
// repoint_env_file yields nothing; a failed write is ignored.
void repoint_session_env_file(const std::string& exe) {
  auto file = env_file_path();
  if (!file) return;
  auto contents = read_text_file(*file);
  if (!contents) return;
  auto repointed = repoint_env_file(*contents, exe);
  if (repointed) (void)write_text_in_place(*file, *repointed);
}

}  // namespace

std::optional<NewerVersion> find_newer_version(std::string_view exe_path) {
  const auto last = exe_path.rfind('/');
  // "/cache/1.0.0/tamsel" splits into cache "/cache", current "1.0.0" and name "tamsel"; "/tamsel"
  // or a path with one slash has no version folder, and "/1.0.0/tamsel" lists the root.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto second = exe_path.rfind('/', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string cache(exe_path.substr(0, second));
  const std::string current(exe_path.substr(second + 1, last - second - 1));
  const std::string exe_name(exe_path.substr(last + 1));
  auto best_version = parse_version(current);
  if (!best_version) return std::nullopt;

  std::error_code ec;
  fs::directory_iterator listing(cache.empty() ? fs::path("/") : fs::path(cache), ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  // An error while listing stops the scan but keeps the best folder found so far.
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto version = parse_version(name);
    if (!version || exists_no_follow(it->path() / ".orphaned_at")) continue;
    // Strictly greater, so a tie keeps the earlier folder and the running version itself is never
    // chosen.
    if (*version > *best_version && is_file(it->path() / exe_name)) {
      best_version = version;
      best = name;
    }
  }
  if (!best) return std::nullopt;
  return NewerVersion{current, *best, fs::path(cache + "/" + *best + "/" + exe_name)};
}

void version_trampoline_for(std::string_view exe_path) {
  auto newer = find_newer_version(exe_path);
  if (!newer) return;
  repoint_session_env_file(newer->exe.string());
  std::fprintf(stderr, "[tamsel] version trampoline: upgrading from %s to %s\n",
               newer->current.c_str(), newer->best.c_str());

  const fs::path running(exe_path);
  const fs::path best_dir = newer->exe.parent_path();
  const fs::path current_dir = running.parent_path();
  // The newer executable is checked again here; if it is missing, only the binary is skipped, not
  // hooks.json.
  if (is_file(newer->exe)) {
    if (auto failed = copy_executable_over(newer->exe, running)) {
      std::fprintf(stderr, "[tamsel] version trampoline: backfill binary failed: %s\n",
                   failed->c_str());
    }
  }
  const fs::path hooks = best_dir / "hooks" / "hooks.json";
  if (is_file(hooks)) {
    std::error_code ec;
    fs::create_directories(current_dir / "hooks", ec);
    if (auto failed = copy_over(hooks, current_dir / "hooks" / "hooks.json")) {
      std::fprintf(stderr, "[tamsel] version trampoline: backfill hooks.json failed: %s\n",
                   failed->c_str());
    }
  }
}

void version_trampoline() {
  auto exe = platform::current_executable();
  if (!exe) return;
  // Converted to forward slashes because find_newer_version splits on '/' only.
  version_trampoline_for(to_forward_slash(*exe));
}

}  // namespace tamsel
