// The plugin folder as Claude Code takes it: the manifest, the hooks file
// whose commands run the built binary from the plugin's root, the slash
// commands every text of the system points to (those that run without
// asking allowed no more than they run), and the version switch that brings
// an older installed version the newer hooks file.

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/command_tree.hpp"
#include "cli/parse.hpp"
#include "common/claude/handoff.hpp"
#include "common/context/drift_directive.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "tamsel/auto_pick.hpp"
#include "tamsel/doctor/sync.hpp"
#include "tamsel/primer.hpp"
#include "tamsel/psyche_sync_setup.hpp"
#include "tamsel/session_resume.hpp"
#include "common/tracked/sync_prompt.hpp"
#include "tamsel/version_remind.hpp"

namespace tamsel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kPlugin = TAMSEL_PLUGIN_DIR;

class PluginTest : public HomeTest {
 protected:
  // A copy of the plugin folder as installed: the built executable inside
  // (linked, or copied where a link cannot be made).
  fs::path install(const fs::path& root) {
    fs::create_directories(root.parent_path());
    fs::copy(kPlugin, root, fs::copy_options::recursive);
    fs::remove(root / "tamsel");  // one a developer put into the folder
    std::error_code ec;
    fs::create_hard_link(tamsel_binary(), root / "tamsel", ec);
    if (ec) fs::copy_file(tamsel_binary(), root / "tamsel");
    return root;
  }
};

