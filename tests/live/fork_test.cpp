/*
 * Tests fork_files_only, which copies a source agent's live_context.md, and memformat.xml when
 * there is one, into a new id's worktree and commits them there. The Fork fixture seeds sources
 * through store, runs each fork with stderr captured into err_, and reads the new id's last commit
 * back through committed. The cases cover what a fork copies and commits, the order in which
 * refusals are checked and that a refused fork writes nothing, the check against a new id that
 * already keeps a context, and what happens when git or the tracked store cannot answer.
 */
#include "live/fork.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "common/perch/home.hpp"
#include "support/tracked_fixture.hpp"
#include "common/tracked/tracked_worktree.hpp"
#include "support/git_repo.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::read_file;
using test::write_file;

class Fork : public test::TrackedTest {
 protected:
  void store(const std::string& id, const std::string& slice,
             const std::optional<std::string>& memformat = std::nullopt) {
    // The worktree must exist before the files are written into it; a failed ASSERT here only
    // returns from this helper, so the calling test goes on.
    ASSERT_TRUE(ensure_agent_worktree(id));
    write_file(agent(id) / "live_context.md", slice);
    // With no template, only the slice is written, which is the case the second test checks.
    if (memformat) write_file(agent(id) / "memformat.xml", *memformat);
  }
  Result<void> fork(std::string_view src, std::string_view new_id) {
    // Capture starts before the call and ends before the return, so every warning the fork prints
    // lands in err_ whether or not it succeeds.
    testing::internal::CaptureStderr();
    auto done = fork_files_only(src, new_id);
    err_ = testing::internal::GetCapturedStderr();
    return done;
  }
  std::string committed(const std::string& id) const {
    // git show with --name-only and format %s prints the subject, a blank line, then one committed
    // path per line, which is the shape the expected strings spell out.
    return git(agent(id), {"show", "--name-only", "--format=%s", "HEAD"});
  }
  // Overwritten by every fork call, so it holds only the latest call's stderr.
  std::string err_;
};

TEST_F(Fork, CopiesTheSliceAndTheTemplateAndCommitsThem) {
  store("src1", "ctx body\n", "<memformat>x</memformat>");
  ASSERT_TRUE(fork("src1", "new1")) << err_;
  EXPECT_EQ(read_file(agent("new1") / "live_context.md"), "ctx body\n");
  EXPECT_EQ(read_file(agent("new1") / "memformat.xml"), "<memformat>x</memformat>");
  // The subject names the new id and "memformat" because a template was copied (without one it
  // reads "live_context"), and info.json is committed alongside the two copied files.
  EXPECT_EQ(committed("new1"),
            "context-save: new1 memformat \u2014 fork\n\ninfo.json\nlive_context.md\nmemformat.xml");
  EXPECT_EQ(err_, "");
  // The source slice is left as it was.
  EXPECT_EQ(read_file(agent("src1") / "live_context.md"), "ctx body\n");
}

TEST_F(Fork, WithoutATemplateNoneIsMade) {
  // A CRLF ending and a control byte show the slice is copied byte for byte, not as normalised
  // text.
  store("src2", "only the slice\r\n\x01 bytes kept");
  ASSERT_TRUE(fork("src2", "new2")) << err_;
  EXPECT_EQ(read_file(agent("new2") / "live_context.md"), "only the slice\r\n\x01 bytes kept");
  EXPECT_FALSE(fs::exists(agent("new2") / "memformat.xml"));
  EXPECT_EQ(committed("new2"), "context-save: new2 live_context \u2014 fork\n\ninfo.json\nlive_context.md");
}

