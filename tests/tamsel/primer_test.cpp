/*
 * Checks the exact shape of the one-time primer block. It pins the line count, the opening and
 * closing tags and the absence of surrounding whitespace. It also lists the phrases the body must
 * contain and a byte sequence it must not.
 */
#include "tamsel/primer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace tamsel {
namespace {

using testing::HasSubstr;

TEST(Primer, TheOneTimeBlock) {
  const std::string body = build_primer_body();
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 24) << "25 lines, none after the last";
  EXPECT_TRUE(body.starts_with("<vmr-primer>\n  <version>1.11.21</version>\n  <instructions>\n"));
  EXPECT_TRUE(body.ends_with("\n  </instructions>\n</vmr-primer>"));
  // If trimming changes nothing, the body has no leading or trailing whitespace, which complements
  // the ends_with check above.
  EXPECT_EQ(utf8::trim(body), body);
  for (std::string_view part :
       {"--- VMR Getting Started ---", "`/vmr:live`", "`/clear`", "`/vmr:commune`", "`/vmr:list`",
        "`/vmr:send`", "`/vmr:signoff`", "AskUserQuestion", "\"Yes\"", "\"Skip\"",
        "\"The VMR plugin is installed! Do you want a brief primer?\"", "```",
        "\n  1. \"Yes\" \u2014 show the primer\n  2. \"Skip\" \u2014 skip the primer\n",
        "future session \u2014 the primer is suppressed forever"}) {
    // Each phrase is checked on its own, so these checks pass whatever order the phrases appear
    // in.
    EXPECT_THAT(body, HasSubstr(part));
  }
  EXPECT_EQ(body.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace tamsel
