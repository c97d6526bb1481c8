#include "support/receiver.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "common/messaging/listener.hpp"

namespace tamsel::test {

std::future<std::optional<std::string>> listen_once(const std::string& id,
                                                    std::chrono::milliseconds wait) {
  auto bound = Listener::bind(id, wait);
  if (!bound) throw std::runtime_error(bound.error().message);
  auto listener = std::make_shared<Listener>(std::move(*bound));
  return std::async(std::launch::async, [listener, wait] {
    return listener->blocking_until(std::chrono::steady_clock::now() + wait);
  });
}

std::uint32_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

}  // namespace tamsel::test
