#include <gtest/gtest.h>

#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

TEST(Binary, StartsAndExits) {
  ScratchHome scratch;
  RunResult r = run_tamsel({"--version"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("1.11.21"), std::string::npos);
}

}  // namespace
}  // namespace tamsel::test
