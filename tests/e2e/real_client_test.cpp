// The plugin with the real Claude Code client, against a stand-in of the
// Messages API whose scripted turns do what the plugin's texts ask of the
// model: the plugin installed through the marketplace with the client's own
// commands, a Self's session and its hooks, /vmr:live with the psyche's real
// boot turn, the listener's monitor expiring and armed again while the Self
// sits idle, a message its psyche answers with REPLY reaching the Self's
// model as an event, a 200 KB message for the hooks coming in parts, a tool
// call each, with nobody typing, a commune run unattended under the client's dontAsk
// permission mode, and a signoff.
//
// The client kills a monitor at its timeout_ms (at most 30 minutes); the
// scripted model arms the listener with a few seconds instead, so the
// expiry comes at once and every wait here is for an event, not a time.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/hook_items.hpp"
#include "support/messages_api.hpp"
#include "support/real_client.hpp"
#include "support/run_binary.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kPlugin = TAMSEL_PLUGIN_DIR;

class RealClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ClientLookup& lookup = real_claude();
    if (!lookup.claude) GTEST_SKIP() << lookup.why_not;
    client_ = std::make_unique<RealClient>(*lookup.claude, api_.base_url());
  }

  // The interactive session, once it waits for a prompt.
  void open_session() {
    client_->open_session({"--dangerously-skip-permissions"});
    if (!eventually([&] { return client_->screen().find("bypass") != std::string::npos; },
                    120s)) {
      fail("the session never waited for a prompt");
    }
  }

  // Ends the test here, with what the terminal, the stand-in and the
  // wrapper saw; every process still ends with the client.
  [[noreturn]] void fail(const std::string& what) {
    const std::string screen = client_->screen();
    ADD_FAILURE() << what << "\nlast turns:\n"
                  << last_turns() << "\nterminal:\n"
                  << screen.substr(screen.size() > 3000 ? screen.size() - 3000 : 0) << "\nwrapper log:\n"
                  << read_file(client_->vmr_home() / "logs" / "psyche-wrapper-tester.log");
    throw std::runtime_error(what);
  }

  // The repository's marketplace with the built executable in its plugin,
  // laid out as scripts/install leaves it.
  fs::path marketplace() {
    const fs::path dir = client_->root() / "marketplace";
    fs::create_directories(dir);
    fs::copy(kPlugin.parent_path() / ".claude-plugin", dir / ".claude-plugin", fs::copy_options::recursive);
    fs::copy(kPlugin, dir / "plugin", fs::copy_options::recursive);
    fs::remove(dir / "plugin" / "tamsel");
    fs::copy_file(tamsel_binary(), dir / "plugin" / "tamsel");
    client_->hand_over(dir);
    return dir;
  }

  fs::path plugin_tamsel() const { return client_->root() / "marketplace" / "plugin" / "tamsel"; }

  // The plugin, through the marketplace, with the client's own commands.
  void install_plugin() {
    const fs::path market = marketplace();
    RunResult added = client_->claude({"plugin", "marketplace", "add", market.string()});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    RunResult installed = client_->claude({"plugin", "install", "vmr@brisel"});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }

  // A deferred message of 200 KB from alice to tester, for the hooks alone,
  // then the prompt "take a look", whose tool call brings its first part:
  // the message, the request that shows part 1, and its count of parts.
  struct LongLook {
    std::string body;
    MessagesApi::Request first;
    int count = 0;
  };
  LongLook take_a_look_at_a_long_message() {
    LongLook look;
    look.body = "head-11\n";
    while (look.body.size() < 200 * 1024) {
      look.body += "line " + std::to_string(look.body.size()) + " & <more> \"quoted\"\n";
    }
    look.body += "tail-12";
    const std::size_t from = api_.count();
    RunResult deferred =
        client_->run(plugin_tamsel(), {"send", "--deferred", "tester", "alice"}, look.body);
    EXPECT_EQ(deferred.exit_code, 0) << deferred.out << deferred.err;
    client_->type("take a look");
    look.first = await("part=\"1 of ", from);
    const std::size_t of = look.first.turn.find("part=\"1 of ") + 11;
    look.count = std::stoi(look.first.turn.substr(of, look.first.turn.find('"', of) - of));
    return look;
  }

  // In the context that `last` carries, each part of the message from
  // alice in `count` parts once, and the parts joined.
  void expect_each_part_once(const MessagesApi::Request& last, int count,
                             const std::string& body) {
    const std::string context = MessagesApi::context_text(last.body);
    const std::string of = " of " + std::to_string(count) + "\"";
    for (int k = 1; k <= count; ++k) {
      const std::string part = "part=\"" + std::to_string(k) + of;
      std::size_t times = 0;
      for (std::size_t at = 0; (at = context.find(part, at)) != std::string::npos; ++at) ++times;
      EXPECT_EQ(times, 1u) << part;
    }
    std::string joined;
    for (const HookItem& item : hook_items(context)) {
      if (!item.part.empty() && item.from == "alice") joined += item.body;
    }
    EXPECT_EQ(joined, body);
  }

  // The request matching `pattern` from index `from` on; ends the test
  // when none comes.
  MessagesApi::Request await(const std::string& pattern, std::size_t from = 0) {
    std::optional<MessagesApi::Request> found = api_.await(pattern, from, 120s);
    if (!found) fail("no request matched " + pattern);
    return *found;
  }

  // The same while the client goes on making requests: a road of many turns
  // takes as long as the machine makes it take, and ends the test only once
  // the requests stop coming.
  MessagesApi::Request await_while_requests_come(const std::string& pattern, std::size_t from) {
    std::optional<MessagesApi::Request> found;
    eventually_while_progressing(
        [&] { return (found = api_.await(pattern, from, 0s)).has_value(); },
        [&] { return static_cast<long long>(api_.count()); }, 120s);
    if (!found) fail("no request matched " + pattern);
    return *found;
  }

  std::string last_turns() const {
    std::string out;
    const auto requests = api_.requests();
    for (std::size_t i = requests.size() > 6 ? requests.size() - 6 : 0; i < requests.size(); ++i) {
      out += "--- " + std::to_string(i) + "\n" + requests[i].turn.substr(0, 1500) + "\n";
    }
    return out;
  }

  std::size_t count_since(std::size_t from, const std::string& needle) const {
    std::size_t n = 0;
    const auto requests = api_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].turn.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  MessagesApi api_;
  std::unique_ptr<RealClient> client_;
};

