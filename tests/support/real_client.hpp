#pragma once
// The real Claude Code client in end-to-end tests: found where the bootstrap
// installed it (or where TAMSEL_CLAUDE_CODE names it), run against a
// stand-in of the Messages API in a scratch folder of its own, as a user of
// its own when the tests run as root (the client refuses
// --dangerously-skip-permissions to root), non-interactively or as an
// interactive session on a pseudo-terminal. Its environment is its own, not
// the test's, but for a mark of this client (and the suite's) that every
// process it starts inherits, a detached psyche wrapper included; the
// destructor ends each one that carries it, then removes the folder.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_binary.hpp"

namespace tamsel::test {

// The user the client runs as: this process's own, or when that is root an
// unprivileged one that this user namespace maps (`switched`); `why_not`
// says why there is none.
struct ClientUser {
  uid_t uid;
  gid_t gid;
  bool switched;
  std::string why_not;
};
const ClientUser& client_user();

// The client's executable, or why there is none that runs. A client
// installed where its user cannot reach it (a checkout under a folder that
// only root may enter) is run from a link or a copy of this process's own;
// a user that cannot be taken on, or scratch folders out of its reach, give
// the reason instead.
struct ClientLookup {
  std::optional<std::filesystem::path> claude;
  std::string why_not;
};
const ClientLookup& real_claude();

class RealClient {
 public:
  // A scratch folder whose configuration has the client's first-run
  // questions answered and talks to the API at `api_url`.
  RealClient(const std::filesystem::path& claude, const std::string& api_url);
  ~RealClient();
  RealClient(const RealClient&) = delete;
  RealClient& operator=(const RealClient&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path config_dir() const { return root_ / "claude"; }
  std::filesystem::path vmr_home() const { return root_ / "vmr"; }
  std::filesystem::path project() const { return root_ / "project"; }

  // Gives `path` (and what is below it) to the client's user.
  void hand_over(const std::filesystem::path& path) const;

  // Runs `program args...` as the client's user in the project folder, with
  // the client's environment, to its end.
  RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::string& input = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  RunResult claude(const std::vector<std::string>& args);

  // The interactive session on a terminal of 200 columns by 50 rows.
  void open_session(const std::vector<std::string>& args);
  // Types `text` and Enter.
  void type(const std::string& text);
  // Everything the session has written to its terminal so far.
  std::string screen() const;

  // How many of the processes that this client started, or that they
  // started, run with `word` among the words of their command line.
  std::size_t running(const std::string& word) const;

 private:
  std::vector<std::string> environment() const;
  pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
              int in, int out, int err, bool terminal);
  void end_all();

  std::filesystem::path claude_;
  std::string api_url_;
  std::filesystem::path root_;
  std::string mark_;
  uid_t uid_;
  gid_t gid_;
  bool switch_user_;
  int terminal_ = -1;
  pid_t session_ = -1;
  std::thread reader_;
  mutable std::mutex screen_mutex_;
  std::string screen_;
};

}  // namespace tamsel::test
