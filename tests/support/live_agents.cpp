/*
 * Starts listeners and finds and ends the background loops of a test. listen_as waits until the
 * registry entry for the id names the listener's pid. loop_processes scans every process's command
 * line and environment for this test's command, id and home. end_process_tree stops a process and
 * every descendant found by parent pid, then kills each and waits for it to go.
 */
#include "support/live_agents.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "common/perch/perches.hpp"
#include "common/messaging/registry.hpp"
#include "platform/process.hpp"
#include "support/agent_id.hpp"
#include "support/proc_scan.hpp"

namespace tamsel::test {

namespace fs = std::filesystem;

std::unique_ptr<Background> listen_as(const std::string& id, const std::vector<std::string>& flags,
                                      const std::optional<fs::path>& cwd) {
  std::vector<std::string> args{"poll", id, "listen"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto listener = std::make_unique<Background>(args, std::vector<std::string>{}, cwd);
  // A timeout adds a failure with the listener's standard error, and the listener is still
  // returned.
  EXPECT_TRUE(eventually([&] {
    return lookup_agent(test::id(id), tamselery_dir()).value_or(Registration{}).pid ==
           static_cast<std::uint32_t>(listener->pid());
  })) << listener->err();
  return listener;
}

std::optional<std::uint32_t> wrapper_pid(const std::string& self_id) {
  auto file = psyche_wrapper_pid_file(test::id(self_id));
  if (!file) return std::nullopt;
  return read_pid_file(*file);
}

namespace {

void collect_tree(std::uint32_t pid, const std::vector<std::uint32_t>& pids,
                  std::vector<std::uint32_t>& out) {
  // The process is stopped before its children are looked for; the scan uses the pid list taken
  // once by the caller, so a process started after that list is never found.
  out.push_back(pid);
  ::kill(static_cast<pid_t>(pid), SIGSTOP);  // it starts nothing more
  for (std::uint32_t other : pids) {
    auto stat = platform::read_process_stat(other);
    if (stat && stat->parent == pid) collect_tree(other, pids, out);
  }
}

}  // namespace

std::vector<std::uint32_t> wrapper_processes(const std::string& self_id) {
  return loop_processes("_psyche-wrapper", self_id);
}

std::vector<std::uint32_t> loop_processes(const std::string& command, const std::string& id) {
  // Only this test's: other tests may run loops for the same id.
  const std::string words = '\0' + command + '\0' + id + '\0';
  // The explicit length 10 keeps the leading NUL, which the C-string constructor would treat as
  // the end; with it, VMR_HOME matches only from the start of an entry.
  const std::string home = std::string("\0VMR_HOME=", 10) + vmr_home().string() + '\0';
  std::vector<std::uint32_t> found;
  for (std::uint32_t pid : all_pids()) {
    if (proc_words(pid, "cmdline").find(words) != std::string::npos &&
        proc_words(pid, "environ").find(home) != std::string::npos &&
        platform::is_process_alive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

void end_process_tree(std::uint32_t pid) {
  // kill with pid 0 signals the whole process group, and signalling this process would end the
  // test, so neither is touched.
  if (pid <= 1 || pid == static_cast<std::uint32_t>(::getpid())) return;
  if (!platform::is_process_alive(pid)) return;
  std::vector<std::uint32_t> tree;
  collect_tree(pid, all_pids(), tree);
  // Every member is already stopped when the kills go out, so none can start another process
  // between them.
  for (std::uint32_t member : tree) ::kill(static_cast<pid_t>(member), SIGKILL);
  for (std::uint32_t member : tree) {
    // Each member is waited for on its own; one that outlives the bound adds a failure naming its
    // pid.
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(member); })) << member;
  }
}

void end_psyche_wrappers(const std::string& self_id) {
  for (std::uint32_t pid : wrapper_processes(self_id)) end_process_tree(pid);
}

void end_spine(const std::string& spine_id) {
  // Both loops of the spine are ended, each with its whole tree.
  for (const char* loop : {"_spine-wrapper", "_touch-wrapper"}) {
    for (std::uint32_t pid : loop_processes(loop, spine_id)) end_process_tree(pid);
  }
}

}  // namespace tamsel::test