// What the psyche and the Self's model answer, the plugin's executable
// being `tamsel`. The psyche's turns are told apart by what only they hold:
// psyche.md, the "[Current time:" line.
void script(MessagesApi& api, const std::string& tamsel) {
  const std::string psyche_turn = "[Current time:{*}";
  api.answer("You are tester-psyche, the psyche", "Ready.");
  api.answer(psyche_turn + "question-1", "[REPLY]answer-1[/REPLY]");
  api.answer(psyche_turn, "Noted.");

  // The line a hook hands a Self whose listener is down, done as it says:
  // first with a short watch again, so that it expires once more, then as
  // written.
  const std::string rearm = "<tamsel-rearm id=\"tester\">{*}, command {$}</tamsel-rearm>";
  api.call(rearm, "Monitor",
           {{"description", "vmr event"}, {"timeout_ms", 3000}, {"command", "$1"}}, "rearm", 1);
  api.call(rearm, "Monitor",
           {{"description", "vmr event"}, {"timeout_ms", 1800000}, {"command", "$1"}}, "rearm");

  // /vmr:live tester, step by step.
  api.call("<command-name>/vmr:live</command-name>", "Bash",
           {{"command", "\"$TAMSEL\" whoami"}, {"description", "Show this session's agent"}}, "whoami", 1);
  api.call("[tool_result toolu_whoami_", "Monitor",
           {{"description", "vmr event"},
            {"timeout_ms", 3000},
            {"command", "\"$TAMSEL\" poll tester listen --live"}},
           "arm", 1);
  api.call("[tool_result toolu_arm_", "Bash",
           {{"command", "\"$TAMSEL\" live start tester"}, {"description", "Start the psyche"}},
           "start", 1);
  api.answer("[tool_result toolu_start_", "tester is live.", 1);

  // /vmr:commune as its text says: who this session is, by the executable
  // the text names, then the brief to it as a quoted here-document.
  api.call("<command-name>/vmr:commune</command-name>{*}Run `\"{$}\" whoami`", "Bash",
           {{"command", "\"$1\" whoami"}, {"description", "Show this session's agent"}}, "cwhoami",
           1);
  api.call("[tool_result toolu_cwhoami_{*}] tester", "Bash",
           {{"command", "\"" + tamsel +
                            "\" live commune tester <<'EOF'\n<live-context>\ncommune-brief-7\n"
                            "</live-context>\n<project-context>\nproject-brief-8\n"
                            "</project-context>\nEOF"},
            {"description", "Send the psyche a commune"}},
           "commune", 1);
  api.answer("[tool_result toolu_commune_", "Sent.", 1);
  // A look around, which a tool call of its own brings the waiting messages to.
  api.call("take a look", "Bash", {{"command", "true"}, {"description", "Look around"}}, "look", 1);
  // A long message's parts: the end of a turn asks for the call that brings
  // the next, done as it says; the first part notices are done as they ask,
  // and from then on the model ends its turn at each part, its work done, a
  // dozen times at least (past the client's cap of 8 Stop blocks in a row,
  // which the calls between them reset).
  const nlohmann::json bring = {{"command", "true"}, {"description", "Bring the next part"}};
  api.call("Stop hook feedback:{*}[tamsel: a long message is waiting for you", "Bash", bring, "ask");
  api.call("[Long message: part ", "Bash", bring, "notice", 12);
  api.answer("[Long message: part ", "Noted.");
  api.call("sign off now", "Bash",
           {{"command", "\"$TAMSEL\" live signoff tester -m final-words-9"},
            {"description", "Sign off"}},
           "signoff", 1);
}

