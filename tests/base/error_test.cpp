/*
 * Checks that fail carries its message into any Result, and that fatal prints its message and
 * exits with status 1.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(Error, FailCarriesTheMessageIntoAnyResult) {
  Result<int> r = fail("INVALID_ID:x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "INVALID_ID:x");
}

TEST(ErrorDeathTest, FatalPrintsTheMessageAndExits) {
  EXPECT_EXIT(fatal("Failed to create tamselery directory"), ::testing::ExitedWithCode(1),
              "Failed to create tamselery directory");
}

}  // namespace
}  // namespace tamsel
