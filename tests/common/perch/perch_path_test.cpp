/*
 * Tests how a perch's folder is found. resolve_perch_root and its info, inbox and ready companions
 * map an AgentId and a ParentHint to a folder under tamselery. Psyche and worker ids are nested
 * under their parent's nested folder. Resolving creates only tamselery itself. A symbolic link
 * planted at a perch, at its parent or at the parent's nested folder makes resolution fail with
 * PERCH_REFUSED naming that link. Text that cannot be a single path component is refused earlier,
 * by AgentId::parse_name.
 */
#include "common/perch/perch_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/agent_id.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::HomeTest;

// Collects every entry below dir, at any depth, in iteration order.
std::vector<fs::path> everything_under(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(e.path());
  return found;
}

struct ResolveCase {
  std::string id;
  std::optional<std::string> parent;  // an explicit parent, else inferred
  std::string expected;               // below <home>/tamselery
};

TEST_F(HomeTest, ResolvesEveryKindAndCreatesOnlyThePerchRoot) {
  // The rows pin these rules. An explicit parent overrides the inferred one, so "tarvik-psyche"
  // under pemrose lands in pemrose. Kinds that do not nest ignore a given parent. A worker of a
  // psyche nests under the psyche's flat folder.
  const ResolveCase cases[] = {
      {"tarvik", std::nullopt, "tarvik"},
      {"tarvik-spine", std::nullopt, "tarvik-spine"},
      {"tarvik-touch", std::nullopt, "tarvik-touch"},
      {"tarvik-psyche", std::nullopt, "tarvik/nested/tarvik-psyche"},
      {"tarvik-w42", std::nullopt, "tarvik/nested/tarvik-w42"},
      {"tarvik-psyche", "tarvik", "tarvik/nested/tarvik-psyche"},
      {"tarvik-w42", "tarvik", "tarvik/nested/tarvik-w42"},
      {"tarvik-psyche", "pemrose", "pemrose/nested/tarvik-psyche"},
      {"tarvik", "pemrose", "tarvik"},
      {"tarvik-spine", "pemrose", "tarvik-spine"},
      {"tarvik-psyche-w1", std::nullopt, "tarvik-psyche/nested/tarvik-psyche-w1"},
  };
  const fs::path perches = scratch.vmr_home() / "tamselery";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const AgentId id = test::id(c.id);
    const std::optional<AgentId> parent = c.parent ? std::optional(test::id(*c.parent)) : std::nullopt;
    const ParentHint hint = parent ? ParentHint::Explicit(*parent) : ParentHint::Infer();
    const auto root = resolve_perch_root(id, hint);
    ASSERT_TRUE(root.has_value()) << root.error().message;
    EXPECT_EQ(*root, perches / c.expected);
    EXPECT_EQ(resolve_info_file(id, hint).value(), perches / c.expected / "info.json");
    EXPECT_EQ(resolve_inbox_dir(id, hint).value(), perches / c.expected / "inbox");
    EXPECT_EQ(resolve_ready_file(id, hint).value(), perches / c.expected / "ready");
  }
  // After all the resolving, tamselery is the only entry under the home, and it is empty.
  EXPECT_EQ(everything_under(scratch.vmr_home()), std::vector<fs::path>{perches});
  EXPECT_TRUE(fs::is_empty(perches));
}

TEST_F(HomeTest, IdHelpersNameTheFlatPerch) {
  const fs::path perches = scratch.vmr_home() / "tamselery";
  // The id helpers give the flat folder even for a psyche id. nested_perch_dir takes its parent
  // explicitly. None of them creates anything.
  EXPECT_EQ(perch_dir(test::id("tarvik-psyche")).value(), perches / "tarvik-psyche");
  EXPECT_EQ(info_file(test::id("delegtest")).value(), perches / "delegtest" / "info.json");
  EXPECT_EQ(ready_file(test::id("delegtest")).value(), perches / "delegtest" / "ready");
  EXPECT_EQ(inbox_dir(test::id("delegtest")).value(), perches / "delegtest" / "inbox");
  EXPECT_EQ(nested_perch_dir(test::id("foo"), test::id("foo-psyche")).value(),
            perches / "foo" / "nested" / "foo-psyche");
  EXPECT_FALSE(fs::exists(perches / "foo"));

  // The _at variants only append a name to whatever path they are given.
  const fs::path perch = "/x/tamselery/foo/nested/foo-w1";
  EXPECT_EQ(info_file_at(perch), perch / "info.json");
  EXPECT_EQ(ready_file_at(perch), perch / "ready");
  EXPECT_EQ(inbox_dir_at(perch), perch / "inbox");
}

