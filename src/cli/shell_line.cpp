#include "cli/shell_line.hpp"

namespace tamsel::cli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// How a word written without quotes reads as a redirection: not at all, as
// a whole one (`2>&1`, `>log`), or as its operator alone, whose target is
// the next word (`2>`, `>>`).
enum class Redirection { None, Whole, OperatorOnly };

Redirection redirection_of(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size() && word[at] >= '0' && word[at] <= '9') ++at;
  const std::string_view rest = word.substr(at);
  for (std::string_view op : {"&>>", "&>", ">>", ">&", ">|", "<<<", "<<", "<&", "<>", ">", "<"}) {
    if (rest.starts_with(op)) {
      return rest.size() == op.size() ? Redirection::OperatorOnly : Redirection::Whole;
    }
  }
  return Redirection::None;
}
bool ends_command(char c) { return c == ';' || c == '&' || c == '|' || c == '\n'; }

class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}

  std::vector<ShellWords> read() {
    while (at_ < line_.size()) {
      const char c = line_[at_];
      if (is_blank(c)) {
        end_word();
        ++at_;
      } else if (ends_command(c) && !in_redirection()) {
        end_command();
        ++at_;
      } else if (c == '\'') {
        single_quoted();
      } else if (c == '"') {
        double_quoted();
      } else if (c == '\\') {
        escaped();
      } else {
        word_ += c;
        in_word_ = true;
        ++at_;
      }
    }
    end_command();
    return std::move(commands_);
  }

 private:
  // The `&` of `2>&1`, `<&3` or `&>file` is part of a redirection.
  bool in_redirection() const {
    if (line_[at_] != '&') return false;
    const bool after = in_word_ && (word_.ends_with('>') || word_.ends_with('<'));
    return after || (at_ + 1 < line_.size() && line_[at_ + 1] == '>');
  }

  // A redirection, and the target of one written apart, is no word of
  // the command.
  void end_word() {
    if (in_word_) {
      const Redirection redirection = quoted_ ? Redirection::None : redirection_of(word_);
      if (target_next_) {
        target_next_ = false;
      } else if (redirection == Redirection::OperatorOnly) {
        target_next_ = true;
      } else if (redirection == Redirection::None) {
        current_.push_back(std::move(word_));
      }
    }
    word_.clear();
    in_word_ = false;
    quoted_ = false;
  }

  void end_command() {
    end_word();
    target_next_ = false;
    if (!current_.empty()) commands_.push_back(std::move(current_));
    current_.clear();
  }

  // 'text': every character as it stands.
  void single_quoted() {
    in_word_ = quoted_ = true;
    const std::size_t close = line_.find('\'', at_ + 1);
    const std::size_t end = close == std::string_view::npos ? line_.size() : close;
    word_ += line_.substr(at_ + 1, end - at_ - 1);
    at_ = end == line_.size() ? end : end + 1;
  }

  // "text": a backslash escapes only $ ` " \ and a line feed.
  void double_quoted() {
    in_word_ = quoted_ = true;
    ++at_;
    while (at_ < line_.size() && line_[at_] != '"') {
      const char c = line_[at_];
      if (c == '\\' && at_ + 1 < line_.size()) {
        const char next = line_[at_ + 1];
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          word_ += next;
          at_ += 2;
          continue;
        }
        if (next == '\n') {
          at_ += 2;
          continue;
        }
      }
      word_ += c;
      ++at_;
    }
    if (at_ < line_.size()) ++at_;
  }

  // \c outside quotes: the character itself; a backslash before a line feed
  // joins the lines.
  void escaped() {
    if (at_ + 1 >= line_.size()) {
      ++at_;
      return;
    }
    if (line_[at_ + 1] != '\n') {
      word_ += line_[at_ + 1];
      in_word_ = quoted_ = true;
    }
    at_ += 2;
  }

  std::string_view line_;
  std::size_t at_ = 0;
  std::string word_;
  bool in_word_ = false;
  bool quoted_ = false;       // the word holds a quote or a backslash
  bool target_next_ = false;  // the next word is a redirection's target
  ShellWords current_;
  std::vector<ShellWords> commands_;
};

}  // namespace

std::vector<ShellWords> split_shell_line(std::string_view line) { return Reader(line).read(); }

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
  if (at >= words.size() || !names_shell(words[at])) return std::nullopt;
  bool given_c = false;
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
      if (letter == 'c' && word[0] == '-') given_c = true;
      if (letter == 'o' || letter == 'O') takes_value = true;
    }
    if (takes_value) ++next;
  }
  if (!given_c || next >= words.size()) return std::nullopt;
  return words[next];
}

}  // namespace tamsel::cli
