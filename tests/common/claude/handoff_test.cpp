/*
 * Checks how the installed-plugins manifest yields the vmr@brisel install folder, and how
 * handoff_target decides whether to hand over to the executable inside it. A folder is chosen by
 * scope and project. A hand-over needs a version strictly newer than the running one, read from
 * the entry or from the folder name. The file must also be a different file from the running one,
 * an absolute path, executable, and writable by no group or other user.
 */
#include "common/claude/handoff.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

TEST(Handoff, InstallPathIsThePluginsInstallationForThisProjectElseTheUsersOne) {
  struct Case {
    const char* manifest;
    std::optional<fs::path> expected;
  };
  // One entry per install scope, as Claude Code writes them.
  const std::string scoped =
      R"({"version":2,"plugins":{"vmr@brisel":[)"
      R"({"scope":"project","projectPath":"/work/other","installPath":"/cache/1.0.0"},)"
      R"({"scope":"user","installPath":"/cache/1.2.0"},)"
      R"({"scope":"local","projectPath":"/work/app","installPath":"/cache/1.1.0"}]}})";
  // With project /work/app: a local entry for this project beats the user entry. An entry for
  // another project is skipped. An entry without a scope is taken, and the first of several is
  // used. A non-object entry is skipped. A wrong shape or invalid JSON gives nullopt.
  const Case cases[] = {
      {scoped.c_str(), fs::path("/cache/1.1.0")},
      {R"({"plugins":{"vmr@brisel":[{"scope":"project","projectPath":"/work/other","installPath":"/p"},)"
       R"({"scope":"user","installPath":"/u"}]}})",
       fs::path("/u")},
      {R"({"plugins":{"vmr@brisel":[{"scope":"project","projectPath":"/work/other","installPath":"/p"}]}})",
       std::nullopt},
      {R"({"version":2,"plugins":{"vmr@brisel":[{"installPath":"/path/to/vmr","version":"1.8.5"}]}})",
       fs::path("/path/to/vmr")},
      {R"({"plugins":{"vmr@brisel":[{"installPath":"/a"},{"installPath":"/b"}]}})", fs::path("/a")},
      {R"({"plugins":{"vmr@brisel":[7,{"scope":"user","installPath":"/u"}]}})", fs::path("/u")},
      {R"({"plugins":{"vmr@brisel":[]}})", std::nullopt},
      {R"({"plugins":{"other@mp":[{"installPath":"/x"}]}})", std::nullopt},
      {R"({"plugins":"not an object"})", std::nullopt},
      {R"({"plugins":{"vmr@brisel":[{"version":"1.8.5"}]}})", std::nullopt},
      {R"({"plugins":{"vmr@brisel":[{"installPath":7}]}})", std::nullopt},
      {R"({"plugins":{"vmr@brisel":{"installPath":"/x"}}})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_path_from_manifest(c.manifest, fs::path("/work/app")), c.expected)
        << c.manifest;
  }
  // Without a project argument, only the user-scope entry qualifies.
  EXPECT_EQ(install_path_from_manifest(scoped), fs::path("/cache/1.2.0"));
}

// Identical path text counts as the same file even when nothing exists there. Otherwise the
// canonical forms are compared, so a "." segment still matches, and a missing file never matches
// an existing one.
TEST(Handoff, IsSameFileComparesPathsThenCanonicalForms) {
  test::ScratchHome scratch;
  fs::path file = scratch.root() / "tamsel";
  std::ofstream(file) << "x";
  EXPECT_TRUE(is_same_file("/no/such/file", "/no/such/file"));
  EXPECT_FALSE(is_same_file("/no/such/a", "/no/such/b"));
  EXPECT_TRUE(is_same_file(file, scratch.root() / "." / "tamsel"));
  EXPECT_FALSE(is_same_file(file, scratch.root() / "missing"));
}

TEST(Handoff, TargetIsTheRunningNameInTheInstallFolderUnlessItIsUs) {
  test::ScratchHome scratch;
  fs::path old_dir = scratch.root() / "1.11.20";
  fs::path new_dir = scratch.root() / "1.11.21";
  fs::create_directories(old_dir);
  fs::create_directories(new_dir);
  std::ofstream(old_dir / "tamsel") << "old";
  std::ofstream(new_dir / "tamsel") << "new";
  fs::permissions(old_dir / "tamsel", fs::perms::owner_all);
  fs::permissions(new_dir / "tamsel", fs::perms::owner_all);
  auto manifest = [](const fs::path& dir) {
    return R"({"plugins":{"vmr@brisel":[{"installPath":")" + dir.string() + R"("}]}})";
  };
  // The target keeps the running file's name, tamsel, inside the manifest's folder.
  EXPECT_EQ(handoff_target(manifest(new_dir), old_dir / "tamsel", std::nullopt, "1.11.20"),
            new_dir / "tamsel");
  // If the folder is the running file's own, there is no hand-over, even though the running
  // version is older. Spelling the path with "." does not change that.
  EXPECT_EQ(handoff_target(manifest(old_dir), old_dir / "tamsel", std::nullopt, "1.11.19"),
            std::nullopt);
  EXPECT_EQ(handoff_target(manifest(old_dir / "."), old_dir / "tamsel", std::nullopt, "1.11.19"),
            std::nullopt);
}

// Only a strictly newer installation is handed to. A plugin that runs from
// a local marketplace folder is recorded in the manifest by Claude Code's
// cached copy of the same version: no hand-over.
TEST(Handoff, TargetOnlyAVersionNewerThanTheRunningOne) {
  test::ScratchHome scratch;
  const fs::path marketplace = scratch.root() / "marketplace" / "plugin";
  const fs::path cache = scratch.root() / "cache" / "brisel" / "vmr";
  for (const char* dir : {"1.11.20", "1.11.21", "1.12.0", "2.0.0", "nightly"}) {
    fs::create_directories(cache / dir);
    std::ofstream(cache / dir / "tamsel") << "#!/bin/sh\n";
    fs::permissions(cache / dir / "tamsel", fs::perms::owner_all);
  }
  const struct {
    const char* folder;
    const char* version;  // the entry's "version"; null: none
    // Folder name expected under cache; nullopt means no hand-over is expected.
    std::optional<const char*> target;
  } cases[] = {
      {"1.11.21", "1.11.21", std::nullopt},  // the cached copy of what runs
      {"1.11.20", "1.11.20", std::nullopt},  // older
      {"1.12.0", "1.12.0", "1.12.0"},
      {"2.0.0", nullptr, "2.0.0"},           // told by the folder's name
      {"nightly", nullptr, std::nullopt},    // no version to tell
      {"nightly", "1.11.22", "nightly"},     // the entry's version wins
      {"2.0.0", "1.11.21", std::nullopt},
      {"2.0.0", "abc1234", std::nullopt},    // a commit, no version
  };
  for (const auto& c : cases) {
    // A version field is added only when the case gives one.
    std::string entry = R"({"scope":"user","installPath":")" + (cache / c.folder).string() + "\"";
    if (c.version) entry += std::string(R"(,"version":")") + c.version + "\"";
    const std::string manifest = R"({"version":2,"plugins":{"vmr@brisel":[)" + entry + "}]}}";
    const std::optional<fs::path> expected =
        c.target ? std::optional<fs::path>(cache / *c.target / "tamsel") : std::nullopt;
    EXPECT_EQ(handoff_target(manifest, marketplace / "tamsel", std::nullopt, "1.11.21"), expected)
        << manifest;
  }
  const std::string newer = R"({"plugins":{"vmr@brisel":[{"installPath":")" +
                            (cache / "2.0.0").string() + R"("}]}})";
  // A running version that cannot be parsed never hands over.
  EXPECT_EQ(handoff_target(newer, marketplace / "tamsel", std::nullopt, "not a version"),
            std::nullopt);
  // The built-in running version must itself parse, or every comparison above would fail.
  EXPECT_EQ(parse_version(kRunningVersion).has_value(), true);
}

