// The plugin folder as Claude Code takes it: the manifest, the hooks file
// whose commands run the built binary from the plugin's root, the slash
// commands every text of the system points to, and the version switch that
// brings an older installed version the newer hooks file.

#include <regex>
#include <sstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/command_tree.hpp"
#include "cli/parse.hpp"
#include "common/claude/handoff.hpp"
#include "support/background.hpp"
#include "support/git_repo.hpp"
#include "support/run_binary.hpp"
#include "support/scratch_home.hpp"
#include "tamsel/psyche_sync_setup.hpp"
#include "tamsel/session_resume.hpp"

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

// "/vmr:<name>" in a text leads to commands/<name>.md.
std::set<std::string> slash_commands_in(const std::string& text) {
  static const std::regex named("/vmr:([a-z][a-z-]*)");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST_F(PluginTest, EverySlashCommandTheSystemNamesIsThere) {
  const std::string texts = live_perch_block("pemrose") + listener_perch_block("pemrose") +
                            orphan_warning_block("pemrose") + std::string(kSyncDisabledLine) +
                            run_tamsel({"live", "pick-spec", "--help"}).out;
  const std::set<std::string> named = slash_commands_in(texts);
  EXPECT_EQ(named, (std::set<std::string>{"commune", "force-stop", "live", "psyche-sync-setup",
                                          "ready"}));
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(kPlugin / "commands")) {
    present.insert(entry.path().stem().string());
  }
  EXPECT_EQ(present, named);
}

// Every `"$TAMSEL" ...` command a slash command prescribes is one the binary
// parses, with its placeholders filled in.
TEST_F(PluginTest, TheSlashCommandsRunCommandsTheBinaryKnows) {
  static const std::regex span("`\"\\$TAMSEL\"( [^`]*)?`");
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
