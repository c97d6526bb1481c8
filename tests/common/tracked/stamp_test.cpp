/*
 * Checks Stamp, which holds machine and project plus an optional branch, head sha and head
 * subject, and how it renders as event attributes, commit trailers and YAML front matter.
 * stamp_in_dir fills a Stamp from git in a folder. head_branch_or_empty, commits_since_in and
 * commits_unpulled_in answer narrower git questions, giving an empty value outside a usable
 * repository. hostname supplies the machine name. StampRepoTest places its repository at work/proj
 * so the project name is "proj".
 */
#include "common/tracked/stamp.hpp"

#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

using test::commit_file;
using test::git;
using test::init_repo;

const Stamp kFull{"m", "p", "b", "abc", "s"};
const Stamp kBare{"m", "p", std::nullopt, std::nullopt, std::nullopt};

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Length is counted in Unicode scalars, not bytes: 73 letters become 72 plus an ellipsis. The
// "feat: " prefix, the sparkle and the space make 8 scalars, leaving room for 64 emoji. Only the
// first line is kept, the carriage return goes with the line end, and surrounding whitespace,
// including a non-ASCII space, is trimmed.
TEST(CapSubject72, CutsTheFirstLineAtUnicodeScalars) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes, one scalar
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 72), repeat("a", 72)},
      {repeat("a", 73), repeat("a", 72) + "\u2026"},
      {repeat(emoji, 80), repeat(emoji, 72) + "\u2026"},
      {"feat: \u2728 " + repeat(emoji, 80), "feat: \u2728 " + repeat(emoji, 64) + "\u2026"},
      {"first line\nsecond line", "first line"},
      {"first line\r\nsecond", "first line"},
      {"  padded \u3000", "padded"},
      {"", ""},
      {"\nsecond", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cap_subject_72(in), out) << in;
}

TEST(StampRenderings, EventAttributes) {
  // Every attribute starts with a space and follows a fixed order, and missing optional fields are
  // left out. In the third call, <, >, " and & in the value are escaped as XML entities.
  EXPECT_EQ(event_attrs(kFull),
            R"( machine="m" project="p" branch="b" head_sha="abc" head_subject="s")");
  EXPECT_EQ(event_attrs(kBare), R"( machine="m" project="p")");
  Stamp odd = kBare;
  odd.head_subject = R"(feat: <script> "x" & y)";
  EXPECT_EQ(
      event_attrs(odd),
      R"( machine="m" project="p" head_subject="feat: &lt;script&gt; &quot;x&quot; &amp; y")");
}

