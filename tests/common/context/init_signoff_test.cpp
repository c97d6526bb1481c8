/*
 * Tests compose_init_signoff_payload and newlines_to_br. The payload is one init_signoff EVENT
 * holding the Self's stored live context, the project slice when the current folder resolves to a
 * project, and an optional final commune. The fixture moves the working directory because the
 * project is resolved from it; starting inside psyche_dir leaves it unresolved.
 */
#include "common/context/init_signoff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/perch/home.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Only machine and project are set, so no branch, head_sha or head_subject attributes are emitted.
const Stamp kShort{"m", "p", std::nullopt, std::nullopt, std::nullopt};
const Stamp kFull{"m", "p", "main", "abc", "s"};

// The Self "agent" in a scratch home; the process stands in the tracked
// store's own folder, so the Self's project does not resolve unless a test
// moves it.
class InitSignoff : public test::HomeTest {
 protected:
  // The original folder is saved so TearDown can restore it; otherwise later tests would run from
  // inside the scratch home.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(psyche_dir());
  }
  void TearDown() override { fs::current_path(old_); }
  // The payload reads this file as CURRENT_LIVE_CONTEXT, with line feeds turned into <br>.
  static void store_live(const std::string& text) {
    write_file(psyche_dir() / "agents" / "agent" / "live_context.md", text);
  }

  fs::path old_;
};

TEST_F(InitSignoff, IsOneEventLineWithTheContextAndTheFinalCommune) {
  store_live("line one\nline two");
  const std::string opening =
      "<EVENT type=\"init_signoff\" timestamp=\"2026-01-01 00:00:00 PST\" machine=\"m\" "
      "project=\"p\">Signoff initiated by Self<br><br>CURRENT_LIVE_CONTEXT:<br>line one<br>"
      "line two";
  // A nullopt commune leaves out the FINAL COMMUNE section entirely.
  EXPECT_EQ(compose_init_signoff_payload("agent", "2026-01-01 00:00:00 PST", kShort, std::nullopt),
            opening + "</EVENT>");
  EXPECT_EQ(compose_init_signoff_payload("agent", "2026-01-01 00:00:00 PST", kShort, "night night"),
            opening + "<br><br>FINAL COMMUNE:<br>night night</EVENT>");
  // An empty commune still adds the header, with nothing after it.
  EXPECT_EQ(compose_init_signoff_payload("agent", "2026-01-01 00:00:00 PST", kShort, ""),
            opening + "<br><br>FINAL COMMUNE:<br></EVENT>");
}

TEST_F(InitSignoff, CarriesEveryKnownStampFieldRightAfterTheTimestamp) {
  const std::string full =
      compose_init_signoff_payload("agent", "2026-05-20T01:02:03Z", kFull, std::nullopt);
  EXPECT_TRUE(full.starts_with("<EVENT type=\"init_signoff\" timestamp=\"2026-05-20T01:02:03Z\" "
                               "machine=\"m\" project=\"p\" branch=\"main\" head_sha=\"abc\" "
                               "head_subject=\"s\">"))
      << full;
  const std::string bare =
      compose_init_signoff_payload("agent", "2026-05-13T22:00:00-07:00", kShort, std::nullopt);
  EXPECT_EQ(bare.find(" branch="), std::string::npos);
  EXPECT_EQ(bare.find("INIT_SIGNOFF ("), std::string::npos);
  EXPECT_EQ(bare.find("FINAL COMMUNE:"), std::string::npos);
}

TEST_F(InitSignoff, PassesTheStoredContextAndTheCommuneThroughUnescaped) {
  const std::string none = compose_init_signoff_payload("agent", "t", kShort, std::nullopt);
  // With no stored live context, a placeholder text stands in its place.
  EXPECT_NE(none.find("CURRENT_LIVE_CONTEXT:<br>(none \u2014 first commune)"), std::string::npos);

  store_live("a < b & \"c\"\r\nPRIOR LIVE BODY MARKER\n");
  const std::string text = compose_init_signoff_payload("agent", "t", kShort, "one\ntwo");
  // The stored context is not escaped: only line feeds become <br>, and the \r stays.
  EXPECT_NE(text.find("CURRENT_LIVE_CONTEXT:<br>a < b & \"c\"\r<br>PRIOR LIVE BODY MARKER"),
            std::string::npos)
      << text;
  // The final commune is passed through raw, so even its line feed is not converted.
  EXPECT_TRUE(text.ends_with("FINAL COMMUNE:<br>one\ntwo</EVENT>")) << text;
}

TEST_F(InitSignoff, QuotesTheProjectSliceBeforeTheFinalCommune) {
  const fs::path app = scratch.root() / "app";
  // A repository named app, made the working folder, so the project resolves to "app".
  test::init_repo(app);
  fs::current_path(app);
  store_live("LIVE");
  const std::string none = compose_init_signoff_payload("agent", "t", kShort, "bye");
  // With no stored project slice, a placeholder is quoted under the project header.
  EXPECT_NE(none.find("<br><br>CURRENT_PROJECT_CONTEXT (name=app):<br>(none \u2014 first commune "
                      "in project)<br><br>FINAL COMMUNE:<br>bye"),
            std::string::npos)
      << none;

  // The project slice is read from projects/<project>/<self>.md.
  write_file(psyche_dir() / "projects" / "app" / "agent.md", "PROJECT SIGNOFF BODY MARKER");
  const std::string text = compose_init_signoff_payload("agent", "t", kShort, "bye");
  const auto live = text.find("CURRENT_LIVE_CONTEXT:<br>LIVE");
  const auto project = text.find("CURRENT_PROJECT_CONTEXT (name=app):<br>PROJECT SIGNOFF BODY");
  ASSERT_NE(live, std::string::npos) << text;
  ASSERT_NE(project, std::string::npos) << text;
  // Order within the payload: live context, then project context, then the final commune.
  EXPECT_LT(live, project);
  EXPECT_LT(project, text.find("FINAL COMMUNE:"));
}

TEST(NewlinesToBr, ReplacesOnlyLineFeeds) {
  // Only \n is replaced; \r is left untouched, and empty input stays empty.
  EXPECT_EQ(newlines_to_br("a\nb\r\n\n"), "a<br>b\r<br><br>");
  EXPECT_EQ(newlines_to_br(""), "");
}

}  // namespace
}  // namespace tamsel
