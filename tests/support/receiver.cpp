/*
 * Wraps the messaging listener and the agent registry for delivery tests. listen_once binds on the
 * caller's thread, then hands the bound listener, shared, to an async task that runs take_frame.
 * The registry lookups read one row by test id, and dead_pid forks and reaps a child to get a pid
 * that no process holds.
 */
#include "support/receiver.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "common/messaging/listener.hpp"
#include "common/messaging/registry.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {

std::future<std::optional<std::string>> listen_once(const std::string& id,
                                                    std::chrono::milliseconds wait) {
  auto bound = Listener::bind(test::id(id), wait);
  if (!bound) throw std::runtime_error(bound.error().message);
  // Shared so that the bound listener outlives this function inside the task's lambda.
  auto listener = std::make_shared<Listener>(std::move(*bound));
  return std::async(std::launch::async, [listener, wait] {
    return take_frame(*listener, std::chrono::steady_clock::now() + wait);
  });
}

std::optional<std::string> take_frame(Listener& listener,
                                      std::chrono::steady_clock::time_point deadline) {
  auto incoming = listener.blocking_until(deadline);
  if (!incoming) return std::nullopt;
  // The frame is acknowledged whatever its payload, before the payload is returned.
  incoming->acknowledge();
  return incoming->payload();
}

std::optional<std::string> registered_address(const std::string& id,
                                              const std::filesystem::path& dir) {
  auto row = lookup_agent(test::id(id), dir);
  if (!row) return std::nullopt;
  return row->address;
}

std::optional<std::uint32_t> registered_pid(const std::string& id, const std::filesystem::path& dir) {
  auto row = lookup_agent(test::id(id), dir);
  if (!row) return std::nullopt;
  return row->pid;
}

std::uint32_t dead_pid() {
  pid_t child = fork();
  // The child leaves at once; once waitpid reaps it, its pid is free until the system hands it out
  // again.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

}  // namespace tamsel::test
