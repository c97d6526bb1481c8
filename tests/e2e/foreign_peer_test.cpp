// A process of another user that finds a listener's port cannot hand it a
// message, whether it keeps its socket open or lets go of it at once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/messaging/deliver.hpp"
#include "common/messaging/listener.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool can_switch_user() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 && access("/bin/bash", X_OK) == 0;
}

TEST(ForeignPeer, AnotherUsersProcessCannotInjectAMessage) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root, setpriv and bash";
  ScratchHome scratch;
  auto listener = Listener::bind(test::id("bob"), 500ms);
  ASSERT_TRUE(listener) << listener.error().message;
  const std::string port = listener->address().substr(listener->address().rfind(':') + 1);

  for (const char* linger : {"sleep 3", "true"}) {
    // A well-formed frame, "injected\n", from the user nobody.
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c "
        "'exec 3<>/dev/tcp/127.0.0.1/" +
        port + "; printf \"\\x00\\x00\\x00\\x09injected\\n\" >&3; " + linger + "'";
    std::atomic<bool> done{false};
    std::thread intruder([&] {
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      done = true;
    });
    testing::internal::CaptureStderr();
    std::optional<std::string> got;
    for (bool last = false; !last;) {
      last = done;
      if (auto payload = test::take_frame(*listener, Clock::now() + 100ms)) got = payload;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    intruder.join();
    EXPECT_NE(err.find("[tamsel] refused a connection"), std::string::npos) << linger;
    EXPECT_EQ(got, std::nullopt) << linger;
  }

  // This user's own message still gets through.
  std::thread sender(
      [] { EXPECT_EQ(deliver_message(test::id("bob"), "alice", "mine"), DeliveryRoute::Direct); });
  EXPECT_EQ(test::take_frame(*listener, Clock::now() + 5s), "__REPLY_TO__:alice\nmine\n");
  sender.join();
}

}  // namespace
}  // namespace tamsel::test
