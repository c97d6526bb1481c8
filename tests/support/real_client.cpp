#include "support/real_client.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/proc_scan.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "sk-ant-stand-in-key-0123456789abcdef";
// The environment entry that marks every process of one client.
constexpr const char* kMark = "TAMSEL_REAL_CLIENT";

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes to their end and waits for the child, killing its
// process group once `timeout` has passed.
RunResult collect(pid_t pid, int in, const std::string& input, int out, int err,
                  std::chrono::milliseconds timeout) {
  RunResult result;
  if (!input.empty()) (void)!::write(in, input.data(), input.size());
  ::close(in);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> open = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  char buffer[8192];
  while (open[0].fd >= 0 || open[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(open.data(), open.size(), static_cast<int>(std::min<long>(left.count(), 200))) <= 0) {
      continue;
    }
    for (pollfd& p : open) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      (p.fd == out ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (pollfd& p : open) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string random_mark() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

// The ids that /proc/self/<name> (uid_map or gid_map) maps into this user
// namespace: "<first inside> <first outside> <count>" a line. Outside a
// namespace of its own the map is the whole range.
struct IdRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

std::vector<IdRange> id_map(const char* name) {
  std::vector<IdRange> ranges;
  std::ifstream in(std::string("/proc/self/") + name);
  std::uint64_t inside = 0, outside = 0, count = 0;
  while (in >> inside >> outside >> count) ranges.push_back({inside, count});
  return ranges;
}

bool mapped(const std::vector<IdRange>& ranges, std::uint64_t id) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const IdRange& r) { return id >= r.first && id - r.first < r.count; });
}

