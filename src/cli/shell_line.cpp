#include "cli/shell_line.hpp"

#include "cli/shell_tokens.hpp"

namespace tamsel::cli {
namespace {

// The simple commands of a line's tokens, read as one flat list: a compound
// command's reserved words start the command after them, and what runs
// nothing is passed over.
class Grammar {
 public:
  Grammar(std::vector<ShellToken> tokens, int depth) : tokens_(std::move(tokens)), depth_(depth) {}

  std::vector<ShellCommand> read() {
    for (at_ = 0; at_ < tokens_.size(); ++at_) take(tokens_[at_]);
    end_command();
    return std::move(commands_);
  }

 private:
  // Where a `case` stands: in a pattern (up to its `)`) or in the commands
  // after it (up to `;;`, `;&`, `;;&` or `esac`).
  enum class Case { Pattern, Body };

  const ShellToken* next() const { return at_ + 1 < tokens_.size() ? &tokens_[at_ + 1] : nullptr; }

  bool next_is(ShellTokenKind kind, std::string_view text = {}) const {
    const ShellToken* token = next();
    return token && token->kind == kind && !token->quoted && (text.empty() || token->text == text);
  }

  // Passes over the next token, which runs nothing but may hold
  // substitutions that do.
  void skip() {
    ++at_;
    substitutions_of(tokens_[at_]);
  }

  void substitutions_of(const ShellToken& token) {
    if (depth_ <= 0) return;
    for (const std::string& line : token.substitutions) {
      for (ShellCommand& command : read_shell_line(line, depth_ - 1)) {
        commands_.push_back(std::move(command));
      }
    }
  }

  bool in_pattern() const { return !cases_.empty() && cases_.back() == Case::Pattern; }

  void take(const ShellToken& token) {
    substitutions_of(token);
    switch (token.kind) {
      case ShellTokenKind::Arithmetic:
        return;
      case ShellTokenKind::Redirection:
        if (token.redirects_input) current_.input = token.input;
        return;
      case ShellTokenKind::Operator:
        operator_token(token.text);
        return;
      case ShellTokenKind::Word:
        word(token);
        return;
    }
  }

  void operator_token(const std::string& op) {
    if (in_pattern()) {
      if (op == ")") {
        cases_.back() = Case::Body;
        start_ = true;
      } else if (op == "|") {
        fresh_pattern_ = false;
      }
      return;
    }
    // `name ()` before a function's body names it.
    if (op == "(" && current_.words.size() == 1 && next_is(ShellTokenKind::Operator, ")")) {
      current_ = {};
      ++at_;
      start_ = true;
      return;
    }
    end_command();
    if (!cases_.empty() && (op == ";;" || op == ";&" || op == ";;&")) {
      cases_.back() = Case::Pattern;
      fresh_pattern_ = true;
    }
  }

  void word(const ShellToken& token) {
    if (in_pattern()) {
      if (fresh_pattern_ && !token.quoted && token.text == "esac") {
        cases_.pop_back();
        start_ = true;
      }
      fresh_pattern_ = false;
      return;
    }
    if (start_ && !token.quoted && reserved(token.text)) return;
    current_.words.push_back(token.text);
    start_ = false;
  }

