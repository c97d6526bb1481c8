#pragma once
// A connected loopback TCP pair for tests of the socket layer and the frame:
// the listening socket, the connecting end and the accepted end.

#include "platform/socket.hpp"

namespace tamsel::test {

struct LoopbackPair {
  platform::Socket listener;
  platform::Socket client;
  platform::Socket server;
};

LoopbackPair connected_pair();

}  // namespace tamsel::test