TEST_F(RealClientTest, ALiveSelfStaysReachableFromInstallToSignoff) {
  script(api_, plugin_tamsel().string());

  install_plugin();
  if (HasFatalFailure()) return;
  RunResult listed = client_->claude({"plugin", "list"});
  EXPECT_NE(listed.out.find("vmr@brisel"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("enabled"), std::string::npos) << listed.out;

  // A Self's session: the session-start hook exports the plugin's
  // executable, the Stop hook hands the primer once.
  open_session();
  client_->type("hello");
  const MessagesApi::Request hello = await("hello");
  EXPECT_NE(hello.body.dump().find("Monitor"), std::string::npos) << "the Monitor tool is offered";
  await("<vmr-primer>");
  std::string exports;
  for (const auto& file : fs::recursive_directory_iterator(client_->config_dir() / "session-env")) {
    if (file.is_regular_file()) exports += read_file(file.path());
  }
  EXPECT_NE(exports.find("export TAMSEL=\"" + plugin_tamsel().string() + "\""), std::string::npos)
      << exports;

  // /vmr:live: the listener under a short monitor, then the psyche with its
  // real boot turn.
  client_->type("/vmr:live tester");
  const MessagesApi::Request started = await("[tool_result toolu_start_");
  EXPECT_NE(started.turn.find("STARTED"), std::string::npos) << started.turn;
  await("You are tester-psyche, the psyche");

  // The monitor expires (during /vmr:live's last steps or after them, as
  // the client's timer has it): the hooks hand the model the line that
  // arms it again, and again at the next expiry, until it is armed for the
  // longest watch.
  await("Monitor expired");
  const MessagesApi::Request line = await("<tamsel-rearm id=\"tester\">");
  EXPECT_NE(line.turn.find("timeout_ms 1800000, command \"$TAMSEL\" poll tester listen --live"),
            std::string::npos)
      << line.turn;
  await("[tool_result toolu_rearm_{*}] Monitor started (task {*}, expires in 30m");
  EXPECT_GE(count_since(0, "[tool_result toolu_rearm_"), 2u);

  // Idle, past two expiries: the psyche's REPLY reaches the Self's model as
  // an event of the re-armed listener.
  const std::size_t idle = api_.count();
  RunResult sent = client_->run(plugin_tamsel(), {"send", "tester-psyche", "tester"}, "question-1");
  ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  const MessagesApi::Request reply = await("<task-notification>{*}answer-1", idle);
  EXPECT_NE(reply.turn.find("vmr event"), std::string::npos) << reply.turn;

  // A message of 200 KB for the hooks alone, with nobody typing after the
  // prompt whose tool call brings its first part: each part's notice, and
  // each end of the turn as many times as it takes, asks for the call that
  // brings the next. No part goes as a Stop hook's reason (which the client
  // keeps twice, and caps in a row), so the context that the last request
  // carries holds each part once, and they join to the message.
  const std::size_t looking = api_.count();
  const auto [long_body, first, count] = take_a_look_at_a_long_message();
  ASSERT_GE(count, 20);
  const std::string n = std::to_string(count);
  const MessagesApi::Request last =
      await_while_requests_come("part=\"" + n + " of " + n + "\"", first.index + 1);
  EXPECT_EQ(count_since(looking, "take a look"), 1u) << last_turns();
  EXPECT_GE(count_since(looking, "Stop hook feedback:"), static_cast<std::size_t>(count - 14))
      << "the ends of the turn asked for the parts the notices did not";
  expect_each_part_once(last, count, long_body);
  EXPECT_EQ(client_->screen().find("consecutive times"), std::string::npos);

  // A commune sent as one who runs the client unattended would: the session
  // resumed in print mode (beside the idle terminal) with /vmr:commune
  // under the dontAsk permission mode, which asks nobody and refuses every
  // call the command does not allow. It runs the here-document that the
  // command's text prescribes, and the brief reaches the psyche.
  const std::string session = Json::parse(
      read_file(client_->vmr_home() / "tamselery" / "tester" / "info.json"))["session_id"];
  const std::size_t communing = api_.count();
  RunResult communed =
      client_->claude({"-p", "--resume", session, "--permission-mode", "dontAsk", "/vmr:commune"});
  EXPECT_EQ(communed.exit_code, 0) << communed.out << communed.err;
  ASSERT_EQ(count_since(communing, "has been denied"), 0u) << last_turns();
  const MessagesApi::Request prescribed =
      await("<command-name>/vmr:commune</command-name>", communing);
  EXPECT_NE(prescribed.turn.find("\"" + plugin_tamsel().string() + "\" live commune <ID> <<'EOF'"),
            std::string::npos)
      << prescribed.turn;
  const MessagesApi::Request delivered = await("[tool_result toolu_commune_", communing);
  EXPECT_TRUE(delivered.turn.find("commune delivered to tester-psyche") != std::string::npos ||
              delivered.turn.find("commune spooled to tester-psyche") != std::string::npos)
      << delivered.turn;
  await("[Current time:{*}commune-brief-7{*}project-brief-8", communing);

  // The signoff: the psyche's last turn, the wrapper ends, and the listener
  // that ends with it is not armed again.
  const std::size_t signing = api_.count();
  client_->type("sign off now");
  const MessagesApi::Request signed_off = await("[tool_result toolu_signoff_", signing);
  EXPECT_NE(signed_off.turn.find("SIGNED_OFF:tester"), std::string::npos) << signed_off.turn;
  await("[Current time:{*}final-words-9", signing);
  client_->type("are we done");
  await("are we done", signing);
  EXPECT_EQ(count_since(signing, "<tamsel-rearm"), 0u) << last_turns();
  EXPECT_TRUE(eventually([&] { return client_->running("_psyche-wrapper") == 0; }, 60s))
      << read_file(client_->vmr_home() / "logs" / "psyche-wrapper-tester.log");
}

// A long message in parts when the session is cleared: part 1 came with a
// tool call and the model ended its turn, asked or not; then /clear (a new
// session id), one typed prompt whose answer makes no tool call, and nobody
// types after it. The end of that turn asks the new session for the call
// that brings the message, which starts again for it, and the whole of it
// reaches the model in the new session, each part once in its context.
TEST_F(RealClientTest, AMessageInPartsReachesTheSessionAfterAClear) {
  const nlohmann::json bring = {{"command", "true"}, {"description", "Bring the next part"}};
  // /vmr:ready tester, step by step, with the longest watch.
  api_.call("<command-name>/vmr:ready</command-name>", "Bash",
            {{"command", "\"$TAMSEL\" whoami"}, {"description", "Show this session's agent"}},
            "whoami", 1);
  api_.call("[tool_result toolu_whoami_", "Monitor",
            {{"description", "vmr event"},
             {"timeout_ms", 1800000},
             {"command", "\"$TAMSEL\" poll tester listen"}},
            "arm", 1);
  api_.answer("[tool_result toolu_arm_", "tester listens.", 1);
  // Before the clear: a look whose call brings part 1; the model ends its
  // turn there, and once more when the end of the turn asks for the next.
  api_.call("take a look", "Bash", {{"command", "true"}, {"description", "Look around"}}, "look", 1);
  api_.answer("[tool_result toolu_look_{*}[Long message: part 1 of ", "Later.", 1);
  api_.answer("Stop hook feedback:{*}[tamsel: a long message is waiting for you", "Later.", 1);
  // After it: a prompt answered in words alone, then the model does what
  // the requests and the notices ask.
  api_.answer("after the clear", "Fine.", 1);
  api_.call("Stop hook feedback:{*}[tamsel: a long message is waiting for you", "Bash", bring, "ask");
  api_.call("[Long message: part ", "Bash", bring, "notice", 12);
  api_.answer("[Long message: part ", "Noted.");

  install_plugin();
  if (HasFatalFailure()) return;
  open_session();
  client_->type("hello");
  await("<vmr-primer>");
  client_->type("/vmr:ready tester");
  await("[tool_result toolu_arm_");
  const fs::path perch = client_->vmr_home() / "tamselery" / "tester";
  auto session_of_perch = [&] {
    return Json::parse(read_file(perch / "info.json")).value("session_id", "");
  };
  ASSERT_TRUE(eventually([&] { return fs::exists(perch / "ready"); }, 60s))
      << "the listener never set its perch up";

  const auto [long_body, first, count] = take_a_look_at_a_long_message();
  ASSERT_GE(count, 20);
  await("Stop hook feedback:{*}[tamsel: a long message is waiting for you", first.index + 1);
  // The session that the hooks have served so far.
  const std::string before = session_of_perch();

  // The clear, typed as that turn ends (the client runs it once the turn
  // is over); the session-start hook writes the new id into the perch's
  // record, and only then comes the next prompt.
  client_->type("/clear");
  ASSERT_TRUE(eventually([&] {
    const std::string now = session_of_perch();
    return !now.empty() && now != before;
  }, 60s)) << "the clear gave the perch no new session";
  const std::size_t cleared = api_.count();
  client_->type("after the clear");
  await("after the clear", cleared);
  const std::string n = std::to_string(count);
  const MessagesApi::Request last =
      await_while_requests_come("part=\"" + n + " of " + n + "\"", cleared);
  EXPECT_EQ(count_since(cleared, "take a look"), 0u) << "the context was cleared";
  await("Stop hook feedback:{*}a long message is waiting for you: its parts come", cleared);
  EXPECT_NE(MessagesApi::context_text(last.body).find("after the clear"), std::string::npos);
  expect_each_part_once(last, count, long_body);
  EXPECT_EQ(client_->screen().find("consecutive times"), std::string::npos);
}

// One request to the stand-in at `port`, read to the close of the connection.
std::string post(int port, const Json& body) {
  const std::string text = body.dump();
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The stand-in's patterns are plain text, found by search: a turn of any
// size is matched (a regular expression would recurse once a character on
// a long request), its groups reach the reply, in both forms of answer.
TEST(MessagesApiStandIn, ScriptsTurnsOfAnySizeByPlainText) {
  struct Case {
    const char* pattern;
    const char* text;
    std::optional<std::vector<std::string>> groups;
  };
  const Case cases[] = {
      {"run", "the run", std::vector<std::string>{}},
      {"a{*}b", "b then a then b", std::vector<std::string>{}},
      {"a{*}b", "b then a", std::nullopt},
      {"x {$}, y {$}.", "x 1, y 2. x 3, y 4.", std::vector<std::string>{"1", "2"}},
      {"(task {$})", "(task b7) (task c8)", std::vector<std::string>{"b7"}},
      {"to {$}", "up to the end", std::vector<std::string>{"the end"}},
      {"[x]{*}", "[x] and more", std::vector<std::string>{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessagesApi::match(c.pattern, c.text), c.groups) << c.pattern;

  MessagesApi api;
  api.call("<line id=\"t\">{*}, command {$}</line>", "Monitor", {{"command", "$1"}}, "arm");
  api.answer("first{*}second", "both");
  const int port = std::stoi(api.base_url().substr(api.base_url().rfind(':') + 1));
  const std::string filler(1 << 20, 'a');
  const Json plain = {
      {"model", "m"},
      {"messages",
       {{{"role", "user"},
         {"content", filler + "<line id=\"t\">do, command run it</line>" + filler}}}}};
  const std::string answer = post(port, plain);
  const Json message = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(message["content"][0]["input"]["command"], "run it") << answer.substr(0, 500);
  Json streamed = {{"model", "m"},
                   {"stream", true},
                   {"messages", {{{"role", "user"}, {"content", "first" + filler + "second"}}}}};
  const std::string events = post(port, streamed);
  EXPECT_NE(events.find("text/event-stream"), std::string::npos) << events;
  EXPECT_NE(events.find(R"({"text":"both","type":"text_delta"})"), std::string::npos) << events;
  streamed["messages"][0]["content"] = "second" + filler + "first";
  EXPECT_NE(post(port, streamed).find(R"({"text":"ok","type":"text_delta"})"), std::string::npos);
  EXPECT_EQ(api.count(), 3u);
}

}  // namespace
}  // namespace tamsel::test