TEST_F(PluginTest, TheManifestNamesThePluginThatShipsThisVersion) {
  const Json manifest = Json::parse(read_file(kPlugin / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(manifest["name"], "vmr");
  EXPECT_TRUE(PLUGIN_KEY.starts_with(manifest["name"].get<std::string>() + "@"));
  EXPECT_EQ(manifest["version"], std::string(cli::kProgramVersion));
  EXPECT_EQ(manifest["description"], std::string(cli::kProgramAbout));
}

TEST_F(PluginTest, EachHookEventRunsItsCommandFromThePluginRoot) {
  struct Hook {
    std::string event, matcher, command;
  };
  const std::vector<Hook> expected = {
      {"SessionStart", "", "plugin-session-start"},
      {"SubagentStart", "", "hook-subagent-start"},
      {"SubagentStop", "", "hook-subagent-stop"},
      {"Notification", "idle_prompt", "hook-idle"},
      {"UserPromptSubmit", "", "hook-prompt"},
      {"PreToolUse", "*", "hook-check"},
      {"Stop", "", "hook-subagent-stop"},
  };
  const std::string prefix = "\"${CLAUDE_PLUGIN_ROOT}/tamsel\" ";
  std::vector<Hook> found;
  std::vector<std::string> lines;
  const Json hooks = Json::parse(read_file(kPlugin / "hooks" / "hooks.json"));
  for (const auto& [event, groups] : hooks.at("hooks").items()) {
    for (const Json& group : groups) {
      for (const Json& hook : group.at("hooks")) {
        EXPECT_EQ(hook.at("type"), "command");
        const std::string line = hook.at("command");
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        found.push_back({event, group.value("matcher", ""), line.substr(prefix.size())});
        lines.push_back(line);
      }
    }
  }
  EXPECT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < std::min(found.size(), expected.size()); ++i) {
    EXPECT_EQ(found[i].event, expected[i].event);
    EXPECT_EQ(found[i].matcher, expected[i].matcher) << found[i].event;
    EXPECT_EQ(found[i].command, expected[i].command) << found[i].event;
  }

  // The client runs each line through a shell, the plugin root in the
  // environment; a root with a blank in it must do.
  const fs::path root = install(scratch.root() / "plugin cache" / "1.11.21");
  for (const std::string& line : lines) {
    Background hook(Background::Program{"/bin/sh"}, {"-c", line},
                    {"CLAUDE_PLUGIN_ROOT=" + root.string()});
    EXPECT_EQ(hook.wait(), 0) << line << "\n" << hook.err();
    EXPECT_EQ(hook.err().find("error:"), std::string::npos) << line << "\n" << hook.err();
  }
}

// The help of a command and of everything under it.
void append_help(const cli::CommandDef& command, std::string& out) {
  out += std::string(command.about) + "\n";
  for (const cli::ArgDef& arg : command.args) out += std::string(arg.help) + "\n";
  for (const cli::CommandDef& sub : command.subcommands) append_help(sub, out);
}

SyncSettings failing(std::string reason) {
  SyncSettings settings;
  settings.state = SyncState::Failing;
  settings.last_failure_reason = std::move(reason);
  return settings;
}

// Every text of ours that a session or its user reads: what the hooks hand
// a session, psyche.md, the offers and reminders, the doctor's sync rows,
// the commands' answers and help, the slash commands and the README.
std::string every_text() {
  std::string texts =
      build_primer_body() + live_perch_block("pemrose") + listener_perch_block("pemrose") +
      orphan_warning_block("pemrose") + reorientation_block("pemrose", true) +
      reorientation_block("pemrose", false) +
      wrapper::psyche_instructions("pemrose", "pemrose-psyche") + build_sync_prompt_block() +
      std::string(kDriftDirective) + auto_pick_reply("{}") +
      build_block_reason("1.11.20", "1.11.21", "2026-05-01", "2026-05-22", 2, true) +
      std::string(kSyncDisabledLine) + run_tamsel({"psyche-sync-setup"}).err;
  SyncSettings unset, declined;
  declined.state = SyncState::Declined;
  for (const SyncSettings& settings :
       {unset, declined, failing("user-disabled"), failing("remote-404"), failing("timeout")}) {
    for (const DiagResult& row : sync_rows(settings, "2026-05-22T10:00:00Z")) {
      texts += row.detail + "\n";
    }
  }
  append_help(cli::build_command_tree(), texts);
  for (const auto& entry : fs::directory_iterator(kPlugin / "commands")) {
    texts += read_file(entry.path());
  }
  return texts + read_file(kPlugin.parent_path() / "README.md");
}

// The slash commands a text names: ours as "/vmr:<name>", and bare ones,
// "/<name>" after a blank, a quote or a bracket and not part of a path.
struct SlashCommands {
  std::set<std::string> ours, bare;
};

SlashCommands slash_commands_in(const std::string& text) {
  static const std::regex ours("/vmr:([a-z][a-z0-9-]*)");
  static const std::regex bare("(?:^|[\\s`\"'(])/([a-z][a-z0-9-]*)(?![\\w/-]|[.:]\\w)");
  SlashCommands named;
  for (std::sregex_iterator it(text.begin(), text.end(), ours), end; it != end; ++it) {
    named.ours.insert((*it)[1]);
  }
  for (std::sregex_iterator it(text.begin(), text.end(), bare), end; it != end; ++it) {
    named.bare.insert((*it)[1]);
  }
  return named;
}

// Claude Code runs a plugin's commands as "/vmr:<name>" only; a bare name
// is one of its own or nothing at all.
TEST_F(PluginTest, EverySlashCommandATextNamesIsOneTheClientRuns) {
  const SlashCommands named = slash_commands_in(every_text());
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(kPlugin / "commands")) {
    present.insert(entry.path().stem().string());
  }
  EXPECT_EQ(named.ours, present) << "a command named and missing, or one that nothing names";
  const std::set<std::string> client_commands = {"clear", "compact"};
  for (const std::string& name : named.bare) {
    EXPECT_TRUE(client_commands.contains(name)) << "/" << name << " is no command the client runs";
  }
}

// Every command a slash command prescribes is one the binary parses, with
// its placeholders filled in. It names the executable from the session's
// environment or by the plugin's own root, which the client fills in.
TEST_F(PluginTest, TheSlashCommandsRunCommandsTheBinaryKnows) {
  static const std::regex span(R"re(`"(?:\$TAMSEL|\$\{CLAUDE_PLUGIN_ROOT\}/tamsel)"( [^`]*)?`)re");
  for (const auto& entry : fs::directory_iterator(kPlugin / "commands")) {
    const std::string text = read_file(entry.path());
    EXPECT_TRUE(text.starts_with("---\ndescription: ")) << entry.path();
    std::size_t commands = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
      std::string words = (*it)[1];
      words = std::regex_replace(words, std::regex("\"<[^>]*>\""), "x");
      words = std::regex_replace(words, std::regex("<[^>]*>"), "pemrose");
      std::vector<std::string> args{"tamsel"};
      std::istringstream split(words);
      for (std::string word; split >> word;) args.push_back(word);
      EXPECT_TRUE(cli::parse_command_line(args).has_value()) << entry.path() << ": " << it->str();
      ++commands;
    }
    EXPECT_GT(commands, 0u) << entry.path();
  }
}

