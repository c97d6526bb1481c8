/*
 * Tests the version trampoline. parse_version reads X.Y.Z with each part within 32 bits.
 * find_newer_version looks among the sibling version folders of the running executable for the
 * newest usable one. version_trampoline_for then repoints the TAMSEL and LIVE lines of the env
 * file at that executable, and copies the newer executable and hooks.json back into the running
 * folder.
 */
#include "tamsel/version_trampoline.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(ParseVersion, ThreeDecimalPartsWithin32Bits) {
  EXPECT_EQ(parse_version("1.2.3"), (Version{1, 2, 3}));
  // Leading zeros are accepted and drop out of the parsed value.
  EXPECT_EQ(parse_version("1.02.3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("4294967295.0.0"), (Version{4294967295u, 0, 0}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.a.3", "1.2.3-beta", "1.2.3b", "4294967296.0.0",
                          "+1.2.3", "-1.2.3", "1..3", ".1.2", " 1.2.3"}) {
    EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
  }
}

class Trampoline : public test::HomeTest {
 protected:
  fs::path cache = scratch.root() / "cache";

  // The fake executable's content names its folder, so a copied file shows where it came from.
  fs::path version_dir(const std::string& name, bool with_exe = true) {
    fs::create_directories(cache / name);
    if (with_exe) write_file(cache / name / "tamsel", "binary " + name);
    return cache / name;
  }
  std::string running() { return (cache / "1.10.0" / "tamsel").string(); }
};

// None of these qualifies. 1.9.9 is older and 1.12.0 has no executable. 2.0.0 carries an orphan
// marker, and "notaversion" does not parse.
TEST_F(Trampoline, PicksTheNewestUsableSibling) {
  version_dir("1.10.0");
  version_dir("1.9.9");
  version_dir("1.12.0", /*with_exe=*/false);
  version_dir("2.0.0");
  write_file(cache / "2.0.0" / ".orphaned_at", "1700000000");
  version_dir("notaversion");
  EXPECT_EQ(find_newer_version(running()), std::nullopt);

  // Adding 1.11.0 gives the only folder that is newer, has an executable and is not orphaned.
  version_dir("1.11.0");
  auto newer = find_newer_version(running());
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->current, "1.10.0");
  EXPECT_EQ(newer->best, "1.11.0");
  EXPECT_EQ(newer->exe, cache / "1.11.0" / "tamsel");

  // A running path whose folder is not a version, or a bare name with no folder, yields nothing.
  EXPECT_EQ(find_newer_version((scratch.root() / "tamsel").string()), std::nullopt);
  EXPECT_EQ(find_newer_version("tamsel"), std::nullopt);
}

TEST_F(Trampoline, RepointsTheSessionAndBackfillsTheOlderFolder) {
  version_dir("1.10.0");
  version_dir("1.11.0");
  write_file(cache / "1.11.0" / "hooks" / "hooks.json", "{\"hooks\":{}}");
  const fs::path env = scratch.root() / "env";
  // The CRLF env file comes back with plain newlines. Both paths are switched to the newer
  // executable and the session line is kept.
  write_file(env, "export TAMSEL=\"" + running() + "\"\r\nexport LIVE=\"" + running() +
                      " live\"\r\nexport TAMSEL_SESSION_ID=\"s-1\"\r\n");
  scratch.set_env("CLAUDE_ENV_FILE", env.string());

  testing::internal::CaptureStderr();
  version_trampoline_for(running());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tamsel] version trampoline: upgrading from 1.10.0 to 1.11.0\n");
  const std::string newer = (cache / "1.11.0" / "tamsel").string();
  EXPECT_EQ(read_file(env), "export TAMSEL=\"" + newer + "\"\nexport LIVE=\"" + newer +
                                " live\"\nexport TAMSEL_SESSION_ID=\"s-1\"\n");
  // Backfill copies the newer executable and hooks.json into the running version's folder.
  EXPECT_EQ(read_file(cache / "1.10.0" / "tamsel"), "binary 1.11.0");
  EXPECT_EQ(read_file(cache / "1.10.0" / "hooks" / "hooks.json"), "{\"hooks\":{}}");
}

TEST_F(Trampoline, ABackfillThatFailsIsSaidAndTheRestGoesOn) {
  version_dir("1.10.0");
  version_dir("1.11.0");
  write_file(cache / "1.11.0" / "hooks" / "hooks.json", "{}");
  // A plain file where the hooks folder belongs makes the hooks copy fail. The failure is
  // reported, but the executable is still copied, and a missing env file does not stop the run.
  write_file(cache / "1.10.0" / "hooks", "a file where the folder belongs");
  scratch.set_env("CLAUDE_ENV_FILE", std::nullopt);
  testing::internal::CaptureStderr();
  version_trampoline_for(running());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[tamsel] version trampoline: upgrading from 1.10.0 to 1.11.0\n"
                              "[tamsel] version trampoline: backfill hooks.json failed: "))
      << err;
  EXPECT_EQ(read_file(cache / "1.10.0" / "tamsel"), "binary 1.11.0");
}

}  // namespace
}  // namespace tamsel
