// Whether a background task that the Stop hook's record lists runs the
// listener of an id, its command read as the shell would run it.

#include "tamsel/listener_rearm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_strict.hpp"
#include "cli/shell_tokens.hpp"

namespace tamsel {
namespace {

json::Json stop_record(const std::string& command, const char* status = "running") {
  json::Json task = {{"id", "b1"}, {"type", "shell"}, {"status", status}, {"command", command}};
  return json::Json{{"hook_event_name", "Stop"}, {"background_tasks", json::Json::array({task})}};
}

TEST(ListenerTask, TheTasksCommandIsReadAsTheShellWouldRunIt) {
  const struct {
    const char* command;
    bool listens;
  } cases[] = {
      // In a restart loop, a group, a subshell, a conditional, after time or !.
      {R"(while true; do "$TAMSEL" poll bob listen; done)", true},
      {R"(until "$TAMSEL" poll bob listen --live; do sleep 1; done)", true},
      {R"(for i in 1 2 3; do "$TAMSEL" poll bob listen; done)", true},
      {R"(( cd /w && "$TAMSEL" poll bob listen ) 2>&1)", true},
      {R"({ "$TAMSEL" poll bob listen; } >log)", true},
      {R"(if [ -x "$TAMSEL" ]; then "$TAMSEL" poll bob listen; else echo none; fi)", true},
      {R"(case "$1" in *) "$TAMSEL" poll bob listen ;; esac)", true},
      {R"(time "$TAMSEL" poll bob listen)", true},
      {R"(time -p nohup "$TAMSEL" poll bob listen)", true},
      {R"(! "$TAMSEL" poll bob listen)", true},
      {R"(run() { "$TAMSEL" poll bob listen; }; run)", true},
      {"echo start\n\"$TAMSEL\" poll bob listen  # the listener", true},
      // Quoting and what a shell runs.
      {R"("$TAMSEL" $'poll' $'b\x6fb' listen)", true},
      {R"(bash -c $'"$TAMSEL" poll bob listen\n')", true},
      {R"(bash -s <<< '"$TAMSEL" poll bob listen')", true},
      {"bash <<'EOF'\nset -e\n\"$TAMSEL\" poll bob listen\nEOF", true},
      {R"(timeout -s KILL --foreground 600 nice -n 5 "$TAMSEL" poll bob)", true},
      {R"(env -u X -C /w A=1 stdbuf -oL "$TAMSEL" poll bob | tee log)", true},
      // A comment, a here-document's body, the words of another program, the
      // words of for and case, and a script's input run no listener.
      {R"(bash -c 'sleep 100 # ; "$TAMSEL" poll bob listen')", false},
      {"cat <<EOF >run.sh\n\"$TAMSEL\" poll bob listen\nEOF\nchmod +x run.sh", false},
      {"timeout 5 grep tamsel poll bob", false},
      {R"(nohup grep -r "$TAMSEL" poll bob)", false},
      {R"(command -v "$TAMSEL" poll bob)", false},
      {R"(for x in "$TAMSEL" poll bob; do echo "$x"; done)", false},
      {R"(case "$TAMSEL" in poll) echo bob ;; esac)", false},
      {R"([[ -x "$TAMSEL" ]] && echo poll bob)", false},
      {R"(bash run.sh <<< '"$TAMSEL" poll bob listen')", false},
      {R"(sh -c 'cat <<EOF
"$TAMSEL" poll bob
EOF')",
       false},
      {R"(echo '"$TAMSEL" poll bob listen')", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listener_task_running(stop_record(c.command), "bob"), c.listens) << c.command;
  }
}

TEST(ListenerTask, OnlyARunningTaskWithinTheBoundCounts) {
  const std::string listener = R"("$TAMSEL" poll bob listen)";
  EXPECT_TRUE(listener_task_running(stop_record(listener), "bob"));
  EXPECT_FALSE(listener_task_running(stop_record(listener, "completed"), "bob"));
  std::string long_line = listener + " # ";
  long_line.resize(cli::kShellLineMax + 1, 'x');
  EXPECT_FALSE(listener_task_running(stop_record(long_line), "bob"));
}

}  // namespace
}  // namespace tamsel
