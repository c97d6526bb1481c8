/*
 * Checks how format_listing turns a PerchListing of online and offline rows into indented text,
 * and what listing_notes says about orphan counts. The row helper builds each PerchRow from a
 * path: its id is the last path component and its info_dump comes from test::perch_record with the
 * given state. sample mixes selves, nested perches, an offline worker, a stale entry and a psyche
 * whose parent has no row. The two grouping tests share that listing. In the expected text, nested
 * perches sit two spaces in under the row whose path encloses them, and the parentless psyche
 * comes last.
 */
#include "common/tracked/list_print.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/perch_tree.hpp"

namespace tamsel {
namespace {

// An empty state gives the unparseable record "{broken" instead of a real one, which is how the
// stale entry is built. pending is fixed at 3 so the verbose test can expect "pending=3".
PerchRow row(const std::string& path, const std::string& state, bool online,
             std::string note = "") {
  PerchRow r;
  r.path = path;
  r.id = std::filesystem::path(path).filename().string();
  test::TestPerch spec;
  r.info_dump = state.empty() ? "{broken" : test::perch_record(r.id, spec.with_state(state));
  r.online = online;
  r.note = std::move(note);
  r.pending = 3;
  return r;
}

PerchListing sample() {
  PerchListing listing;
  // ghost-psyche lives under /t/ghost, which has no row of its own, so it is printed at the end
  // with "(no parent perch)".
  listing.online_rows = {row("/t/pemrose", "live", true),
                         row("/t/pemrose/nested/pemrose-psyche", "psyche", true),
                         row("/t/pemrose/nested/pemrose-w1", "working", true),
                         row("/t/ghost/nested/ghost-psyche", "psyche", true),
                         row("/t/tarvik", "listener", true)};
  // pemrose-w2 is offline yet still shows up under pemrose. The stale row's note is appended word
  // for word after its label.
  listing.offline_rows = {row("/t/pemrose/nested/pemrose-w2", "working", false),
                          row("/t/stale", "", false, " (stale->offline)")};
  return listing;
}

TEST(FormatListing, GroupsEachSelfWithItsNestedPerches) {
  EXPECT_EQ(format_listing(sample(), {}),
            "LIVE:pemrose\n"
            "  PSYCHE:pemrose-psyche\n"
            "  WORKING:pemrose-w1\n"
            "  OFFLINE:pemrose-w2\n"
            "OFFLINE:stale (stale->offline)\n"
            "LISTENER:tarvik\n"
            "PSYCHE:ghost-psyche (no parent perch)\n");
}

TEST(FormatListing, LiveOnlyKeepsTheLiveSelvesAndLonePsyches) {
  // live_only drops the listener and the offline stale self. It still keeps pemrose's offline
  // child and the lone psyche.
  EXPECT_EQ(format_listing(sample(), {.live_only = true}),
            "LIVE:pemrose\n"
            "  PSYCHE:pemrose-psyche\n"
            "  WORKING:pemrose-w1\n"
            "  OFFLINE:pemrose-w2\n"
            "PSYCHE:ghost-psyche (no parent perch)\n");
}

TEST(FormatListing, VerboseAddsThePendingCountAndTheRecord) {
  PerchListing listing;
  listing.online_rows = {row("/t/tarvik", "listener", true),
                         row("/t/tarvik/nested/tarvik-w1", "working", true)};
  // This record has none of the fields a perch record carries, so the worker's label falls back to
  // WORKER, taken from its "-w1" id. Each record line is indented four spaces past its row: four
  // for a top-level row, six for a nested one.
  listing.online_rows[1].info_dump = "{\n  \"pretty\": true\n}";
  const std::string tarvik = listing.online_rows[0].info_dump;
  EXPECT_EQ(format_listing(listing, {.verbose = true}),
            "LISTENER:tarvik pending=3\n"
            "    " + tarvik + "\n"
            "  WORKER:tarvik-w1 pending=3\n"
            "      {\n"
            "        \"pretty\": true\n"
            "      }\n")
      << "a record that does not read is tagged by its id's kind";
}

// The warning tells what doctor --fix will do with the orphans it counts.
TEST(ListingNotes, WarnOnlyAboutOrphansAndSayWhatTheRepairKeeps) {
  // Zero orphans give no note. The verb depends on how many are kept: none kept says "removes",
  // all kept says "keeps", and a mix gives both counts, for example 3 orphans with 1 kept gives
  // "removes 2, keeps 1". The noun and pronoun follow singular or plural.
  const struct {
    std::uint64_t orphans, kept;
    std::string note;
  } cases[] = {
      {0, 0, ""},
      {1, 0, "WARNING: 1 perch directory without a usable info.json (doctor --fix removes it)\n"},
      {2, 0,
       "WARNING: 2 perch directories without a usable info.json (doctor --fix removes them)\n"},
      {1, 1, "WARNING: 1 perch directory without a usable info.json (doctor --fix keeps it)\n"},
      {2, 2, "WARNING: 2 perch directories without a usable info.json (doctor --fix keeps them)\n"},
      {3, 1,
       "WARNING: 3 perch directories without a usable info.json (doctor --fix removes 2, keeps "
       "1)\n"},
  };
  for (const auto& c : cases) {
    PerchListing listing;
    listing.orphan_count = c.orphans;
    listing.orphans_kept = c.kept;
    EXPECT_EQ(listing_notes(listing), c.note) << c.orphans << " " << c.kept;
  }
}

}  // namespace
}  // namespace tamsel