TEST_F(Fork, RefusalsComeInTheirOrderAndTouchNothing) {
  store("src6", "ctx\n");
  // "taken" gets a perch (an info.json) but no saved context.
  write_file(tamselery_dir() / "taken" / "info.json", "{}");
  const struct {
    const char* src;
    const char* new_id;
    const char* error;
  } cases[] = {
      {"../etc/passwd", "new3",
       "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match "
       "[A-Za-z0-9_-]{1,64})"},
      {"src6", "../escape",
       "INVALID_NEW_ID:../escape (invalid agent_id '../escape': must match [A-Za-z0-9_-]{1,64})"},
      {"bad id", "bad/id", "INVALID_SRC:bad id (invalid agent_id 'bad id': must match "
                           "[A-Za-z0-9_-]{1,64})"},
      {"a.b", "a.b", "INVALID_SRC:a.b (invalid agent_id 'a.b': must match [A-Za-z0-9_-]{1,64})"},
      {"src6", "src6", "INVALID_FORK:src6 src and new_id must differ"},
      {"taken", "taken", "INVALID_FORK:taken src and new_id must differ"},
      {"ghost", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
      {"ghost", "new3",
       "NO_CONTEXT:ghost (no agents/ghost/live_context.md \u2014 nothing to fork)"},
      {"SRC6", "src6", "COLLISION:src6 already has a saved live context (use a different new_id)"},
      {"SRC6", "new3", "NO_CONTEXT:SRC6 (no agents/SRC6/live_context.md \u2014 nothing to fork)"},
  };
  // The cases trace the order of the checks: src is validated before new_id ("bad id" is reported,
  // not "bad/id"), equal ids come next even when the id has a perch, then a perch or saved context
  // on new_id, and only then a missing source context ("ghost" onto "taken" is a COLLISION, not
  // NO_CONTEXT). Ids are case-sensitive, so "SRC6" is its own id with no context.
  for (const auto& c : cases) {
    auto done = fork(c.src, c.new_id);
    // ASSERT stops the loop at the first fork that wrongly succeeds, so its error() is never read.
    ASSERT_FALSE(done) << c.src << " " << c.new_id;
    EXPECT_EQ(done.error().message, c.error);
  }
  // None of the refusals created the new id, the escaped path or a perch.
  EXPECT_FALSE(fs::exists(agent("new3")));
  EXPECT_FALSE(fs::exists(psyche_dir() / "escape"));
  EXPECT_FALSE(fs::exists(tamselery_dir() / "new3"));
  EXPECT_EQ(read_file(agent("src6") / "live_context.md"), "ctx\n");
}

// A new id that has no perch but a saved live context of its own keeps it:
// in its worktree, or on its branch while the worktree folder is gone.
TEST_F(Fork, AnIdWithASavedContextIsNotForkedOnto) {
  store("src7", "ctx\n");
  // "kept" holds its own context in its worktree.
  store("kept", "its own\n");
  store("away", "its own, committed\n");
  git(agent("away"), {"add", "live_context.md"});
  git(agent("away"), {"commit", "-q", "-m", "saved"});
  // "away" keeps its committed context only on its branch once its worktree folder is removed.
  fs::remove_all(agent("away"));
  for (const char* id : {"kept", "away"}) {
    auto done = fork("src7", id);
    ASSERT_FALSE(done) << id;
    EXPECT_EQ(done.error().message,
              std::string("COLLISION:") + id +
                  " already has a saved live context (use a different new_id)");
    // A refused fork makes no perch for the new id.
    EXPECT_FALSE(fs::exists(tamselery_dir() / id)) << id;
  }
  EXPECT_EQ(read_file(agent("kept") / "live_context.md"), "its own\n");
  EXPECT_FALSE(fs::exists(agent("away"))) << "nothing is written for a refused fork";
}

// Without a tracked store there is no kept branch to ask, so the copy needs
// no git.
TEST_F(Fork, WithoutGitOrAStoreTheFilesAreStillCopied) {
  // Written without ensure_agent_worktree, so src4 has no tracked store.
  write_file(agent("src4") / "live_context.md", "ctx\n");
  write_file(agent("src4") / "memformat.xml", "<m/>");
  const fs::path empty = scratch.root() / "no-git";
  fs::create_directories(empty);
  // PATH names an empty folder, so no git program can be found.
  scratch.set_env("PATH", empty.string());
  ASSERT_TRUE(fork("src4", "new4")) << err_;
  EXPECT_EQ(read_file(agent("new4") / "live_context.md"), "ctx\n");
  EXPECT_EQ(read_file(agent("new4") / "memformat.xml"), "<m/>");
  // The failed commit is only reported on stderr; the fork itself succeeds with the files on disk.
  EXPECT_NE(err_.find("[fork] tracked commit failed for new4 (payload still on disk): "),
            std::string::npos)
      << err_;
}

// A store that cannot say whether the new id keeps a context on its branch
// is no "it keeps none": the fork refuses and writes nothing.
TEST_F(Fork, AStoreThatCannotTellRefuses) {
  store("src9", "ctx\n");
  store("kept9", "its own\n");
  git(agent("kept9"), {"add", "live_context.md"});
  git(agent("kept9"), {"commit", "-q", "-m", "saved"});
  // kept9's context now lives only on its branch, so only the store can say it exists.
  fs::remove_all(agent("kept9"));
  // Kept so the second case can be mended afterwards.
  const std::string head = read_file(seed() / "HEAD");
  const fs::path empty = scratch.root() / "no-git";
  fs::create_directories(empty);
  // The real PATH, restored after the no-git case.
  const std::string path = std::getenv("PATH");
  const struct {
    const char* what;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"a damaged seed", [&] { write_file(seed() / "HEAD", "no ref at all\n"); },
       [&] { write_file(seed() / "HEAD", head); }},
      {"no git", [&] { scratch.set_env("PATH", empty.string()); },
       [&] { scratch.set_env("PATH", path); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto done = fork("src9", "kept9");
    // Mended before the asserts, so a failing ASSERT cannot leave the store broken for the next
    // case or the final check.
    c.mend();
    ASSERT_FALSE(done) << c.what;
    // Only the prefix is fixed; the parenthesised reason depends on how the store failed.
    EXPECT_TRUE(done.error().message.starts_with(
        "COLLISION:kept9 may already have a saved live context: the tracked store cannot tell ("))
        << done.error().message;
    EXPECT_EQ(done.error().message.find('\n'), std::string::npos) << "one line";
    EXPECT_FALSE(fs::exists(agent("kept9"))) << c.what << ": nothing is written";
    EXPECT_FALSE(fs::exists(tamselery_dir() / "kept9")) << c.what;
  }
  // With the store mended, the same fork is refused with the ordinary collision, which shows the
  // earlier refusals came from the spoiled store.
  auto done = fork("src9", "kept9");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "COLLISION:kept9 already has a saved live context (use a different new_id)");
}

}  // namespace
}  // namespace tamsel
