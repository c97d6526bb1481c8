/*
 * Tests drain_stale_signoff_file, which turns a signoff file left in the working folder's hidden
 * folder into a "latent signoff" event spooled for the Self's psyche. The event gives the sender,
 * the time it was written and the file's path, and carries the file's text escaped; the file
 * itself stays on disk. A missing file or a symlink sends nothing and returns false.
 */
#include "live/latent_signoff.hpp"

#include <gtest/gtest.h>

#include "common/messaging/spool.hpp"
#include "live/wrapper/control.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class LatentSignoff : public test::HomeTest {
 protected:
  std::vector<SpoolRow> psyche_rows() const {
    // An unreadable spool counts as empty.
    return peek_all(test::id("pemrose-psyche")).value_or(std::vector<SpoolRow>{});
  }
  fs::path cwd_ = scratch.root() / "app";
};

TEST_F(LatentSignoff, AnOldSignoffReachesThePsycheAsContextAndStays) {
  const fs::path drop = cwd_ / ".claude" / "pemrose-signoff.md";
  test::write_file(drop, "saved <all>\nof it \"here\"");

  EXPECT_TRUE(drain_stale_signoff_file(cwd_, test::id("pemrose")));

  const auto rows = psyche_rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string& body = rows[0].body;
  EXPECT_TRUE(body.starts_with("<EVENT type=\"latent signoff\" from=\"pemrose\" written_at=\"")) << body;
  EXPECT_NE(body.find("\" cleared_from=\"" + drop.string() + "\">"), std::string::npos) << body;
  // The text is escaped: angle brackets and quotes become entities and each newline becomes <br>.
  EXPECT_TRUE(body.ends_with(">saved &lt;all&gt;<br>of it &quot;here&quot;</EVENT>")) << body;
  EXPECT_FALSE(wrapper::is_init_signoff_envelope(body));
  // Despite cleared_from, the file is still there with its text unchanged.
  EXPECT_EQ(test::read_file(drop), "saved <all>\nof it \"here\"");
}

TEST_F(LatentSignoff, NoFileOrALinkSendsNothing) {
  EXPECT_FALSE(drain_stale_signoff_file(cwd_, test::id("pemrose")));
  test::write_file(scratch.root() / "elsewhere.md", "not a drop");
  fs::create_directories(cwd_ / ".claude");
  // A link at the drop path is refused even though its target exists.
  fs::create_symlink(scratch.root() / "elsewhere.md", cwd_ / ".claude" / "pemrose-signoff.md");
  EXPECT_FALSE(drain_stale_signoff_file(cwd_, test::id("pemrose")));
  EXPECT_TRUE(psyche_rows().empty());
}

}  // namespace
}  // namespace tamsel
