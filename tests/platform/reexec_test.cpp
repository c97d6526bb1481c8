/*
 * Checks replace_process and current_environment: a successful replace runs the given program with
 * exactly the given environment and no descriptors past the standard streams, and a failed one
 * returns an Error that names the path.
 */
#include "platform/reexec.hpp"

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace tamsel::platform {
namespace {

TEST(ReplaceProcessDeathTest, RunsTheProgramInPlaceWithTheGivenEnvironment) {
  // The successor sees exactly the given environment and none of our
  // descriptors beyond the standard streams.
  int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 3);
  // The script exits 3 only when all three checks pass, so any failing check shows as exit 9.
  std::string script = "test \"$ONLY\" = here && test -z \"$HOME\" && ! test -e /proc/self/fd/" +
                       std::to_string(extra) + " && exit 3; exit 9";
  EXPECT_EXIT(replace_process("/bin/sh", {"-c", script}, {"ONLY=here"}),
              ::testing::ExitedWithCode(3), "");
}

TEST(ReplaceProcess, AProgramThatCannotRunComesBackAsAnError) {
  Error failed = replace_process("/nonexistent/tamsel", {"poll"}, {});
  EXPECT_NE(failed.message.find("/nonexistent/tamsel"), std::string::npos);
}

TEST(CurrentEnvironment, ListsOurVariables) {
  ::setenv("TAMSEL_ENV_PROBE", "x=y", 1);
  auto entries = current_environment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "TAMSEL_ENV_PROBE=x=y"), entries.end());
}

}  // namespace
}  // namespace tamsel::platform