// The command of the binary that `words` name, one word a level; null when
// they name none.
const cli::CommandDef* command_named(const std::string& words) {
  const cli::CommandDef* command = &cli::build_command_tree();
  std::istringstream split(words);
  for (std::string word; command && split >> word;) command = cli::find_subcommand(*command, word);
  return command;
}

// A slash command that runs without asking: its frontmatter allows the
// client to run, unasked, each Bash command it prescribes, and no more: one
// rule a command of the binary, by the plugin's own root (the client
// substitutes it in both places), exact or with its arguments (":*").
TEST_F(PluginTest, AnUnattendedSlashCommandMayRunWhatItPrescribesAndNothingElse) {
  static const std::regex rule(
      R"re(Bash\("\$\{CLAUDE_PLUGIN_ROOT\}/tamsel"((?: [a-z-]+)+)(:\*)?\))re");
  static const std::regex run(
      R"re("\$\{CLAUDE_PLUGIN_ROOT\}/tamsel"((?: [^ `\n<]+| <[A-Z]+>)*))re");
  std::set<std::string> unattended;
  for (const auto& entry : fs::directory_iterator(kPlugin / "commands")) {
    const std::string text = read_file(entry.path());
    const std::size_t close = text.find("\n---\n");
    ASSERT_NE(close, std::string::npos) << entry.path();
    const std::string front = text.substr(0, close + 1);
    const std::string body = text.substr(close + 5);
    const std::size_t line = front.find("\nallowed-tools: ");
    if (line == std::string::npos) {
      EXPECT_EQ(text.find("${CLAUDE_PLUGIN_ROOT}"), std::string::npos) << entry.path();
      continue;
    }
    unattended.insert(entry.path().stem().string());
    std::string rules = front.substr(line + 16);
    rules = rules.substr(0, rules.find('\n'));
    std::vector<std::pair<std::string, bool>> allowed;  // the words, with arguments or not
    std::size_t from = 0;
    while (from <= rules.size()) {
      const std::size_t comma = std::min(rules.find(", ", from), rules.size());
      const std::string one = rules.substr(from, comma - from);
      std::smatch m;
      if (!std::regex_match(one, m, rule)) {
        ADD_FAILURE() << entry.path() << ": " << one;
      } else {
        const cli::CommandDef* command = command_named(m[1]);
        EXPECT_TRUE(command && command->subcommands.empty()) << entry.path() << ": " << one;
        allowed.emplace_back(std::string(m[1]).substr(1), m[2].matched);
      }
      from = comma + 2;
    }
    std::size_t runs = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), run), end; it != end; ++it, ++runs) {
      std::string words = (*it)[1];
      if (!words.empty()) words.erase(0, 1);  // the blank after the executable
      const bool covered = std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) {
        return words == a.first || (a.second && words.starts_with(a.first + " "));
      });
      EXPECT_TRUE(covered) << entry.path() << ": " << it->str() << " would ask for approval";
    }
    EXPECT_GT(runs, 0u) << entry.path();
    // The client asks before any command over a variable such as $TAMSEL.
    EXPECT_EQ(body.find("$TAMSEL"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(unattended.contains("commune"));
}

TEST_F(PluginTest, AnOlderInstalledVersionTakesTheNewerHooksFile) {
  const fs::path cache = scratch.root() / "cache";
  const fs::path older = install(cache / "1.11.20");
  write_file(older / "hooks" / "hooks.json", R"({"hooks":{}})");
  const fs::path newer = install(cache / "1.11.21");
  fs::remove(newer / "tamsel");
  write_file(newer / "tamsel", "the newer executable");
  const fs::path env = scratch.root() / "claude-env";

  Background start(Background::Program{older / "tamsel"}, {"plugin-session-start"},
                   {"CLAUDE_ENV_FILE=" + env.string()});
  EXPECT_EQ(start.wait(), 0) << start.err();
  EXPECT_NE(start.err().find("[tamsel] version trampoline: upgrading from 1.11.20 to 1.11.21\n"),
            std::string::npos)
      << start.err();
  EXPECT_EQ(read_file(older / "hooks" / "hooks.json"), read_file(kPlugin / "hooks" / "hooks.json"));
  EXPECT_EQ(read_file(older / "tamsel"), "the newer executable");
  EXPECT_NE(read_file(env).find("export TAMSEL=\"" + (newer / "tamsel").string() + "\"\n"),
            std::string::npos)
      << read_file(env);
}

}  // namespace
}  // namespace tamsel::test