// A manifest can name anything: only a file we could trust to run our
// perches is taken, so a missing or tampered one hands over to nothing.
TEST(Handoff, TargetOnlyAnAbsoluteExecutableNobodyElseCanWrite) {
  test::ScratchHome scratch;
  // The running path need not exist; the target only has to differ from it.
  const fs::path running = scratch.root() / "running" / "tamsel";
  auto install = [&](const std::string& name, std::optional<fs::perms> perms) {
    const fs::path dir = scratch.root() / name;
    fs::create_directories(dir);
    if (perms) {
      std::ofstream(dir / "tamsel") << "#!/bin/sh\n";
      fs::permissions(dir / "tamsel", *perms);
    }
    return dir;
  };
  auto manifest = [](const std::string& dir) {
    return R"({"plugins":{"vmr@brisel":[{"installPath":")" + dir + R"(","version":"999.0.0"}]}})";
  };
  const fs::path good = install("good", fs::perms::owner_all);
  // The two-argument form works here because the entry's version, 999.0.0, is newer than the
  // running one.
  EXPECT_EQ(handoff_target(manifest(good.string()), running), good / "tamsel");
  const struct {
    std::string dir;
    const char* why;
  } refused[] = {
      {install("missing", std::nullopt).string(), "no file"},
      {install("plain", fs::perms::owner_read | fs::perms::owner_write).string(), "not executable"},
      {install("group", fs::perms::owner_all | fs::perms::group_write).string(), "group-writable"},
      {install("others", fs::perms::owner_all | fs::perms::others_write).string(), "world-writable"},
      {fs::relative(good, fs::current_path()).string(), "relative installPath"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(handoff_target(manifest(r.dir), running), std::nullopt) << r.why;
  }
  EXPECT_TRUE(is_trusted_executable(good / "tamsel"));
  // A directory is refused.
  EXPECT_FALSE(is_trusted_executable(scratch.root()));  // a folder
}

TEST(Handoff, ManifestLiesInClaudeCodesPluginsFolder) {
  test::ScratchHome scratch;
  // The manifest is looked up in the scratch home's Claude folder.
  EXPECT_EQ(installed_plugins_manifest(),
            scratch.claude_dir() / "plugins" / "installed_plugins.json");
  EXPECT_EQ(handoff_available(), std::nullopt);  // no manifest: nothing to hand to
}

}  // namespace
}  // namespace tamsel
