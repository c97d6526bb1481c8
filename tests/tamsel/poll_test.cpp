// The listener's hand-over to a newer executable, driven in-process so that
// the successor can be any program the test names.

#include "tamsel/poll.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/registry.hpp"
#include "common/messaging/spool.hpp"
#include "base/text_file.hpp"
#include "common/perch/types.hpp"
#include "support/agent_id.hpp"
#include "support/receiver.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class Handover : public test::HomeTest {
 protected:
  cli::Poll poll(std::string id) {
    cli::Poll p;
    p.id = std::move(id);
    p.mode = "listen";
    p.timeout = 50;
    return p;
  }
  // A successor that records how it was started, then exits with 7.
  fs::path successor() {
    fs::path script = scratch.root() / "tamsel-next";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$*|${TAMSEL_HANDOFF_CHILD-unset}\" > " << record() << "\n"
                          << "exit 7\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }
  fs::path record() { return scratch.root() / "started"; }
  static std::string info(const std::string& id) {
    return *read_text_file(*resolve_info_file(test::id(id)));
  }
};

using HandoverDeathTest = Handover;

TEST_F(HandoverDeathTest, UnderAWrapperItDefersAndLeavesThePerchAlone) {
  scratch.set_env("TAMSEL_UNDER_WRAPPER", "1");
  fs::path next = successor();
  cli::Poll p = poll("bob");
  EXPECT_EXIT(std::exit(run_poll(p, {.successor = [&] { return std::optional(next); }})),
              ::testing::ExitedWithCode(2), "^HANDOFF_DEFER:bob\n$");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(test::registered_address("bob", tamselery_dir()));  // still registered
  EXPECT_EQ(InfoJson::deserialize(info("bob"))->pid.as_text(), nullptr);
}

TEST_F(HandoverDeathTest, OtherwiseTheSuccessorTakesThisProcessOver) {
  fs::path next = successor();
  cli::Poll p = poll("bob");
  p.live = true;
  p.once = true;
  p.session_id = "not carried over";
  EXPECT_EXIT(std::exit(run_poll(p, {.successor = [&] { return std::optional(next); }})),
              ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(*read_text_file(record()), "poll bob listen --live|1\n");
  // Released before: no registration left behind, the record marked busy.
  EXPECT_EQ(test::registered_address("bob", tamselery_dir()), std::nullopt);
  EXPECT_EQ(InfoJson::deserialize(info("bob"))->pid, PidValue::text("BUSY"));
}

TEST_F(Handover, AnUnusableCandidateIsIgnored) {
  fs::path plain = scratch.root() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 7\n";
  for (const fs::path& candidate : {plain, scratch.root() / "missing", scratch.root()}) {
    SCOPED_TRACE(candidate);
    ASSERT_TRUE(spool_message_at(*resolve_perch_root(test::id("bob")), "alice", "still here"));
    cli::Poll p = poll("bob");
    p.once = true;
    testing::internal::CaptureStdout();
    int code = run_poll(p, {.successor = [&] { return std::optional(candidate); }});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<EVENT type=\"msg\" from=\"alice\">still here</EVENT>\n");
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace tamsel
