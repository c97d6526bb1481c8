/*
 * Checks how scan_drop_files finds the commune and signoff files for one name in a folder's
 * .claude directory, how dedupe_drops keeps each appearance from being announced twice, and the
 * exact form of the file_drop event line. Scan results list the commune file before the signoff
 * file and give canonical paths. dedupe_drops keeps its memory in the set the caller passes in
 * from pass to pass.
 */
#include "common/messaging/drop_file.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class DropFiles : public test::HomeTest {
 protected:
  fs::path base() { return scratch.root() / "project"; }
  // Writes one file into base()/.claude, making the folder first when it is not there.
  void drop(const std::string& name, const std::string& content = "body") {
    fs::create_directories(base() / ".claude");
    std::ofstream(base() / ".claude" / name) << content;
  }
};

TEST_F(DropFiles, ScanFindsCommuneBeforeSignoff) {
  fs::create_directories(base());
  EXPECT_TRUE(scan_drop_files(base(), "pemrose").empty());

  // An empty signoff file still counts as found.
  drop("pemrose-signoff.md", "");
  std::vector<DropRecord> found = scan_drop_files(base(), "pemrose");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "signoff");

  drop("pemrose-commune.md");
  // A file for another name is passed over.
  drop("other-commune.md");
  found = scan_drop_files(base(), "pemrose");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, "commune");
  EXPECT_EQ(found[0].path, fs::canonical(base() / ".claude" / "pemrose-commune.md").string());
  EXPECT_TRUE(found[0].path.ends_with("/.claude/pemrose-commune.md"));
  EXPECT_EQ(found[1].kind, "signoff");
}

TEST_F(DropFiles, ScanGivesTheCanonicalPath) {
  drop("me-commune.md");
  fs::create_directories(base() / "sub");
  std::vector<DropRecord> found = scan_drop_files(base() / "sub" / "..", "me");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path.find("/../"), std::string::npos);
  // Scanning from sub/.. still yields a path with no "/../" in it and only forward slashes.
  EXPECT_EQ(found[0].path.find('\\'), std::string::npos);
}

TEST(DedupeDrops, EachAppearanceIsAnnouncedOnce) {
  std::set<std::string> emitted;
  DropRecord commune{"commune", "/p/.claude/a-commune.md"};
  DropRecord signoff{"signoff", "/p/.claude/a-signoff.md"};

  // The set remembers what was announced, so a second pass with the same files announces nothing.
  EXPECT_EQ(dedupe_drops(emitted, {commune, signoff}), (std::vector<DropRecord>{commune, signoff}));
  EXPECT_TRUE(dedupe_drops(emitted, {commune, signoff}).empty());
  // The commune file goes away and comes back: announced again, once.
  EXPECT_TRUE(dedupe_drops(emitted, {signoff}).empty());
  // The commune file is new again because the pass that lacked it dropped it from the set.
  EXPECT_EQ(dedupe_drops(emitted, {commune, signoff}), std::vector<DropRecord>{commune});
  EXPECT_TRUE(dedupe_drops(emitted, {commune, signoff}).empty());
  // A pass without files forgets everything.
  EXPECT_TRUE(dedupe_drops(emitted, {}).empty());
  EXPECT_TRUE(emitted.empty());
  // One path twice in a pass: announced once, with its first kind.
  DropRecord twin{"signoff", commune.path};
  EXPECT_EQ(dedupe_drops(emitted, {commune, twin}), std::vector<DropRecord>{commune});
}

TEST(FileDropEvent, ExactFormAndEscapes) {
  EXPECT_EQ(compose_file_drop_event("commune", "C:/x/.claude/pemrose-commune.md", "pemrose"),
            R"(<EVENT type="file_drop" kind="commune" path="C:/x/.claude/pemrose-commune.md" from="pemrose"></EVENT>)");
  // Quotes, ampersands and angle brackets in path and from become entities; the attribute order
  // stays type, kind, path, from.
  EXPECT_EQ(compose_file_drop_event("signoff", "/t/<a>&\"b\"/.claude/x-signoff.md", "weird&from<x>"),
            R"(<EVENT type="file_drop" kind="signoff" path="/t/&lt;a&gt;&amp;&quot;b&quot;/.claude/x-signoff.md" from="weird&amp;from&lt;x&gt;"></EVENT>)");
}

}  // namespace
}  // namespace tamsel