std::string map_text(const char* name) {
  std::ifstream in(std::string("/proc/self/") + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string words;
  std::istringstream split(text);
  for (std::string word; split >> word;) words += (words.empty() ? "" : " ") + word;
  return words;
}

// The user the client runs as when the tests run as root: one of this
// test process's own, so that nothing of another run can be taken for one
// of its processes, when this user namespace maps it (as the first
// namespace maps every id); else nobody (65534), else the highest id the
// namespace maps for both a user and a group, other than root.
ClientUser pick_user() {
  ClientUser user{::getuid(), ::getgid(), false, {}};
  if (::geteuid() != 0) return user;
  user.switched = true;
  const std::vector<IdRange> uids = id_map("uid_map");
  const std::vector<IdRange> gids = id_map("gid_map");
  std::vector<std::uint64_t> candidates = {100000 + static_cast<std::uint64_t>(::getpid()), 65534};
  for (const IdRange& r : uids) {
    if (r.count > 0 && r.first + r.count - 1 > 0) candidates.push_back(r.first + r.count - 1);
  }
  for (std::uint64_t id : candidates) {
    if (id == 0 || id >= 0xFFFFFFFFu || !mapped(uids, id) || !mapped(gids, id)) continue;
    user.uid = static_cast<uid_t>(id);
    user.gid = static_cast<gid_t>(id);
    return user;
  }
  user.why_not =
      "no unprivileged user to run the Claude Code client as: this user namespace maps "
      "only root (uid_map \"" +
      map_text("uid_map") + "\", gid_map \"" + map_text("gid_map") + "\")";
  return user;
}

// What a child that became `user` found: nothing when it could reach each
// of `paths` in turn (search a folder, run a file), else what stopped it.
std::optional<std::string> try_as(const ClientUser& user, const std::vector<fs::path>& paths) {
  // Made before the fork: the child may only make plain system calls.
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.string());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::string("no pipe to a probe: ") + std::strerror(errno);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int failure[2] = {-1, 0};  // which step failed (-1: the switch), its errno
    if (user.switched &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
         ::setresuid(user.uid, user.uid, user.uid) != 0)) {
      failure[1] = errno;
      (void)!::write(report[1], failure, sizeof failure);
      ::_exit(1);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (::access(names[i].c_str(), X_OK) != 0) {
        failure[0] = static_cast<int>(i);
        failure[1] = errno;
        (void)!::write(report[1], failure, sizeof failure);
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::string("no probe: ") + std::strerror(errno);
  }
  int failure[2] = {0, 0};
  ssize_t got = 0;
  while ((got = ::read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (got != static_cast<ssize_t>(sizeof failure)) return "the probe ended without a word";
  const std::string why = std::strerror(failure[1]);
  if (failure[0] < 0) {
    return "cannot become uid " + std::to_string(user.uid) + " (gid " + std::to_string(user.gid) +
           "): " + why;
  }
  return "uid " + std::to_string(user.uid) + " cannot reach " +
         names[static_cast<std::size_t>(failure[0])] + ": " + why;
}

// `path` and every folder above it, the top first.
std::vector<fs::path> way_to(const fs::path& path) {
  std::vector<fs::path> way;
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    way.insert(way.begin(), at);
    if (at == at.root_path()) break;
  }
  return way;
}

// A folder of this test process that holds a link to the client (a copy
// when the link cannot be made), for a user who cannot reach where it was
// installed: a checkout under a folder that only root may enter. Removed
// when the process ends.
struct ReachableClient {
  fs::path dir;
  ~ReachableClient() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::optional<fs::path> reachable_copy(const fs::path& claude, std::string& why_not) {
  static ReachableClient holder;
  std::string pattern = (fs::temp_directory_path() / "tamsel-claude-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    why_not = std::string("no folder for a copy of the client: ") + std::strerror(errno);
    return std::nullopt;
  }
  holder.dir = pattern;
  std::error_code ec;
  fs::permissions(holder.dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  const fs::path copy = holder.dir / "claude";
  fs::create_hard_link(claude, copy, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(claude, copy, ec);
  }
  if (ec) {
    why_not = "no copy of the client in " + holder.dir.string() + ": " + ec.message();
    return std::nullopt;
  }
  return copy;
}

// The client's executable as its user can run it: the installed one
// itself, not through a link in a folder out of reach, or a copy.
std::optional<fs::path> client_within_reach(const ClientUser& user, const fs::path& claude,
                                            std::string& why_not) {
  // The scratch folders are made in the temporary folder.
  std::error_code ec;
  if (auto stopped = try_as(user, way_to(fs::temp_directory_path(ec)))) {
    why_not = "the Claude Code client cannot run as its own user: " + *stopped;
    return std::nullopt;
  }
  const fs::path installed = fs::canonical(claude, ec);
  auto out_of_reach = try_as(user, way_to(installed));
  if (!out_of_reach) return installed;
  std::string no_copy;
  auto copy = reachable_copy(installed, no_copy);
  std::optional<std::string> stopped = copy ? try_as(user, way_to(*copy)) : no_copy;
  if (!stopped) return copy;
  why_not = "the Claude Code client is out of its user's reach (" + *out_of_reach +
            ") and so is a copy: " + *stopped;
  return std::nullopt;
}

}  // namespace

const ClientUser& client_user() {
  static const ClientUser user = pick_user();
  return user;
}

const ClientLookup& real_claude() {
  static const ClientLookup lookup = [] {
    ClientLookup found;
    const char* named = std::getenv("TAMSEL_CLAUDE_CODE");
    fs::path claude = named && *named
                          ? fs::path(named)
                          : fs::path(TAMSEL_CLAUDE_CODE_DIR) / "node_modules/.bin/claude";
    if (::access(claude.c_str(), X_OK) != 0) {
      found.why_not = "no Claude Code client at " + claude.string() + " (scripts/bootstrap installs it)";
      return found;
    }
    const ClientUser& user = client_user();
    if (!user.why_not.empty()) {
      found.why_not = user.why_not;
      return found;
    }
    auto reachable = client_within_reach(user, claude, found.why_not);
    if (!reachable) return found;
    claude = *reachable;
    RealClient probe(claude, "http://127.0.0.1:9");
    RunResult version = probe.claude({"--version"});
    if (version.exit_code != 0 || version.out.find("Claude Code") == std::string::npos) {
      std::string said = version.out.substr(0, 200) + version.err.substr(0, 200);
      std::ranges::replace(said, '\n', ' ');  // the reason is one line
      found.why_not = "the Claude Code client at " + claude.string() + " does not run (exit " +
                      std::to_string(version.exit_code) + "): " + said;
      return found;
    }
    found.claude = claude;
    return found;
  }();
  return lookup;
}

RealClient::RealClient(const fs::path& claude, const std::string& api_url)
    : claude_(claude), api_url_(api_url), mark_(random_mark()) {
  const ClientUser& user = client_user();
  switch_user_ = user.switched;
  uid_ = user.uid;
  gid_ = user.gid;
  std::string pattern = (fs::temp_directory_path() / "tamsel-client-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder for the client");
  root_ = pattern;
  for (const char* dir : {"home", "claude", "project", "bin", "tmp"}) fs::create_directories(root_ / dir);
  fs::create_symlink(claude_, root_ / "bin" / "claude");
  init_repo(project());
  git(project(), {"commit", "-q", "--allow-empty", "-m", "start"});

  // The first-run questions answered: onboarding done, the project trusted,
  // the API key approved, the warning of the permission bypass seen.
  const std::string key = kApiKey;
  nlohmann::json state = {
      {"hasCompletedOnboarding", true},
      {"theme", "dark"},
      {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", nlohmann::json::array()}}},
      {"projects", {{project().string(), {{"hasTrustDialogAccepted", true}}}}}};
  std::ofstream(config_dir() / ".claude.json") << state.dump(2);
  std::ofstream(config_dir() / "settings.json") << R"({"skipDangerousModePermissionPrompt": true})";
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  hand_over(root_);
}

RealClient::~RealClient() {
  end_all();
  if (reader_.joinable()) reader_.join();
  if (terminal_ >= 0) ::close(terminal_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void RealClient::hand_over(const fs::path& path) const {
  if (!switch_user_) return;
  std::error_code ec;
  (void)::lchown(path.c_str(), uid_, gid_);
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), uid_, gid_);
  }
}

std::vector<std::string> RealClient::environment() const {
  std::vector<std::string> env = {
      "PATH=" + (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home().string(),
      "CLAUDE_CONFIG_DIR=" + config_dir().string(),
      "VMR_HOME=" + vmr_home().string(),
      "TMPDIR=" + (root_ / "tmp").string(),
      "ANTHROPIC_BASE_URL=" + api_url_,
      std::string("ANTHROPIC_API_KEY=") + kApiKey,
      "DISABLE_TELEMETRY=1",
      "DISABLE_AUTOUPDATER=1",
      "DISABLE_ERROR_REPORTING=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "TERM=xterm-256color",
      "LANG=C.UTF-8",
      std::string(kMark) + "=" + mark_,
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TAMSEL_TEST_SUITE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

pid_t RealClient::spawn(const fs::path& program, const std::vector<std::string>& args, int in,
                        int out, int err, bool terminal) {
  // Everything the child needs is made before the fork: the test runs
  // threads, and the child may only make plain system calls.
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> env = environment();
  std::vector<char*> argv = pointers(words);
  std::vector<char*> envp = pointers(env);
  const std::string cwd = project().string();
  const std::string path = program.string();
  const bool switch_user = switch_user_;
  const uid_t uid = uid_;
  const gid_t gid = gid_;

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  if (terminal) (void)::ioctl(in, TIOCSCTTY, 0);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  if (switch_user && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                      ::setresuid(uid, uid, uid) != 0)) {
    ::_exit(126);
  }
  ::execve(path.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

RunResult RealClient::run(const fs::path& program, const std::vector<std::string>& args,
                          const std::string& input, std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = spawn(program, args, in[0], out[1], err[1], false);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) return {};
  return collect(pid, in[1], input, out[0], err[0], timeout);
}

RunResult RealClient::claude(const std::vector<std::string>& args) { return run(claude_, args); }

void RealClient::open_session(const std::vector<std::string>& args) {
  terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0 ||
      ::ptsname_r(terminal_, name, sizeof name) != 0) {
    throw std::runtime_error("no pseudo-terminal for the client");
  }
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  (void)::ioctl(terminal_, TIOCSWINSZ, &size);
  const int side = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (switch_user_) (void)::fchown(side, uid_, gid_);
  session_ = spawn(claude_, args, side, side, side, true);
  ::close(side);
  reader_ = std::thread([this] {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(screen_mutex_);
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

void RealClient::type(const std::string& text) {
  const std::size_t before = screen().size();
  (void)!::write(terminal_, text.data(), text.size());
  // Enter once the line shows what was typed (its first word: the screen
  // may draw a blank as a move of the cursor), so that it does not come
  // within the same burst and read as part of a paste.
  const std::string shown = text.substr(0, text.find(' '));
  (void)eventually([&] { return screen().find(shown, before) != std::string::npos; }, 10s);
  (void)!::write(terminal_, "\r", 1);
}

std::string RealClient::screen() const {
  std::lock_guard lock(screen_mutex_);
  return screen_;
}

std::size_t RealClient::running(const std::string& word) const {
  std::size_t n = 0;
  for (std::uint32_t pid : processes_with_env(kMark, mark_)) {
    if (proc_words(pid, "cmdline").find('\0' + word + '\0') != std::string::npos) ++n;
  }
  return n;
}

void RealClient::end_all() {
  // The session first: what it started may be left behind, and is named.
  if (session_ > 0) {
    ::kill(session_, SIGKILL);
    while (::waitpid(session_, nullptr, 0) < 0 && errno == EINTR) {
    }
    session_ = -1;
  }
  for (const std::string& left : end_processes_with_env(kMark, mark_)) {
    std::fprintf(stderr, "[real client] ended a process it left running: %s\n", left.c_str());
  }
}

}  // namespace tamsel::test
