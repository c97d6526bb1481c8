#include "tamsel/doctor/health.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/perch/home.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;

class DoctorHealth : public HomeTest {
 protected:
  fs::path root() { return tamselery_dir(); }
  TestPerch online(const std::string& id) { return TestPerch{}.with_pid(listener.pid(id)); }
  const StandIn listener = StandIn::listener({"s1", "s1-psyche", "s2-psyche", "s1-w1"});
};

// Only a perch with no state set, a "live" perch and a psyche are reported offline. Listener,
// working, spine, touch and capsule perches are not.
TEST_F(DoctorHealth, OfflineSelvesAndPsychesOnly) {
  make_perch(root() / "gone", TestPerch{}.not_ready());  // pid 4294967295
  make_perch(root() / "s1", online("s1"));
  make_perch(root() / "s1" / "nested" / "s1-psyche", TestPerch{}.with_state("psyche").not_ready());
  make_perch(root() / "s1" / "nested" / "s1-w1", TestPerch{}.with_state("listener").not_ready());
  make_perch(root() / "lived", TestPerch{}.with_state("live").not_ready());
  for (const char* state : {"working", "spine", "touch", "capsule"}) {
    make_perch(root() / (std::string("k-") + state), TestPerch{}.with_state(state).not_ready());
  }
  DiagRows rows = check_offline_perches();
  // Rows are sorted by name before the comparison, because the check does not promise an order.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(rows, (DiagRows{
                      {"perch:gone", DiagStatus::Warn, "OFFLINE self perch (persists per D-05)"},
                      {"perch:lived", DiagStatus::Warn, "OFFLINE self perch (persists per D-05)"},
                      {"perch:s1-psyche", DiagStatus::Warn,
                       "OFFLINE psyche perch (persists per D-05)"},
                  }));
}

TEST_F(DoctorHealth, OrphanPsycheUnderASelfWithoutRecord) {
  make_perch(root() / "s1", online("s1"));
  make_perch(root() / "s1" / "nested" / "s1-psyche", online("s1-psyche").with_state("psyche"));
  EXPECT_EQ(check_orphan_psyches(),
            (DiagRows{{"orphan psyches", DiagStatus::Pass,
                       "all psyche perches have a present parent Self"}}));
  // make_perch creates the folder s2 on the way to its nested perch but writes no record there,
  // which is what makes s2-psyche an orphan.
  make_perch(root() / "s2" / "nested" / "s2-psyche", online("s2-psyche").with_state("psyche"));
  EXPECT_EQ(check_orphan_psyches(),
            (DiagRows{{"perch:s2-psyche", DiagStatus::Warn,
                       "orphan psyche s2-psyche under missing parent s2"}}));
}

// A worker nested under a Self that has a record and a live pid is not an orphan.
TEST_F(DoctorHealth, OrphanWorkersNestedAndFlat) {
  make_perch(root() / "s1", online("s1"));
  make_perch(root() / "s1" / "nested" / "s1-w1", online("s1-w1").with_state("working"));
  EXPECT_EQ(check_orphan_workers(),
            (DiagResult{"orphan workers", DiagStatus::Pass, "no orphan worker perches detected"}));

  fs::create_directories(root() / "s1" / "nested" / "s1-w2");  // counts without a record
  make_perch(root() / "s1-w3", TestPerch{}.with_state("working"));
  fs::create_directories(root() / "w3");
  fs::create_directories(root() / "s1-wx");
  // The total is two: s1-w2 counts, so exactly one of the three top-level folders s1-w3, w3 and
  // s1-wx counts beside it.
  EXPECT_EQ(check_orphan_workers(),
            (DiagResult{"orphan workers", DiagStatus::Warn,
                        "2 orphan worker perches detected (cleaned at next $LIVE start or "
                        "signoff)"}));
}

}  // namespace
}  // namespace tamsel::test
