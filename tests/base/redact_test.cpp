#include "base/redact.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(RedactUrlCredentials, ReplacesTheUserPartOfEveryAddress) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://alice:s3cret@github.com/a/b.git", "https://***@github.com/a/b.git"},
      {"https://ghp_token@github.com/a/b.git", "https://***@github.com/a/b.git"},
      {"fatal: unable to access 'https://u:p@h.example/x.git/': Could not resolve host",
       "fatal: unable to access 'https://***@h.example/x.git/': Could not resolve host"},
      {"a https://u:p@h/x and ssh://git:pw@host:22/y", "a https://***@h/x and ssh://***@host:22/y"},
      // '@' unescaped in the secret: everything up to the last '@' of the host part.
      {"https://u:p@ss@host/x", "https://***@host/x"},
      // An '@' in the path is no credential.
      {"https://host/x@y", "https://host/x@y"},
      {"https://github.com/a/b.git", "https://github.com/a/b.git"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"/srv/git/remote.git", "/srv/git/remote.git"},
      {"https://u:p@host", "https://***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamsel
