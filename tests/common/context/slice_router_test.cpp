/*
 * Tests the slice router. It splits a payload into a live slice, written to the agent's
 * live_context.md, and a project slice, written to project/<repo>/<agent>.md. Each slice is
 * written under a precedence marker and committed in its own tracked worktree, and the
 * RouteOutcome holds one SliceWriteState per slice. The Router fixture makes a scratch repository
 * "app" and records it as the agent's cwd in info.json, which is where the project name comes
 * from. The Guard fixture drives guarded_slice_write_at directly. There, an "llm" write over a
 * "direct" marker is suppressed inside a window, and each decision is logged to stderr as a
 * "[ROUTE-GUARD]" line.
 */
#include "common/context/slice_router.hpp"

#include <gtest/gtest.h>

#include "common/context/precedence_marker.hpp"
#include "base/time.hpp"
#include "common/perch/types.hpp"
#include "support/git_repo.hpp"
#include "support/tracked_fixture.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::git;
using test::read_file;
using test::write_file;

// Ready-made states, so expected outcomes can be compared with ==.
const auto kWritten = SliceWriteState::written();
const auto kNoSlice = SliceWriteState::skipped_no_slice();
const auto kNoProject = SliceWriteState::skipped_no_project_name();

// Routing in a scratch home, standing in a working repository; the Self
// "agent" works in the repository "app" unless a test says otherwise.
class Router : public test::TrackedTest {
 protected:
  void SetUp() override {
    TrackedTest::SetUp();
    app_ = scratch.root() / "app";
    test::init_repo(app_);
    record_cwd("agent", app_.string());
  }

  void record_cwd(const std::string& id, const std::optional<std::string>& cwd) {
    // A nullopt cwd writes a record that has no working folder, as the "no cwd" case needs.
    const auto info = InfoJson::create(id, "live", 1, "sess", PerchState::Live, std::nullopt, cwd);
    write_file(tamselery_dir() / id / "info.json", info.serialize());
  }

  RouteOutcome route(std::string_view payload, std::string_view source = "direct") {
    // The verb "commune-inbound" and the short text "short" end up in each commit subject, as
    // "commune-inbound: agent live_context — short".
    return route_two_slice_with_precedence("agent", payload, "commune-inbound", "short", source);
  }

  fs::path live() const { return agent("agent") / "live_context.md"; }
  fs::path project_file() const { return project("app") / "agent.md"; }

  fs::path app_;
};

std::string subjects(const fs::path& worktree) {
  return git(worktree, {"log", "--format=%s"});
}

TEST_F(Router, BothSlicesAreWrittenUnderADirectMarkerAndCommittedOnTheirBranches) {
  testing::internal::CaptureStderr();
  const auto outcome =
      route("<project-context>PROJECT BODY</project-context>\n<live-context>LIVE_BODY_XYZ"
            "</live-context>");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, (RouteOutcome{kWritten, kWritten}));

  const std::string live_text = read_file(live());
  EXPECT_TRUE(live_text.starts_with("<!-- vmr:source=direct vmr:routed_at=")) << live_text;
  // The marker line is followed by the slice body alone: the tags are stripped, and no line feed
  // is added.
  EXPECT_TRUE(live_text.ends_with(" -->\nLIVE_BODY_XYZ")) << live_text;
  EXPECT_EQ(parse_precedence_marker(read_file(project_file()))->source, "direct");
  EXPECT_TRUE(read_file(project_file()).ends_with("-->\nPROJECT BODY"));
  // The project folder is a git repository of its own, and it is left clean after the commit.
  EXPECT_TRUE(fs::exists(project("app") / ".git"));

  EXPECT_NE(subjects(agent("agent")).find("commune-inbound: agent live_context \u2014 short"),
            std::string::npos);
  const std::string project_log = subjects(project("app"));
  EXPECT_TRUE(project_log.starts_with("commune-inbound: agent project_context \u2014 short\n"))
      << project_log;
  EXPECT_EQ(git(project("app"), {"status", "--porcelain"}), "");
  // A direct write never consults the existing marker, and the log line says so.
  EXPECT_NE(err.find("[ROUTE-GUARD] decision=PROCEED for agent slice=live (source=direct; always "
                     "writes)\n"),
            std::string::npos);
  EXPECT_NE(err.find("slice=project (source=direct"), std::string::npos);
}

TEST_F(Router, EachSliceIsRoutedOnlyWhenThePayloadHoldsIt) {
  struct Case {
    std::string payload;
    RouteOutcome outcome;
    std::optional<std::string> live_body;  // nothing: the file keeps its old bytes
    bool project_file;
  };
  // A payload without tags is routed whole, trimmed, as the live slice, and so is one whose live
  // tag never closes, kept verbatim. Escaped angle brackets are not tags. An empty live slice
  // still writes a marker with an empty body. A project-only payload leaves the live file's old
  // bytes in place.
  const Case cases[] = {
      {"<live-context>only live</live-context>", {kWritten, kNoSlice}, "only live", false},
      {"<project-context>PROJECT ONLY BODY</project-context>", {kNoSlice, kWritten}, {}, true},
      {"  plain prose without any tags  ", {kWritten, kNoSlice}, "plain prose without any tags",
       false},
      {"<live-context>never closed <project-context>p", {kWritten, kNoSlice},
       "<live-context>never closed <project-context>p", false},
      {"&lt;live-context&gt;x&lt;/live-context&gt;", {kWritten, kNoSlice},
       "&lt;live-context&gt;x&lt;/live-context&gt;", false},
      {"<live-context></live-context>", {kWritten, kNoSlice}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The project folder is removed in each round, so whether project_file exists reflects only
    // the current case.
    fs::remove_all(project("app"));
    write_file(live(), "OLD LIVE\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(route(c.payload), c.outcome);
    testing::internal::GetCapturedStderr();
    const std::string text = read_file(live());
    if (c.live_body) {
      EXPECT_TRUE(text.starts_with(kMarkerPrefix)) << text;
      // The body is everything after the marker's line.
      EXPECT_EQ(text.substr(text.find('\n') + 1), *c.live_body);
    } else {
      EXPECT_EQ(text, "OLD LIVE\n");
    }
    EXPECT_EQ(fs::exists(project_file()), c.project_file);
  }
}

TEST_F(Router, AProjectSliceNeedsTheSelfsRecordedRepository) {
  const std::string both = "<live-context>L</live-context><project-context>P</project-context>";
  const fs::path plain = scratch.root() / "plain";
  fs::create_directories(plain);
  // The store's root as a repository of its own: its name is still refused.
  test::init_repo(tracked());
  struct Case {
    std::string name;
    std::optional<std::optional<std::string>> cwd;  // outer nothing: no record at all
  };
  // None of these cases yields a project name: no info.json at all, a record without cwd, a cwd
  // outside any repository, or a cwd at or below the tracked store.
  const Case cases[] = {
      {"no record", std::nullopt},
      {"no cwd", std::optional<std::string>{}},
      {"cwd outside any repository", plain.string()},
      {"cwd is the tracked store", tracked().string()},
      {"cwd below the tracked store", (tracked() / "agents").string()},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the agent's folder drops its info.json, so the "no record" case really has none.
    fs::remove_all(tamselery_dir() / "agent");
    if (c.cwd) record_cwd("agent", *c.cwd);
    EXPECT_EQ(route(both), (RouteOutcome{kWritten, kNoProject}));
  }
  // The store's own folder name never becomes a project.
  EXPECT_FALSE(fs::exists(project("tracked")));

  // A repository named "tracked" away from the store is an ordinary project.
  const fs::path elsewhere = scratch.root() / "other" / "tracked";
  test::init_repo(elsewhere);
  record_cwd("agent", elsewhere.string());
  // Only the location decides; the name "tracked" alone is accepted.
  EXPECT_EQ(route(both), (RouteOutcome{kWritten, kWritten}));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(project("tracked") / "agent.md"));
}

TEST_F(Router, AModelWriteWaitsOutTheWindowAfterADirectOne) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(route("<live-context>DIRECT_BODY</live-context>"), (RouteOutcome{kWritten, kNoSlice}));
  // A suppressed slice reports SkippedNoSlice, and the direct body stays in the file.
  EXPECT_EQ(route("<live-context>LLM_BODY_OVERWRITE</live-context>", "llm"),
            (RouteOutcome{kNoSlice, kNoSlice}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ROUTE-GUARD] decision=SUPPRESS for agent slice=live (existing "
                     "source=direct routed_at="),
            std::string::npos)
      << err;
  // With no configuration the window is 60 seconds.
  EXPECT_NE(err.find("; window=60s; delta="), std::string::npos) << err;
  EXPECT_TRUE(read_file(live()).ends_with("\nDIRECT_BODY"));
}

TEST_F(Router, ModelWritesFollowEachOtherFreely) {
  const std::string both = "<live-context>L</live-context><project-context>P</project-context>";
  testing::internal::CaptureStderr();
  // The guard holds back only llm over direct, so llm writes over llm both succeed.
  EXPECT_EQ(route(both, "llm"), (RouteOutcome{kWritten, kWritten}));
  EXPECT_EQ(route(both, "llm"), (RouteOutcome{kWritten, kWritten}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("slice=live (no existing marker; attempt source=llm at="), std::string::npos);
  EXPECT_NE(err.find("slice=project (existing source=llm routed_at="), std::string::npos);
  EXPECT_EQ(parse_precedence_marker(read_file(project_file()))->source, "llm");
}

TEST_F(Router, FailuresStayInTheirSliceAndACommitFailureKeepsTheWrite) {
  // A held index lock (not empty, so never swept as stale) refuses the agent's commit.
  testing::internal::CaptureStderr();
  route("<live-context>first</live-context>");
  const fs::path gitdir = git(agent("agent"), {"rev-parse", "--absolute-git-dir"});
  // A lock file in the agent's git folder makes its commit fail.
  write_file(gitdir / "index.lock", "held");
  const auto held = route("<live-context>second</live-context><project-context>P</project-context>");
  const std::string err = testing::internal::GetCapturedStderr();
  // The failed commit does not change the slice's state: the write is on disk, uncommitted.
  EXPECT_EQ(held, (RouteOutcome{kWritten, kWritten}));
  EXPECT_TRUE(read_file(live()).ends_with("\nsecond"));
  EXPECT_NE(git(agent("agent"), {"status", "--porcelain"}), "");
  // No message naming route_two_slice is printed for this commit failure.
  EXPECT_EQ(err.find("route_two_slice"), std::string::npos);
  fs::remove(gitdir / "index.lock");

  testing::internal::CaptureStderr();
  // An invalid id fails both slices with IoError. The live slice's error comes from
  // ensure_agent_worktree, and no project file is made from the id with its slash stripped.
  const auto bad = route_two_slice_with_precedence(
      "../x", "<live-context>L</live-context><project-context>P</project-context>", "v", "s",
      "direct");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.live.kind, SliceWriteState::Kind::IoError);
  EXPECT_TRUE(bad.live.error.starts_with("ensure_agent_worktree: invalid id: ../x")) << bad.live.error;
  EXPECT_EQ(bad.project.kind, SliceWriteState::Kind::IoError);
  EXPECT_FALSE(fs::exists(project("app") / "..x.md"));
}

TEST(RouteShortText, IsTheFirstLineWithWordsCutTo80Characters) {
  const std::string eighty(80, 'x');
  // 81 two-byte characters: the cut falls on a character boundary.
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "\u00e9";
  struct Case {
    std::string payload;
    std::string want;
  };
  // The result is the first line that has text, trimmed, and cut to 80 characters, not 80 bytes:
  // 81 two-byte characters become 160 bytes. Tags are kept. A blank or empty payload falls back to
  // the given default.
  const Case cases[] = {
      {"\n  \t\n  <live-context>first words  \nsecond", "<live-context>first words"},
      {eighty + "yz\n", eighty},
      {accents, accents.substr(0, 160)},
      {" \n\r\n\t", "signoff"},
      {"", "signoff"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_short_text(c.payload, "signoff"), c.want) << c.payload;
}

TEST(SliceWriteStateText, NamesTheVariantAndQuotesAnError) {
  EXPECT_EQ(to_string(kWritten), "Written");
  EXPECT_EQ(to_string(kNoProject), "SkippedNoProjectName");
  // An IoError's text is quoted, with backslash escapes for the quote, the backslash and the line
  // feed.
  EXPECT_EQ(to_string(SliceWriteState::io_error("write \"a\\b\": gone\n")),
            "IoError(\"write \\\"a\\\\b\\\": gone\\n\")");
  EXPECT_EQ(to_string(RouteOutcome{kWritten, kNoSlice}),
            "RouteOutcome { live: Written, project: SkippedNoSlice }");
}

// The guard alone, on files in a scratch folder, at a chosen attempt time.
class Guard : public test::HomeTest {
 protected:
  void SetUp() override {
    // The current folder moves to the scratch root, so the relative slice.md and
    // .planning/config.json are made there; TearDown restores it.
    old_ = fs::current_path();
    fs::current_path(scratch.root());
  }
  void TearDown() override { fs::current_path(old_); }

  // The decision line and the state of an "llm" write over a "direct"
  // marker stamped `age` seconds before the attempt.
  std::pair<std::string, SliceWriteState> llm_after(const std::string& routed_at) {
    write_file(file_, "<!-- vmr:source=direct vmr:routed_at=" + routed_at + " -->\nDIRECT\n");
    testing::internal::CaptureStderr();
    // The attempt time is fixed at kNow, so delta is exact in each case.
    auto state = guarded_slice_write_at("s", "live", file_, "NEW", "llm", kNow);
    return {testing::internal::GetCapturedStderr(), state};
  }

  static constexpr std::int64_t kNow = 1779474600;  // 2026-05-22T18:30:00Z
  fs::path old_;
  fs::path file_ = "slice.md";
};

TEST_F(Guard, SettlesAModelWriteByTheAgeOfADirectMarker) {
  const std::string line = "[ROUTE-GUARD] decision=";
  const std::string attempt = "attempt source=llm at=2026-05-22T18:30:00Z";
  struct Case {
    std::optional<std::string> window;  // the planning configuration's value
    std::string routed_at;
    bool written;
    std::string line;
  };
  // With the default window, a delta of 90 seconds proceeds "outside window", and a window of 120
  // suppresses it. A delta of exactly 60 proceeds and 59 is suppressed, so delta must reach the
  // window. A window of 0 lets a delta of 0 proceed. Offsets are applied: the +00:00 stamp is an
  // hour after kNow and is suppressed, and the +02:00 stamp is 60 seconds before it and proceeds.
  // A stamp that cannot be parsed proceeds.
  const Case cases[] = {
      {{}, format_iso_utc(kNow - 90), true,
       "PROCEED for s slice=live (existing source=direct routed_at=2026-05-22T18:28:30Z; " +
           attempt + "; window=60s; delta=90s \u2014 outside window)\n"},
      {"120", format_iso_utc(kNow - 90), false,
       "SUPPRESS for s slice=live (existing source=direct routed_at=2026-05-22T18:28:30Z; " +
           attempt + "; window=120s; delta=90s)\n"},
      {{}, format_iso_utc(kNow - 60), true, ""},
      {{}, format_iso_utc(kNow - 59), false, ""},
      {"0", format_iso_utc(kNow), true, ""},
      {{}, "2026-05-22T19:30:00+00:00", false, ""},
      {{}, "2026-05-22T20:29:00+02:00", true, ""},
      {{}, "not-a-time", true,
       "PROCEED for s slice=live (malformed routed_at=not-a-time; " + attempt + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routed_at);
    // The configuration is removed in each round so an earlier window does not carry over.
    fs::remove_all(".planning");
    if (c.window) {
      write_file(".planning/config.json", "{\"route_guard_window_secs\": " + *c.window + "}");
    }
    const auto [err, state] = llm_after(c.routed_at);
    EXPECT_EQ(state, c.written ? kWritten : kNoSlice);
    EXPECT_TRUE(err.starts_with(line + (c.written ? "PROCEED" : "SUPPRESS"))) << err;
    if (!c.line.empty()) {
      EXPECT_EQ(err, line + c.line);
    }
    const std::string text = read_file(file_);
    // A suppressed write leaves the direct marker's body in place.
    EXPECT_EQ(text.ends_with("\nNEW"), c.written) << text;
  }
  // A future marker gives a negative delta.
  EXPECT_NE(llm_after("2026-05-22T19:30:00Z").first.find("delta=-3600s)"), std::string::npos);
}

TEST_F(Guard, OtherSourcesWriteSilentlyAndAFailedWriteNamesThePath) {
  testing::internal::CaptureStderr();
  // A source other than direct or llm writes without any log line, and its marker goes below the
  // front matter.
  EXPECT_EQ(guarded_slice_write("s", "live", file_, "---\nk: v\n---\nbody", "handmade"), kWritten);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string text = read_file(file_);
  EXPECT_TRUE(text.starts_with("---\nk: v\n---\n<!-- vmr:source=handmade vmr:routed_at=")) << text;

  testing::internal::CaptureStderr();
  // A missing parent folder gives an IoError of the form "write <path>: <system error text>".
  const auto failed = guarded_slice_write("s", "live", "missing/slice.md", "x", "direct");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, SliceWriteState::io_error("write missing/slice.md: No such file or directory"));
}

TEST_F(Router, PlainRoutesWriteBareSlices) {
  fs::remove_all(tamselery_dir() / "agent");
  testing::internal::CaptureStderr();
  // Without the agent's record the project slice is skipped, and the live slice is written bare,
  // without a marker.
  EXPECT_EQ(route_two_slice_outcome("agent", "<live-context>L</live-context><project-context>P"
                                             "</project-context>",
                                    "v", "s"),
            (RouteOutcome{kWritten, kNoProject}));
  EXPECT_EQ(read_file(live()), "L");

  // An empty self id is refused with an error.
  EXPECT_EQ(route_two_slice("", "x", "v", "s").error().message, "route_two_slice: empty self_id");
  // The project comes from the current folder (the repository "work"), not
  // the Self's record.
  record_cwd("agent", app_.string());
  EXPECT_TRUE(route_two_slice("agent", "<project-context>P2</project-context>", "v", "s"));
  const std::string err = testing::internal::GetCapturedStderr();
  // A payload with no live slice keeps the existing live_context.md and says so on stderr.
  EXPECT_NE(err.find("route_two_slice: psyche output missing <live-context> slice for agent; "
                     "preserving existing live_context.md\n"),
            std::string::npos);
  EXPECT_EQ(read_file(live()), "L");
  // The project slice goes to "work", not to "app", where the record points.
  EXPECT_EQ(read_file(project("work") / "agent.md"), "P2");
  EXPECT_FALSE(fs::exists(project("app")));
}

}  // namespace
}  // namespace tamsel
