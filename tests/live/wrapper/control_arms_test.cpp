/*
 * Checks the two control arms tried on an incoming message before ordinary MSG dispatch. The fire
 * arm passes a FIRE_ECHO_COMMUNE_NOW trigger to dispatch_force only when its fields parse and the
 * message is bare or sent by the Self; the file-drop arm passes a parsed drop to dispatch_drop and
 * returns its outcome, or Miss. Both report progress through log_line, which Recorder collects, so
 * each test compares the exact log.
 */
#include "live/wrapper/control_arms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsel::wrapper {
namespace {

// A well-formed trigger: one space before each field, a UUID, a true flag and the source clear.
constexpr const char* kTrigger =
    "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
    "forward_to_self=true source=clear";

std::string from(const std::string& sender, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + sender + "\">" + body + "</EVENT>\n";
}

// One fake serves both arms: it records each call as a string and answers dispatch_drop with
// whatever outcome is set.
struct Recorder : FireDispatcher, FileDropDispatcher {
  std::vector<std::string> fired;
  std::vector<std::string> drops;
  std::vector<std::string> log;
  FileDropOutcome outcome = FileDropOutcome::Continue;

  // The three arguments are joined into one string so a test can compare them at once.
  void dispatch_force(std::string_view prior, bool forward, std::string_view source) override {
    fired.push_back(std::string(prior) + (forward ? " true " : " false ") + std::string(source));
  }
  FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
    drops.push_back(std::string(kind) + " " + std::string(path));
    return outcome;
  }
  void log_line(std::string_view message) override { log.emplace_back(message); }
};

TEST(FireArm, DispatchesOnlyAWellFormedTriggerFromTheSelf) {
  struct Case {
    std::string name;
    std::string message;
    bool handled;
    std::vector<std::string> log;
  };
  const std::string received = "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message";
  const std::string dispatched =
      "[FIRE-EC] dispatching: prior_session=12345678-1234-1234-1234-123456789012 "
      "forward_to_self=true source=clear";
  const std::string bad_uuid =
      "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear";
  // The sender shows as (none) when empty and as (invalid) when it is no id; body_len is the
  // length of the whole message.
  const Case cases[] = {
      {"from the Self", from("pemrose", kTrigger), true, {received, dispatched}},
      {"bare", kTrigger, true, {received, dispatched}},
      {"another sender",
       from("mallory", kTrigger),
       false,
       {received, "[FIRE-EC] from=mallory is not the Self; falling through to MSG dispatch"}},
      {"anonymous",
       from("", kTrigger),
       false,
       {received, "[FIRE-EC] from=(none) is not the Self; falling through to MSG dispatch"}},
      {"a sender that is no id",
       from("a\nb", kTrigger),
       false,
       {received, "[FIRE-EC] from=(invalid) is not the Self; falling through to MSG dispatch"}},
      {"non-UUID prior session",
       bad_uuid,
       false,
       {received, "[FIRE-EC] payload parse failed (body_len=" + std::to_string(bad_uuid.size()) +
                      "); falling through to MSG dispatch"}},
      {"two spaces before prior_session",
       "FIRE_ECHO_COMMUNE_NOW  prior_session=12345678-1234-1234-1234-123456789012 "
       "forward_to_self=true source=clear",
       false,
       {}},
      {"ordinary message", from("pemrose", "hello"), false, {}},
      {"prose naming the token", "FIRE_ECHO_COMMUNE_NOW and FIRE_ECHO_COMMUNE_NOW again", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_EQ(handle_fire_echo_commune_arm(recorder, c.message, "pemrose"), c.handled);
    EXPECT_EQ(recorder.fired.size(), c.handled ? 1u : 0u);
    EXPECT_EQ(recorder.log, c.log);
    // The refused value is never echoed into the log.
    for (const std::string& line : recorder.log) EXPECT_EQ(line.find("not-a-uuid"), std::string::npos);
  }
  Recorder recorder;
  // Forward flag and source reach dispatch_force exactly as they were parsed.
  ASSERT_TRUE(handle_fire_echo_commune_arm(recorder, from("pemrose", kTrigger), "pemrose"));
  EXPECT_EQ(recorder.fired,
            std::vector<std::string>{"12345678-1234-1234-1234-123456789012 true clear"});
}

// A good drop returns whatever the dispatcher decides; a path outside a .claude folder is refused
// before dispatch, logged with the full message length, and returns Miss; a message that is no
// file_drop returns Miss and logs nothing.
TEST(FileDropArm, ReturnsTheDispatchersOutcomeOrMiss) {
  const std::string good =
      R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/pemrose-signoff.md" from="pemrose"></EVENT>)";
  const std::string bad =
      R"(<EVENT type="file_drop" kind="commune" path="/etc/passwd" from="pemrose"></EVENT>)";
  for (FileDropOutcome outcome : {FileDropOutcome::Continue, FileDropOutcome::BreakLoop}) {
    Recorder recorder;
    recorder.outcome = outcome;
    EXPECT_EQ(handle_file_drop_arm(recorder, good), outcome);
    EXPECT_EQ(recorder.drops, std::vector<std::string>{"signoff /p/.claude/pemrose-signoff.md"});
    EXPECT_EQ(recorder.log, (std::vector<std::string>{
                                "[FILE-DROP] received file_drop control message",
                                "[FILE-DROP] dispatching: kind=signoff path=/p/.claude/pemrose-signoff.md"}));
  }

  Recorder refused;
  EXPECT_EQ(handle_file_drop_arm(refused, bad), FileDropOutcome::Miss);
  EXPECT_TRUE(refused.drops.empty());
  EXPECT_EQ(refused.log, (std::vector<std::string>{
                             "[FILE-DROP] received file_drop control message",
                             "[FILE-DROP] payload parse failed (body_len=" +
                                 std::to_string(bad.size()) + "); falling through to MSG dispatch"}));

  Recorder ordinary;
  EXPECT_EQ(handle_file_drop_arm(ordinary, from("pemrose", "hello")), FileDropOutcome::Miss);
  EXPECT_TRUE(ordinary.log.empty());
}

}  // namespace
}  // namespace tamsel::wrapper