TEST(StampRenderings, CommitTrailers) {
  // The Project scope leaves out the Project trailer, since the commit already belongs to that
  // project.
  EXPECT_EQ(commit_trailers(kFull, TrailerScope::Agent),
            "Machine: m\nProject: p\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
  EXPECT_EQ(commit_trailers(kFull, TrailerScope::Project),
            "Machine: m\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
  EXPECT_EQ(commit_trailers(kBare, TrailerScope::Agent), "Machine: m\nProject: p");
  Stamp multi = kBare;
  // Trailing whitespace is trimmed from the machine name but leading whitespace stays, giving
  // "Machine:   box". Only the first line of a multi-line subject is kept.
  multi.machine = "  box \t";
  multi.head_subject = "first\nsecond\nthird";
  EXPECT_EQ(commit_trailers(multi, TrailerScope::Project), "Machine:   box\nHead-Subject: first");
}

TEST(StampRenderings, YamlHeader) {
  EXPECT_EQ(yaml_frontmatter(kFull),
            "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  EXPECT_EQ(yaml_frontmatter(kBare), "---\nmachine: m\nproject: p\n---\n");
  // A subject gets quoted when it contains ": ", starts with '#', contains a double quote or
  // starts with a space. Inside quotes, quotes and backslashes are escaped. A lone backslash, a
  // leading dash and an empty subject are written as they are.
  const std::pair<std::string, std::string> subjects[] = {
      {"feat: refactor", R"("feat: refactor")"},
      {"#comment", R"("#comment")"},
      {R"(a "quoted" thing)", R"("a \"quoted\" thing")"},
      {R"(back\slash: x)", R"("back\\slash: x")"},
      {" lead", R"(" lead")"},
      {R"(plain\path)", R"(plain\path)"},
      {"- dash", "- dash"},
      {"", ""},
  };
  for (const auto& [subject, written] : subjects) {
    Stamp s = kBare;
    s.head_subject = subject;
    EXPECT_EQ(yaml_frontmatter(s),
              "---\nmachine: m\nproject: p\nhead_subject: " + written + "\n---\n")
        << subject;
  }
}

class StampRepoTest : public test::HomeTest {
 protected:
  std::filesystem::path repo = scratch.root() / "work" / "proj";
};

TEST_F(StampRepoTest, RepositoryWithACommit) {
  init_repo(repo);
  std::string sha = commit_file(repo, "a.txt", "a", "first commit");
  std::filesystem::create_directories(repo / "sub" / "deeper");

  // The repository root and a nested subfolder give the same stamp.
  for (const auto& dir : {repo, repo / "sub" / "deeper"}) {
    Stamp s = stamp_in_dir(dir);
    EXPECT_EQ(s, (Stamp{"TESTBOX", "proj", "main", sha, "first commit"})) << dir;
  }
  EXPECT_EQ(head_branch_or_empty(repo), "main");
  EXPECT_EQ(commits_since_in(repo, sha), 0u);

  std::string second = commit_file(repo, "b.txt", "b", "second");
  commit_file(repo, "c.txt", "c", "third");
  EXPECT_EQ(commits_since_in(repo, sha), 2u);
  // A seven-character prefix of a sha works as well.
  EXPECT_EQ(commits_since_in(repo, second.substr(0, 7)), 1u);
  // An unknown sha and an option-like argument both give an empty result instead of a count. So
  // does a branch with no upstream.
  EXPECT_FALSE(commits_since_in(repo, std::string(40, '0')));  // not in this repository
  EXPECT_FALSE(commits_since_in(repo, "--all"));               // not a revision
  EXPECT_FALSE(commits_unpulled_in(repo));                     // no upstream
}

TEST_F(StampRepoTest, FreshRepositoryWithoutCommits) {
  init_repo(repo);
  // stamp_in_dir runs twice while stderr is captured, yet only one warning line is expected.
  testing::internal::CaptureStderr();
  Stamp s = stamp_in_dir(repo);
  stamp_in_dir(repo);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, (Stamp{"TESTBOX", "proj", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(err, "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n");
  // On a fresh repository the branch name is still reported even though it has no commit yet.
  EXPECT_EQ(head_branch_or_empty(repo), "main");
  EXPECT_FALSE(commits_unpulled_in(repo));
}

TEST_F(StampRepoTest, DetachedHeadBranchWithSlashesAndALongSubject) {
  init_repo(repo, "feature/team/x");
  std::string subject = repeat("s", 100);
  std::string sha = commit_file(repo, "a.txt", "a", subject);
  Stamp s = stamp_in_dir(repo);
  EXPECT_EQ(s.branch, "feature/team/x");
  EXPECT_EQ(head_branch_or_empty(repo), "feature/team/x");
  // The 100-character subject is capped at 72 scalars plus an ellipsis, and the trailers carry the
  // capped form.
  EXPECT_EQ(s.head_subject, repeat("s", 72) + "\u2026");
  EXPECT_EQ(commit_trailers(s, TrailerScope::Project),
            "Machine: TESTBOX\nBranch: feature/team/x\nHead-SHA: " + sha +
                "\nHead-Subject: " + repeat("s", 72) + "\u2026");

  // On a detached head the stamp's branch reads "HEAD", while head_branch_or_empty gives an empty
  // string.
  git(repo, {"checkout", "-q", "--detach"});
  s = stamp_in_dir(repo);
  EXPECT_EQ(s.branch, "HEAD");
  EXPECT_EQ(s.head_sha, sha);
  EXPECT_EQ(head_branch_or_empty(repo), "");
}

TEST_F(StampRepoTest, OutsideAnyRepository) {
  std::filesystem::create_directories(repo);
  Stamp s = stamp_in_dir(repo);
  EXPECT_EQ(s, (Stamp{"TESTBOX", "proj", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(head_branch_or_empty(repo), "");
  EXPECT_EQ(head_branch_or_empty(scratch.root() / "missing"), "");
  EXPECT_FALSE(commits_since_in(repo, std::string(40, '0')));
  EXPECT_FALSE(commits_unpulled_in(repo));
}

// A second clone pushes two commits. After a fetch, repo's branch is two commits behind its
// upstream.
TEST_F(StampRepoTest, UnpulledCommitsOfTheUpstream) {
  std::filesystem::path remote = scratch.root() / "remote.git";
  test::init_bare(remote);
  init_repo(repo);
  commit_file(repo, "a.txt", "a", "one");
  git(repo, {"remote", "add", "origin", remote.string()});
  git(repo, {"push", "-q", "-u", "origin", "main"});
  std::filesystem::path other = scratch.root() / "other";
  git(scratch.root(), {"clone", "-q", "-b", "main", remote.string(), other.string()});
  commit_file(other, "b.txt", "b", "two");
  commit_file(other, "c.txt", "c", "three");
  git(other, {"push", "-q", "origin", "main"});
  git(repo, {"fetch", "-q"});
  EXPECT_EQ(commits_unpulled_in(repo), 2u);
}

TEST_F(StampRepoTest, HostnameIsNeverEmpty) {
  // "TESTBOX" comes from the environment the fixture sets up. With COMPUTERNAME empty or unset,
  // hostname must still fall back to a non-empty name.
  EXPECT_EQ(hostname(), "TESTBOX");
  scratch.set_env("COMPUTERNAME", "");
  EXPECT_FALSE(hostname().empty());
  scratch.set_env("COMPUTERNAME", std::nullopt);
  EXPECT_FALSE(hostname().empty());
}

}  // namespace
}  // namespace tamsel
