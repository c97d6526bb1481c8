// The cycles that read a perch record, change it and write it back, each
// under the lock of the perch's folder.

#include "common/perch/record_lock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/text_file.hpp"
#include "common/perch/home.hpp"
#include "common/perch/project_history.hpp"
#include "common/perch/session_perch.hpp"
#include "support/forked.hpp"
#include "support/perch_tree.hpp"
#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::make_perch;
using test::TestPerch;

class RecordLock : public test::HomeTest {
 protected:
  fs::path perch = tamselery_dir() / "pem";
  fs::path info = perch / "info.json";

  void SetUp() override { make_perch(perch, TestPerch{}.with_pid("1000").with_session("s-0")); }

  std::string text() { return read_text_file(info).value_or("<unreadable>"); }
};

// A change is given the record as it reads and writes back only what it
// gives; a record that does not read is left alone, and no change leaves
// the file as it stands.
TEST_F(RecordLock, ACycleWritesOnlyWhatItsChangeGives) {
  std::ofstream(info) << R"({"tamsel_id":"pem","kept":1})";
  auto untyped = change_record_text(info, [](const std::optional<std::string>& was) {
    return was ? std::optional<std::string>(*was + " ") : std::nullopt;
  });
  ASSERT_TRUE(untyped);
  EXPECT_TRUE(*untyped);
  EXPECT_EQ(text(), R"({"tamsel_id":"pem","kept":1} )");

  bool called = false;
  auto typed = change_record(info, [&](InfoJson&) { return called = true; });
  EXPECT_FALSE(typed) << "no record: the error";
  EXPECT_FALSE(called);
  EXPECT_EQ(text(), R"({"tamsel_id":"pem","kept":1} )");

  make_perch(perch, TestPerch{}.with_pid("1000"));
  const std::string before = text();
  auto unchanged = change_record(info, [](InfoJson&) { return false; });
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(text(), before);

  fs::remove(info);
  auto made = change_record_text(info, [](const std::optional<std::string>& was) {
    return std::optional<std::string>(was ? "there" : "made");
  });
  EXPECT_TRUE(made && *made);
  EXPECT_EQ(text(), "made");
}

// A writer of the record killed on the way (a listener that `stop` ended in
// its write) leaves its temporary; the next write of the record takes it.
TEST_F(RecordLock, TheNextWriteTakesWhatAKilledWriterLeft) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const fs::path left = perch / fmt::format("info.json.tmp.{}.0", dead);
  std::ofstream(left) << "half";
  ASSERT_TRUE(change_record(info, [](InfoJson& record) {
    record.session_id = "s-1";
    return true;
  }));
  EXPECT_FALSE(fs::exists(left));
}

// A listener takes the record over and over, each time checking that the
// pid it finds is the one it wrote last, while each other change of the
// record runs beside it in processes of its own: none of them writes back a
// pid it read before the listener's last change.
TEST_F(RecordLock, NoOtherChangeWritesBackAPidTheListenerReplaced) {
  constexpr int kRounds = 150;
  const struct {
    const char* name;
    std::function<bool(int, int)> change;  // by the round and the process
  } others[] = {
      {"the session refresh",
       [](int round, int process) {
         return patch_session_id("pem", fmt::format("s-{}-{}", process, round)).has_value();
       }},
      {"the history append",
       [](int round, int process) {
         (void)append_project_history_at(
             "pem", {fmt::format("proj{}", process)}, std::nullopt,
             fmt::format("2026-01-01T{:02}:{:02}:00Z", round / 60, round % 60));
         return true;
       }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    make_perch(perch, TestPerch{}.with_pid("1000").with_session("s-0"));
    const bool ok = test::run_in_children(3, [&](int index) {
      if (index > 0) {
        for (int round = 0; round < kRounds; ++round) {
          if (!other.change(round, index)) return false;
        }
        return true;
      }
      std::uint32_t last = 1000;
      int stale = 0;
      for (std::uint32_t round = 1; round <= kRounds; ++round) {
        change_recorded_pid(info, [&](const PidValue& named) -> std::optional<PidValue> {
          const std::uint32_t* pid = named.as_number();
          if (!pid || *pid != last) ++stale;
          return PidValue::number(last = 1000 + round);
        });
      }
      if (stale != 0) std::fprintf(stderr, "%d stale pids\n", stale);
      return stale == 0;
    });
    EXPECT_TRUE(ok);
    auto record = read_info_json(info);
    ASSERT_TRUE(record) << text();
    const std::uint32_t* pid = record->pid.as_number();
    EXPECT_EQ(pid ? *pid : 0u, 1000u + kRounds) << "the listener's last pid stays";
  }
}

}  // namespace
}  // namespace tamsel