  // A reserved word where a command begins: true when it is one, and the
  // words it governs that run nothing are passed over.
  bool reserved(const std::string& word) {
    for (std::string_view starts :
         {"!", "{", "}", "if", "then", "elif", "else", "fi", "while", "until", "do", "done"}) {
      if (word == starts) return true;
    }
    if (word == "esac") {
      if (!cases_.empty()) cases_.pop_back();
      return true;
    }
    if (word == "time") {
      // `time -p`; with another option it is the program of that name.
      if (!next_is(ShellTokenKind::Word) || !next()->text.starts_with('-')) return true;
      if (next()->text != "-p") return false;
      skip();
      return true;
    }
    if (word == "for" || word == "select") {
      if (next_is(ShellTokenKind::Word) || next_is(ShellTokenKind::Arithmetic)) skip();
      if (next_is(ShellTokenKind::Word, "in")) {
        while (next() && next()->kind != ShellTokenKind::Operator) skip();
      }
      return true;
    }
    if (word == "case") {
      if (next() && next()->kind == ShellTokenKind::Word) skip();
      while (next_is(ShellTokenKind::Operator, "\n")) skip();
      if (next_is(ShellTokenKind::Word, "in")) skip();
      cases_.push_back(Case::Pattern);
      fresh_pattern_ = true;
      return true;
    }
    if (word == "[[") {
      while (next() &&
             !(next()->kind == ShellTokenKind::Word && !next()->quoted && next()->text == "]]")) {
        skip();
      }
      if (next()) skip();
      return true;
    }
    if (word == "function") {
      if (next() && next()->kind == ShellTokenKind::Word) skip();
      if (next_is(ShellTokenKind::Operator, "(") && at_ + 2 < tokens_.size() &&
          tokens_[at_ + 2].kind == ShellTokenKind::Operator && tokens_[at_ + 2].text == ")") {
        at_ += 2;
      }
      return true;
    }
    return false;
  }

  void end_command() {
    if (!current_.words.empty()) commands_.push_back(std::move(current_));
    current_ = {};
    start_ = true;
  }

  std::vector<ShellToken> tokens_;
  int depth_;
  std::size_t at_ = 0;
  ShellCommand current_;
  bool start_ = true;  // the next word stands where a command begins
  std::vector<Case> cases_;
  bool fresh_pattern_ = false;  // no word of the pattern read yet
  std::vector<ShellCommand> commands_;
};

struct ShellOptions {
  bool command_string = false;  // -c
  bool reads_input = false;     // -s
  std::size_t operand = 0;      // the first word past the options
};

std::optional<ShellOptions> shell_options(const ShellWords& words, std::size_t at) {
  if (at >= words.size() || !names_shell(words[at])) return std::nullopt;
  ShellOptions options;
  std::size_t next = at + 1;
  while (next < words.size()) {
    const std::string_view word = words[next];
    if (word == "--" || word == "-") {
      ++next;
      break;
    }
    if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
    ++next;
    if (word.starts_with("--")) {
      // --login, --norc, ...; bash's --rcfile and --init-file take the next
      // word as their value.
      if (word == "--rcfile" || word == "--init-file") ++next;
      continue;
    }
    // A cluster of one-letter options; -o and -O (and +o, +O) take the
    // next word as their value.
    bool takes_value = false;
    for (char letter : word.substr(1)) {
      if (letter == 'c' && word[0] == '-') options.command_string = true;
      if (letter == 's' && word[0] == '-') options.reads_input = true;
      if (letter == 'o' || letter == 'O') takes_value = true;
    }
    if (takes_value) ++next;
  }
  options.operand = next;
  return options;
}

}  // namespace

std::vector<ShellCommand> read_shell_line(std::string_view line, int depth) {
  return Grammar(shell_tokens(line), depth).read();
}

std::vector<ShellWords> split_shell_line(std::string_view line) {
  std::vector<ShellWords> words;
  for (ShellCommand& command : read_shell_line(line)) words.push_back(std::move(command.words));
  return words;
}

std::string_view command_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return word.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

bool names_shell(std::string_view word) {
  const std::string_view name = command_name(word);
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"}) {
    if (name == shell) return true;
  }
  return false;
}

std::optional<std::string_view> shell_command_string(const ShellWords& words, std::size_t at) {
  auto options = shell_options(words, at);
  if (!options || !options->command_string || options->operand >= words.size()) {
    return std::nullopt;
  }
  return words[options->operand];
}

std::optional<std::string_view> shell_script(const ShellCommand& command, std::size_t at) {
  auto options = shell_options(command.words, at);
  if (!options) return std::nullopt;
  if (options->command_string) return shell_command_string(command.words, at);
  if ((options->reads_input || options->operand >= command.words.size()) && command.input) {
    return *command.input;
  }
  return std::nullopt;
}

}  // namespace tamsel::cli
