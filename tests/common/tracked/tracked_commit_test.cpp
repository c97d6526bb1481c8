#include "common/tracked/tracked_commit.hpp"

#include "common/tracked/tracked_worktree.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel::test {
namespace {

using TrackedCommit = TrackedTest;

TEST_F(TrackedCommit, AgentCommitCarriesSubjectAndAllTrailers) {
  ASSERT_TRUE(ensure_agent_worktree("pemrose"));
  write_file(agent("pemrose") / "live_context.md", "hello\n");
  write_file(agent("pemrose") / "memformat.xml", "<m/>\n");
  const std::string subject = compose_commit_subject("commune", "pemrose", "echo", "hello world");
  ASSERT_TRUE(commit_agent_payload("pemrose", {"live_context.md", "memformat.xml"}, subject));
  EXPECT_EQ(git(agent("pemrose"), {"log", "-1", "--format=%B"}),
            "commune: pemrose echo \u2014 hello world\n\n" + agent_trailers());
  EXPECT_EQ(git(agent("pemrose"), {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "vmr-bootstrap <vmr-bootstrap@tracked.invalid>|vmr-bootstrap "
            "<vmr-bootstrap@tracked.invalid>");
  EXPECT_EQ(git(agent("pemrose"), {"show", "--name-only", "--format=", "HEAD"}),
            "live_context.md\nmemformat.xml");
}

TEST_F(TrackedCommit, ProjectCommitsLeaveOutTheProjectTrailerAndShareTheBranch) {
  for (const char* self : {"ann", "bob"}) {
    ASSERT_TRUE(ensure_project_worktree("app"));
    write_file(project("app") / (std::string(self) + ".md"), self);
    auto done = commit_project_payload("app", {std::string(self) + ".md"},
                                       compose_commit_subject("commune", self, "project", ""));
    ASSERT_TRUE(done) << done.error().debug();
  }
  EXPECT_EQ(git(seed(), {"log", "--format=%s", "p-app"}),
            "commune: bob project\ncommune: ann project\ninit: tracked seed");
  EXPECT_EQ(
      git(project("app"), {"log", "-1", "--format=%b"}),
      "Machine: TESTBOX\nBranch: main\nHead-SHA: " + work_head() + "\nHead-Subject: work head");
}

TEST_F(TrackedCommit, FailuresCommitNothing) {
  ASSERT_TRUE(ensure_agent_worktree("a"));
  auto nothing = commit_agent_payload_with_timeout("a", {}, "s", std::chrono::seconds(2));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, TrackedError::Kind::GitFailed);
  auto missing = commit_agent_payload("a", {"nope.md"}, "s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_NE(missing.error().text.find("nope.md"), std::string::npos) << missing.error().text;
  EXPECT_EQ(git(agent("a"), {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(commit_agent_payload("../etc", {"f"}, "s").error(), TrackedError::invalid_id("../etc"));
}

TEST(CommitSubject, CapsTheBodyToItsFirstLineAndFiftyCharacters) {
  const std::string letters60(60, 'a');
  std::string emoji51;
  for (int i = 0; i < 51; ++i) emoji51 += "\xF0\x9F\x98\x80";
  struct Case {
    std::string body;
    std::string short_body;
  };
  for (const Case& c :
       {Case{"short body", "short body"}, Case{letters60, std::string(50, 'a') + "\u2026"},
        Case{emoji51, emoji51.substr(0, 200) + "\u2026"}, Case{"first\r\nsecond", "first"},
        Case{"  padded \t", "padded"}, Case{"", ""}, Case{"   ", ""}, Case{"\n\n", ""},
        Case{"   \n  ", ""}}) {
    EXPECT_EQ(cap_short_50(c.body), c.short_body) << c.body;
  }
  for (const char* verb :
       {"commune", "signoff", "context-save", "amend-signoff", "sessions", "migrate"}) {
    EXPECT_EQ(compose_commit_subject(verb, "pemrose", "echo", "ok"),
              std::string(verb) + ": pemrose echo \u2014 ok");
  }
  EXPECT_EQ(compose_commit_subject("commune", "pemrose", "echo", "   \n  "),
            "commune: pemrose echo");
  EXPECT_EQ(compose_commit_subject("signoff", "p", "init_signoff", "first\nsecond"),
            "signoff: p init_signoff \u2014 first");
}

}  // namespace
}  // namespace tamsel::test
