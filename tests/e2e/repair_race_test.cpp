// Sends racing the repairs that remove perches: `send` processes go to a
// perch while a repair removes it again and again, and every send that
// exited 0 has its message found afterwards, in the spool of a perch that
// stayed. A repair never takes a message with the perch it removes.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/messaging/spool.hpp"
#include "common/messaging/worker_sweep.hpp"
#include "common/perch/home.hpp"
#include "support/background.hpp"
#include "support/perch_tree.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Race {
  std::string target;             // the id the sends go to
  fs::path perch;                 // where its messages wait
  std::function<void()> prepare;  // makes the perch one the repair removes
  std::function<void()> repair;
};

struct Sent {
  std::string body;
  int exit_code = -1;
  std::string err;
};

void run_race(const Race& race) {
  constexpr int kSenders = 4;
  constexpr int kEach = 24;
  constexpr int kMostRepairs = 1000;

  std::mutex mutex;
  std::set<std::string> found;
  auto take = [&] {
    for (SpoolRow& row : drain_all_at(race.perch).value_or(std::vector<SpoolRow>{})) {
      std::lock_guard lock(mutex);
      found.insert(std::move(row.body));
    }
  };

  // The second half of each sender's messages waits for the first repair,
  // so that sends and repairs overlap however fast either runs.
  std::atomic<int> repairs{0};
  std::atomic<bool> finished{false};
  std::vector<Sent> sent(static_cast<std::size_t>(kSenders * kEach));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < kEach; ++m) {
        if (m == kEach / 2) eventually([&] { return repairs.load() > 0; });
        Sent& one = sent[static_cast<std::size_t>(s * kEach + m)];
        one.body = "message " + std::to_string(s) + "." + std::to_string(m);
        RunResult r = run_tamsel({"send", race.target}, {.input = one.body});
        one.exit_code = r.exit_code;
        one.err = r.err;
      }
    });
  }
  std::thread watcher([&] {
    for (auto& t : senders) t.join();
    finished = true;
  });
  // What arrived since the last repair is taken first, so that each repair
  // meets a perch that holds nothing and may go.
  for (int i = 0; i < kMostRepairs && !finished; ++i) {
    take();
    race.prepare();
    race.repair();
    ++repairs;
  }
  watcher.join();
  take();

  std::vector<std::string> lost;
  int delivered = 0;
  for (const Sent& one : sent) {
    // A send may fail, loudly; one that says it queued its message may not lose it.
    if (one.exit_code != 0) {
      EXPECT_NE(one.err, "") << one.body << ": a send that fails says why";
      continue;
    }
    ++delivered;
    if (!found.contains(one.body)) lost.push_back(one.body);
  }
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(lost, std::vector<std::string>{})
      << lost.size() << " of " << delivered << " sends that exited 0 are in no spool, after "
      << repairs << " repairs (" << sent.size() - static_cast<std::size_t>(delivered)
      << " sends failed)";
}

class RepairRace : public HomeTest {
 protected:
  // The leak check that ends each process of a sanitized build stops the
  // world, which takes longer than a run is given where the processors are
  // kept busy; these races count sends, and the other suites look for leaks.
  void SetUp() override { scratch.set_env("ASAN_OPTIONS", "detect_leaks=0"); }
};

// cleanup-session removes a working perch of the session whenever it holds
// nothing; a send that meets the removal lands in the perch made anew.
TEST_F(RepairRace, CleanupSessionOfAWorkerLosesNoSend) {
  const fs::path worker = tamselery_dir() / "s" / "nested" / "s-w1";
  make_perch(tamselery_dir() / "s", TestPerch{}.with_session("other"));
  run_race({"s-w1", worker,
            [&] { make_perch(worker, TestPerch{}.with_session("sess-race").with_state("working")); },
            [] { run_tamsel({"cleanup-session", "sess-race"}); }});
}

// doctor --fix removes a top-level perch without a record once it is past
// the orphan grace, and holds nothing.
TEST_F(RepairRace, DoctorFixOfAnOrphanLosesNoSend) {
  const fs::path orphan = tamselery_dir() / "orph";
  run_race({"orph", orphan,
            [&] {
              fs::create_directories(orphan);
              set_age(orphan, 10min);
            },
            [] { run_tamsel({"doctor", "--fix"}); }});
}

// The sweep of a Self's orphaned workers that `live start` and the signoff
// run.
TEST_F(RepairRace, TheOrphanedWorkerSweepLosesNoSend) {
  const fs::path worker = tamselery_dir() / "me" / "nested" / "me-w1";
  make_perch(tamselery_dir() / "me");
  run_race({"me-w1", worker, [&] { make_perch(worker, TestPerch{}.not_ready()); },
            [] { (void)sweep_own_orphaned_workers("me"); }});
}

}  // namespace
}  // namespace tamsel::test
