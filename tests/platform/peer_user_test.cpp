/*
 * Tests peer_is_same_user and parse_proc_net_tcp, the parser of the kernel's TCP table. The header
 * line and malformed lines are skipped. Addresses and ports are read from hex, and the uid and
 * inode columns are kept. A connected loopback pair shows that the check passes while the peer
 * still owns its socket and fails once the peer has closed it.
 */
#include "platform/peer_user.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/background.hpp"
#include "support/loopback.hpp"

namespace tamsel::platform {
namespace {

using namespace std::chrono_literals;
using test::connected_pair;
using Pair = test::LoopbackPair;

TEST(ProcNetTcp, ParsesTheKernelsTable) {
  // Two data rows between a header and a garbage line; only the two rows become entries.
  const char* text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:9C5B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 123456 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:9C5B 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n"
      "garbage line\n";
  auto entries = parse_proc_net_tcp(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].local_ip, htonl(0x7F000001));
  EXPECT_EQ(entries[0].local_port, 0x9C5B);
  EXPECT_EQ(entries[0].remote_port, 0);
  EXPECT_EQ(entries[0].owner.uid, 1000u);
  EXPECT_EQ(entries[0].owner.inode, 123456u);
  EXPECT_EQ(entries[1].remote_port, 0x9C5B);
  // The second row's inode column is 0, and that is kept as it is, not treated as an error.
  EXPECT_EQ(entries[1].owner.inode, 0u);
}

TEST(PeerUser, APeerOfThisUserPassesWhileItHoldsItsSocket) {
  Pair p = connected_pair();
  EXPECT_TRUE(peer_is_same_user(p.server));
  p.client.close();
  // Closed by its owner, the peer's socket has no owner left to judge.
  (void)test::eventually([&] { return !peer_is_same_user(p.server); });
  EXPECT_FALSE(peer_is_same_user(p.server));
}

}  // namespace
}  // namespace tamsel::platform
