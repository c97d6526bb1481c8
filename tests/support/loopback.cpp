/*
 * Builds a connected loopback TCP pair: it listens on a loopback port, connects a client to the
 * listener's own address, then accepts that connection as the server end.
 */
#include "support/loopback.hpp"

#include <gtest/gtest.h>

namespace tamsel::test {

LoopbackPair connected_pair() {
  using namespace std::chrono_literals;
  LoopbackPair p;
  p.listener = std::move(platform::listen_loopback().value());
  auto address = platform::parse_socket_address(platform::local_address(p.listener).value());
  p.client = std::move(platform::connect_to(*address, 2s).value());
  EXPECT_TRUE(platform::wait_readable(p.listener, 2s));
  p.server = std::move(platform::accept_connection(p.listener, 2s).value());
  return p;
}

}  // namespace tamsel::test
