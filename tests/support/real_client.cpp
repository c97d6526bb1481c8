#include "support/real_client.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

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

}  // namespace

const ClientLookup& real_claude() {
  static const ClientLookup lookup = [] {
    ClientLookup found;
    const char* named = std::getenv("TAMSEL_CLAUDE_CODE");
    const fs::path claude =
        named && *named ? fs::path(named) : fs::path(TAMSEL_CLAUDE_CODE_DIR) / "node_modules/.bin/claude";
    if (::access(claude.c_str(), X_OK) != 0) {
      found.why_not = "no Claude Code client at " + claude.string() + " (scripts/bootstrap installs it)";
      return found;
    }
    RealClient probe(claude, "http://127.0.0.1:9");
    RunResult version = probe.claude({"--version"});
    if (version.exit_code != 0 || version.out.find("Claude Code") == std::string::npos) {
      found.why_not = "the Claude Code client at " + claude.string() + " does not run (exit " +
                      std::to_string(version.exit_code) + "): " + version.out.substr(0, 200) +
                      version.err.substr(0, 200);
      return found;
    }
    found.claude = claude;
    return found;
  }();
  return lookup;
}

RealClient::RealClient(const fs::path& claude, const std::string& api_url)
    : claude_(claude), api_url_(api_url), mark_(random_mark()) {
  switch_user_ = ::geteuid() == 0;
  // A user of this test process's own, so that nothing of another run can
  // be taken for one of its processes.
  uid_ = switch_user_ ? static_cast<uid_t>(100000 + ::getpid()) : ::getuid();
  gid_ = switch_user_ ? static_cast<gid_t>(100000 + ::getpid()) : ::getgid();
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