// A link planted in place of a perch's folder, of its parent's or of the
// parent's `nested`, is never a perch: nothing is reached through it.
TEST_F(HomeTest, APerchReachedThroughALinkPlantedInTheStoreIsRefused) {
  const fs::path perches = scratch.vmr_home() / "tamselery";
  const fs::path outside = scratch.root() / "outside";
  fs::create_directories(outside / "nested");
  fs::create_directories(perches / "pemrose" / "nested");
  fs::create_directories(perches / "okp");
  // These three links sit at three places: a flat perch, a parent's nested folder, and a nested
  // perch itself.
  fs::create_directory_symlink(outside, perches / "tarvik");
  fs::create_directory_symlink(outside / "nested", perches / "okp" / "nested");
  fs::create_directory_symlink(outside, perches / "pemrose" / "nested" / "pemrose-psyche");
  // tarvik-psyche is refused because its parent tarvik is a link, and the error names that parent
  // link rather than the perch.
  const struct {
    std::string id;
    std::string link;  // below <home>/tamselery
  } cases[] = {
      {"tarvik", "tarvik"},
      {"tarvik-psyche", "tarvik"},
      {"okp-w1", "okp/nested"},
      {"pemrose-psyche", "pemrose/nested/pemrose-psyche"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto root = resolve_perch_root(test::id(c.id));
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().message, "PERCH_REFUSED: " + (perches / c.link).native() +
                                        " is a symbolic link, which is not followed");
    EXPECT_FALSE(resolve_info_file(test::id(c.id)).has_value());
  }
  EXPECT_FALSE(perch_dir(test::id("tarvik")).has_value());
  EXPECT_EQ(perch_dir(test::id("pemrose")).value(), perches / "pemrose");
  // pemrose-w2 does not exist yet, but it resolves because every folder above it is real.
  EXPECT_EQ(resolve_perch_root(test::id("pemrose-w2")).value(),
            perches / "pemrose" / "nested" / "pemrose-w2");

  // An inbox that is a link is refused where it is looked into or made, and
  // the folders of a perch are made through none of the links above.
  fs::create_directories(perches / "bram");
  fs::create_directory_symlink(outside, perches / "bram" / "inbox");
  const std::string inbox_refused = "PERCH_REFUSED: " + (perches / "bram" / "inbox").native() +
                                    " is a symbolic link, which is not followed";
  EXPECT_EQ(inbox_folder_at(perches / "bram").error().message, inbox_refused);
  EXPECT_EQ(make_perch_folders(perches / "bram").error().message, inbox_refused);
  // make_perch_folders refuses a perch whose parent or nested folder is a link. The checks after
  // this loop show nothing was made in the outside folder.
  for (const auto& [perch, link] :
       {std::pair{perches / "tarvik", perches / "tarvik"},
        {perches / "okp" / "nested" / "okp-w1", perches / "okp" / "nested"}}) {
    EXPECT_EQ(make_perch_folders(perch).error().message,
              "PERCH_REFUSED: " + link.native() + " is a symbolic link, which is not followed");
  }
  EXPECT_TRUE(fs::is_empty(outside / "nested"));
  EXPECT_EQ(fs::directory_iterator(outside)->path(), outside / "nested") << "nothing else made";

  const fs::path fresh = perches / "pemrose" / "nested" / "pemrose-w2";
  // A missing inbox counts as no link. make_perch_folders then creates it as a real folder, and
  // symlink_status ensures a link would not pass that check.
  EXPECT_EQ(inbox_folder_at(fresh).value(), fresh / "inbox") << "what is not there is no link";
  EXPECT_EQ(make_perch_folders(fresh).value(), fresh / "inbox");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(fresh / "inbox")));
}

TEST_F(HomeTest, ATextThatCannotBeOnePathComponentNeverBecomesAPath) {
  const std::string refused[] = {
      "", ".", "..", "a/b", "/etc", "a\\b", std::string("a\0b", 3), "../x-psyche", "x/y-w1"};
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    // The paths take a parsed id only; the text is refused where it is parsed.
    const auto parsed = AgentId::parse_name(id);
    ASSERT_FALSE(parsed.has_value());
    // There is no space after the colon in this message.
    EXPECT_EQ(parsed.error().message, "INVALID_ID:" + id);
  }
  EXPECT_FALSE(fs::exists(scratch.vmr_home())) << "a refused id touches nothing";
}

TEST(PerchPath, PathPredicatesLookAtTheLastTwoComponentsOnly) {
  struct Case {
    const char* path;
    bool psyche;
    bool worker;
  };
  // The rows pin these rules. A trailing slash and a "." are normalized away, but a trailing ".."
  // is not. The parent component must be exactly "nested", in that case. Two relative components
  // are enough, while one is not. A name with bytes that are not valid UTF-8 is not matched.
  const Case cases[] = {
      {"/x/tamselery/foo/nested/foo-psyche", true, false},
      {"/x/tamselery/foo/nested/foo-psyche/", true, false},
      {"/x/tamselery/foo/nested/./foo-w42", false, true},
      {"/x/tamselery/foo/nested/foo-w275", false, true},
      {"nested/foo-w1", false, true},
      {"/x/tamselery/foo-psyche", false, false},
      {"/x/tamselery/foo-w275", false, false},
      {"/x/tamselery/foo/psyches/foo-psyche", false, false},
      {"/x/tamselery/foo/workers/foo-w1", false, false},
      {"/x/tamselery/foo/Nested/foo-psyche", false, false},
      {"/x/nested/foo-psyche/..", false, false},
      {"foo-psyche", false, false},
      {"/", false, false},
      {"/x/nested/foo-w1x", false, false},
      {"/x/nested/\xFF-psyche", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_psyche_perch_path(c.path), c.psyche);
    EXPECT_EQ(is_worker_perch_path(c.path), c.worker);
  }
}

}  // namespace
}  // namespace tamsel
