#include "cli/shell_tokens.hpp"

#include <algorithm>
#include <cstdint>

namespace tamsel::cli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  auto byte = [&](std::uint32_t value) { out += static_cast<char>(value); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    byte(0xC0 | (code >> 6));
    byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    byte(0xE0 | (code >> 12));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  } else {
    byte(0xF0 | (code >> 18));
    byte(0x80 | ((code >> 12) & 0x3F));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  }
}

// The body of an unquoted here-document as the shell hands it on: a
// backslash before $, `, \ or a line feed is taken away (the last joins two
// lines).
std::string unescape_here_document(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t at = 0; at < body.size(); ++at) {
    const char next = at + 1 < body.size() ? body[at + 1] : '\0';
    if (body[at] == '\\' && (next == '$' || next == '`' || next == '\\' || next == '\n')) {
      if (next != '\n') out += next;
      ++at;
    } else {
      out += body[at];
    }
  }
  return out;
}

// A backquoted command line as the shell reads it: a backslash before $, `
// or \ is taken away.
std::string unescape_backquoted(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    if (text[at] == '\\' && (next == '$' || next == '`' || next == '\\')) {
      out += next;
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

// The one-letter escapes of $'…' and the characters they stand for.
constexpr std::string_view kEscapeLetters = "abeEfnrtv\\'\"?";
constexpr std::string_view kEscaped = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";

class Lexer {
 public:
  explicit Lexer(std::string_view line) : line_(line) {}

  std::vector<ShellToken> read() {
    while (at_ < line_.size()) step();
    end_word();
    awaiting_target_.reset();
    return std::move(tokens_);
  }

 private:
  struct HereDocument {
    std::size_t token;
    std::string delimiter;
    bool strip_tabs;
    bool quoted;
  };

  char peek(std::size_t ahead = 1) const {
    return at_ + ahead < line_.size() ? line_[at_ + ahead] : '\0';
  }

  void step() {
    const char c = line_[at_];
    if (is_blank(c)) {
      end_word();
      ++at_;
    } else if (c == '\n') {
      operator_token(1);
      here_document_bodies();
    } else if (c == '#' && !in_word_) {
      const std::size_t end = line_.find('\n', at_);
      at_ = end == std::string_view::npos ? line_.size() : end;
    } else if (c == '\'') {
      single_quoted();
    } else if (c == '"') {
      ++at_;
      double_quoted();
    } else if (c == '\\') {
      escaped();
    } else if (c == '$') {
      dollar(false);
    } else if (c == '`') {
      backquoted();
    } else if ((c == '<' || c == '>') && peek() == '(') {
      // A process substitution is a word.
      substitution(at_ + 1);
    } else if (c == '<' || c == '>' || (c == '&' && peek() == '>')) {
      redirection();
    } else if (c == '(') {
      open_paren();
    } else if (c == ')') {
      operator_token(1);
    } else if (c == ';') {
      operator_token(peek() != ';' ? (peek() == '&' ? 2 : 1) : (peek(2) == '&' ? 3 : 2));
    } else if (c == '&') {
      operator_token(peek() == '&' ? 2 : 1);
    } else if (c == '|') {
      operator_token(peek() == '|' || peek() == '&' ? 2 : 1);
    } else {
      word_ += c;
      in_word_ = true;
      ++at_;
    }
  }

  // The position of the bracket that closes the one at `open` (`(` or
  // `{`), past quotations and substitutions inside; the end of the line when
  // none does.
  std::size_t closing(std::size_t open) const {
    const char opens = line_[open];
    const char closes = opens == '(' ? ')' : '}';
    int depth = 0;
    for (std::size_t at = open; at < line_.size(); ++at) {
      const char c = line_[at];
      if (c == '\\') {
        ++at;
      } else if (c == '\'') {
        const std::size_t end = line_.find('\'', at + 1);
        if (end == std::string_view::npos) return line_.size();
        at = end;
      } else if (c == '"' || c == '`') {
        for (++at; at < line_.size() && line_[at] != c; ++at) {
          if (line_[at] == '\\') ++at;
        }
        if (at >= line_.size()) return line_.size();
      } else if (c == opens) {
        ++depth;
      } else if (c == closes && --depth == 0) {
        return at;
      }
    }
    return line_.size();
  }

  // The text from `from` up to the bracket that closes the one at `open`,
  // kept in the word as written; at_ goes past it.
  std::string_view take_bracketed(std::size_t from, std::size_t open) {
    const std::size_t close = closing(open);
    const std::string_view whole = line_.substr(from, close - from);
    word_ += whole;
    if (close < line_.size()) word_ += line_[close];
    in_word_ = true;
    at_ = close < line_.size() ? close + 1 : close;
    return whole.substr(open - from + 1);
  }

  // `$(…)`, `<(…)`, `>(…)`: a command line of its own inside the word.
  void substitution(std::size_t open) { substitutions_.emplace_back(take_bracketed(at_, open)); }

  void backquoted() {
    const std::size_t from = at_;
    std::size_t at = at_ + 1;
    while (at < line_.size() && line_[at] != '`') at += line_[at] == '\\' ? 2u : 1u;
    const std::size_t end = at < line_.size() ? at : line_.size();
    substitutions_.push_back(unescape_backquoted(line_.substr(from + 1, end - from - 1)));
    word_ += line_.substr(from, (end < line_.size() ? end + 1 : end) - from);
    in_word_ = true;
    at_ = end < line_.size() ? end + 1 : end;
  }

  // `$…` outside single quotes: kept as written, but a quotation of its
  // own ($'…', and $"…" outside double quotes) is read as one.
  void dollar(bool in_double_quotes) {
    const char next = peek();
    if (next == '(' && peek(2) == '(') {
      (void)take_bracketed(at_, at_ + 1);  // $((…)): arithmetic runs nothing
    } else if (next == '(') {
      substitution(at_ + 1);
    } else if (next == '{') {
      (void)take_bracketed(at_, at_ + 1);
    } else if (next == '\'' && !in_double_quotes) {
      ++at_;
      ansi_c_quoted();
    } else if (next == '"' && !in_double_quotes) {
      at_ += 2;
      double_quoted();
    } else {
      word_ += '$';
      in_word_ = true;
      ++at_;
    }
  }

  // `(` ends a word, but an array's `=(…)` and a pattern's `@(…)` belong
  // to theirs; `((…))` where a word would begin is arithmetic. Looking for
  // the end of `((` is bounded for the whole line (past the bound, `((` is
  // read as two parentheses), so that no line makes the reading quadratic.
  void open_paren() {
    if (in_word_ && !word_.empty()) {
      const char last = word_.back();
      if (last == '=' || last == '@' || last == '!' || last == '+' || last == '*' || last == '?') {
        (void)take_bracketed(at_, at_);
        return;
      }
    }
    if (!in_word_ && peek() == '(' && probed_ < 2 * line_.size()) {
      const std::size_t inner = closing(at_ + 1);
      probed_ += inner - at_;
      if (inner + 1 < line_.size() && line_[inner + 1] == ')') {
        ShellToken token;
        token.kind = ShellTokenKind::Arithmetic;
        token.text = std::string(line_.substr(at_ + 2, inner - at_ - 2));
        tokens_.push_back(std::move(token));
        at_ = inner + 2;
        return;
      }
    }
    operator_token(1);
  }

  void operator_token(std::size_t length) {
    end_word();
    awaiting_target_.reset();
    ShellToken token;
    token.kind = ShellTokenKind::Operator;
    token.text = std::string(line_.substr(at_, length));
    tokens_.push_back(std::move(token));
    at_ += length;
  }

  // A redirection's operator, with the file descriptor that a word of
  // digits just before it names; its target is the next word.
  void redirection() {
    std::optional<int> fd;
    if (in_word_ && !quoted_ && !word_.empty() && word_.size() <= 9 &&
        word_.find_first_not_of("0123456789") == std::string::npos) {
      fd = std::stoi(word_);
      word_.clear();
      in_word_ = false;
      substitutions_.clear();
    }
    end_word();
    awaiting_target_.reset();
    std::string_view op;
    for (std::string_view candidate :
         {"&>>", "&>", "<<<", "<<-", "<<", "<&", "<>", "<", ">>", ">&", ">|", ">"}) {
      if (line_.substr(at_).starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    ShellToken token;
    token.kind = ShellTokenKind::Redirection;
    token.text = std::string(op);
    token.redirects_input = op[0] == '<' ? fd.value_or(0) == 0 : fd == 0;
    tokens_.push_back(std::move(token));
    awaiting_target_ = tokens_.size() - 1;
    at_ += op.size();
  }

  void end_word() {
    if (in_word_) {
      if (awaiting_target_) {
        target(*awaiting_target_);
        awaiting_target_.reset();
      } else {
        ShellToken token;
        token.text = std::move(word_);
        token.quoted = quoted_;
        token.substitutions = std::move(substitutions_);
        tokens_.push_back(std::move(token));
      }
    }
    word_.clear();
    substitutions_.clear();
    in_word_ = false;
    quoted_ = false;
  }

  // The word just read is the target of the redirection tokens_[index].
  void target(std::size_t index) {
    ShellToken& token = tokens_[index];
    token.substitutions = std::move(substitutions_);
    if (token.text == "<<<") {
      token.input = word_ + '\n';
    } else if (token.text == "<<" || token.text == "<<-") {
      token.input = std::string();
      pending_.push_back({index, word_, token.text == "<<-", quoted_});
    }
  }

  // After a line feed, the bodies of the here-documents that the line
  // before it opened, one after another; each ends at a line that holds
  // its delimiter alone (without its leading tabs for `<<-`), or at the end.
  void here_document_bodies() {
    for (const HereDocument& document : pending_) {
      std::string body;
      while (at_ < line_.size()) {
        const std::size_t end = line_.find('\n', at_);
        std::string_view text = line_.substr(at_, end == std::string_view::npos ? end : end - at_);
        at_ = end == std::string_view::npos ? line_.size() : end + 1;
        if (document.strip_tabs)
          text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
        if (text == document.delimiter) break;
        body += text;
        body += '\n';
      }
      ShellToken& token = tokens_[document.token];
      token.input = document.quoted ? std::move(body) : unescape_here_document(body);
    }
    pending_.clear();
  }

  // 'text': every character as it stands.
  void single_quoted() {
    in_word_ = quoted_ = true;
    const std::size_t close = line_.find('\'', at_ + 1);
    const std::size_t end = close == std::string_view::npos ? line_.size() : close;
    word_ += line_.substr(at_ + 1, end - at_ - 1);
    at_ = end == line_.size() ? end : end + 1;
  }

  // "text", from just past its opening quote: a backslash escapes only $ `
  // " \ and a line feed; substitutions keep their meaning.
  void double_quoted() {
    in_word_ = quoted_ = true;
    while (at_ < line_.size() && line_[at_] != '"') {
      const char c = line_[at_];
      const char next = peek();
      if (c == '\\' && (next == '$' || next == '`' || next == '"' || next == '\\')) {
        word_ += next;
        at_ += 2;
      } else if (c == '\\' && next == '\n') {
        at_ += 2;
      } else if (c == '$') {
        dollar(true);
      } else if (c == '`') {
        backquoted();
      } else {
        word_ += c;
        ++at_;
      }
    }
    if (at_ < line_.size()) ++at_;
  }

  // $'text', from its quote: the escapes of C, \e, \cX and \uXXXX decoded.
  void ansi_c_quoted() {
    in_word_ = quoted_ = true;
    ++at_;
    while (at_ < line_.size() && line_[at_] != '\'') {
      if (line_[at_] != '\\' || at_ + 1 >= line_.size()) {
        word_ += line_[at_++];
        continue;
      }
      const char e = line_[at_ + 1];
      at_ += 2;
      const std::size_t letter = kEscapeLetters.find(e);
      if (letter != std::string_view::npos) {
        word_ += kEscaped[letter];
      } else if (e == 'c') {
        if (at_ < line_.size()) word_ += static_cast<char>(line_[at_++] & 0x1F);
      } else if (e == 'x' || e == 'u' || e == 'U') {
        numbered_escape(e);
      } else if (e >= '0' && e <= '7') {
        unsigned value = static_cast<unsigned>(e - '0');
        for (int more = 0; more < 2 && at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '7';
             ++more) {
          value = value * 8 + static_cast<unsigned>(line_[at_++] - '0');
        }
        word_ += static_cast<char>(value & 0xFF);
      } else {
        word_ += '\\';
        word_ += e;
      }
    }
    if (at_ < line_.size()) ++at_;
  }

  // \xHH, \uHHHH, \UHHHHHHHH, the hex digits just read past the letter.
  void numbered_escape(char letter) {
    const int most = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
    std::uint32_t value = 0;
    int digits = 0;
    while (digits < most && at_ < line_.size() && hex_value(line_[at_]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(line_[at_++]));
      ++digits;
    }
    if (digits == 0) {
      word_ += '\\';
      word_ += letter;
    } else if (letter == 'x') {
      word_ += static_cast<char>(value);
    } else if (value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
      append_utf8(word_, value);
    }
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
  bool quoted_ = false;
  std::vector<std::string> substitutions_;
  std::optional<std::size_t> awaiting_target_;
  std::vector<HereDocument> pending_;
  std::size_t probed_ = 0;  // characters scanned for the ends of `((`
  std::vector<ShellToken> tokens_;
};

}  // namespace

std::vector<ShellToken> shell_tokens(std::string_view line) {
  if (line.size() > kShellLineMax) return {};
  return Lexer(line).read();
}

}  // namespace tamsel::cli
