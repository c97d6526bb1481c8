/*
 * Walks the words of a command line once, left to right, against a command tree. A Parser holds
 * the cursor into the words and the path of commands entered so far. parse_command resets the
 * per-command state through begin and hands each word to the long-option, short-option, subcommand
 * or positional handler. On a subcommand word it finishes the current command and recurses into
 * the subcommand's own ParseResult. store converts each value to the argument's declared type, and
 * finish checks conflicts and required arguments and fills defaults. Every failure, help and
 * version requests included, leaves as a ParseError.
 */
#include "cli/parser.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "cli/help.hpp"
#include "cli/suggest.hpp"
#include "base/utf8.hpp"

namespace tamsel::cli {
namespace {

// Marks an argument that no word has given. Being the largest index, it also serves as the
// starting value for a list's std::min.
constexpr std::size_t kNotGiven = std::numeric_limits<std::size_t>::max();
// Capacity of given_at_. begin aborts on a command with more arguments, so indexing given_at_ by
// argument position stays in range.
constexpr std::size_t kMaxArgs = 16;

// A lone "-" is one character long, so it counts as a value, not an option.
bool looks_like_option(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

// Text and paths take any word; numbers only digits.
bool takes_any_word(const ArgDef& arg) {
  return arg.type == ValueType::Text || arg.type == ValueType::Path;
}

// Invalid UTF-8 in the word is replaced lossily, so the failure text itself stays valid UTF-8.
std::string quoted(std::string_view word) {
  std::string out(1, '\'');
  out += utf8::to_valid_lossy(word);
  out += '\'';
  return out;
}

// The tip for an option-looking word that was meant as a positional value.
std::string pass_as_value(std::string_view word) {
  return "to pass " + quoted(word) + " as a value, use '-- " + utf8::to_valid_lossy(word) + "'";
}

// How an argument is named in a failure: `<PERIOD>`, `--timeout <TIMEOUT>`, `--once`.
// Formatted rather than added up, so that GCC 12's false -Wrestrict does not
// arise where it is inlined.
std::string display(const ArgDef& arg) {
  switch (arg.form) {
    case ArgForm::Positional:
      return fmt::format("<{}>", value_name(arg.id));
    case ArgForm::List:
      return fmt::format("<{}>...", value_name(arg.id));
    case ArgForm::Switch:
      return fmt::format("--{}", long_name(arg.id));
    case ArgForm::Option:
      return fmt::format("--{} <{}>", long_name(arg.id), value_name(arg.id));
  }
  return {};
}

// Reached only on an inconsistency in the command tree itself, never on user input. It prints and
// aborts instead of returning a ParseError.
[[noreturn]] void tree_defect(std::string_view what) {
  std::fprintf(stderr, "internal error: command tree: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

// Digits alone, after one '-' or none: a whole number, of any size.
bool is_whole_number(std::string_view word) {
  // "-5" counts here, so a negative number can be reported as out of range rather than as not a
  // number.
  if (word.starts_with('-')) word.remove_prefix(1);
  return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digit loop rejects signs, spaces and the empty word before from_chars runs, leaving only
// overflow or exceeding max. For example, "4294967296" against the u32 max fails on value > max,
// while twenty nines already fail inside from_chars.
std::optional<std::uint64_t> parse_unsigned(std::string_view word, std::uint64_t max) {
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || end != word.data() + word.size() || value > max) return std::nullopt;
  return value;
}

class Parser {
 public:
  // The path starts at the root. Words are viewed, not copied, so they must outlive the parse.
  Parser(const CommandDef& root, std::span<const std::string_view> words)
      : words_(words), path_{&root} {}

  // result is filled in place, and its subcommand chain grows as subcommands are entered.
  std::optional<ParseError> parse(ParseResult& result) { return parse_command(result); }

 private:
  std::span<const std::string_view> words_;
  std::size_t next_ = 0;  // index of the next word to read
  std::vector<const CommandDef*> path_;

  // Per-command state.
  const CommandDef* command_ = nullptr;
  ParseResult* result_ = nullptr;
  // Indexed like command().args. The word index serves both as a given-flag and to order the two
  // sides of a conflict.
  std::array<std::size_t, kMaxArgs> given_at_{};  // word index where each argument came
  std::size_t positionals_taken_ = 0;
  bool only_positionals_ = false;  // after `--`, or once a trailing list has begun

  // Each error copies path_ as it stands now, so its usage line belongs to the deepest command
  // reached.
  ParseError error(ErrorKind kind, std::string message, std::vector<std::string> tips = {}) {
    return ParseError{kind, std::move(message), std::move(tips), path_};
  }

  const CommandDef& command() const { return *command_; }
  bool has_subcommands() const { return !command_->subcommands.empty(); }

  // Resets every per-command field because the same Parser is reused as it descends. Each argument
  // gets an empty entry in tree order, which store and finish index by position.
  void begin(const CommandDef& command, ParseResult& result) {
    if (command.args.size() > kMaxArgs) tree_defect("too many arguments in one command");
    command_ = &command;
    result_ = &result;
    given_at_.fill(kNotGiven);
    positionals_taken_ = 0;
    only_positionals_ = false;
    result.args.clear();
    result.args.reserve(command.args.size());
    for (const ArgDef& arg : command.args) result.args.push_back({std::string(arg.id), {}});
  }

  std::optional<ParseError> parse_command(ParseResult& result) {
    begin(*path_.back(), result);
    // Remembers where this command's words begin, so help_on_empty can tell a command given alone
    // from one followed by words.
    const std::size_t first = next_;
    while (next_ < words_.size()) {
      // next_ advances before the word is handled, so take_option can consume the following word
      // as a value by moving next_ again.
      const std::size_t at = next_++;
      const std::string_view word = words_[at];
      if (only_positionals_) {
        if (auto e = take_positional(word, at)) return e;
      } else if (word == "--") {
        // With subcommands there is no positional for "--" to serve, so it is refused as an
        // unexpected word.
        if (has_subcommands()) return unexpected(word);
        only_positionals_ = true;
      } else if (word.starts_with("--")) {
        if (auto e = take_long(word, at)) return e;
      } else if (looks_like_option(word)) {
        if (auto e = take_short(word, at)) return e;
      } else if (has_subcommands()) {
        // The first non-option word ends this command's words. Everything after it, options
        // included, belongs to the subcommand.
        return enter_subcommand(word, result);
      } else {
        if (auto e = take_positional(word, at)) return e;
      }
    }
    if (has_subcommands()) {
      // Only when no word at all followed this command. A command given with only options still
      // reaches the missing-subcommand check.
      if (next_ == first && command().help_on_empty)
        return error(ErrorKind::DisplayHelpOnEmpty, "");
      if (command().subcommand_required) {
        return error(ErrorKind::MissingSubcommand,
                     "a subcommand is required but one was not provided");
      }
    }
    return finish();
  }

  std::optional<ParseError> enter_subcommand(std::string_view word, ParseResult& result) {
    // A subcommand actually named help in the tree wins over the built-in help request.
    if (word == help_command().name && find_subcommand(command(), word) == nullptr) {
      return help_request();
    }
    const CommandDef* sub = find_subcommand(command(), word);
    if (sub == nullptr) return unknown_subcommand(command(), word);
    // The parent is finished before descending, so its conflicts, required arguments and defaults
    // are settled by the words before the subcommand alone.
    if (auto e = finish()) return e;
    result.subcommand = std::make_unique<ParseResult::Subcommand>();
    result.subcommand->name = std::string(sub->name);
    path_.push_back(sub);
    return parse_command(result.subcommand->result);
  }

  // `help [COMMAND]...`: the help of the command the words name.
  std::optional<ParseError> help_request() {
    // help is pushed so that a failure among the help words shows the usage of help itself. target
    // is the path without it.
    path_.push_back(&help_command());
    std::vector<const CommandDef*> target(path_.begin(), path_.end() - 1);
    while (next_ < words_.size()) {
      const std::string_view word = words_[next_++];
      // `help -h` shows the help of help, because path_ still ends with the help command.
      if (word == "-h" || word == "--help") return error(ErrorKind::DisplayHelp, "");
      const CommandDef& current = *target.back();
      // A command without subcommands ends the chain, so any further word has no place.
      if (looks_like_option(word) || current.subcommands.empty()) return unexpected(word);
      if (word == help_command().name && find_subcommand(current, word) == nullptr) {
        target.push_back(&help_command());
        continue;
      }
      const CommandDef* sub = find_subcommand(current, word);
      if (sub == nullptr) return unknown_subcommand(current, word);
      target.push_back(sub);
    }
    // Only a fully matched chain replaces the path, so the help shown is that of the last named
    // command. `help` alone gives the help of the command it was typed under.
    path_ = std::move(target);
    return error(ErrorKind::DisplayHelp, "");
  }

  std::optional<ParseError> unknown_subcommand(const CommandDef& parent, std::string_view word) {
    if (!utf8::is_valid(word)) return invalid_utf8();
    std::vector<std::string> names;
    for (const CommandDef& sub : parent.subcommands) {
      // Hidden subcommands are never suggested, while help always is.
      if (!sub.hidden) names.emplace_back(sub.name);
    }
    names.emplace_back(help_command().name);
    std::vector<std::string> tips;
    const auto near = near_names(word, names);
    // One near name gives the singular tip. Several are joined as 'a', 'b'.
    if (near.size() == 1) {
      tips.push_back("a similar subcommand exists: '" + near[0] + "'");
    } else if (!near.empty()) {
      std::string list;
      for (const auto& n : near) list += (list.empty() ? "'" : ", '") + n + "'";
      tips.push_back("some similar subcommands exist: " + list);
    }
    return error(ErrorKind::InvalidSubcommand, "unrecognized subcommand " + quoted(word),
                 std::move(tips));
  }

  ParseError invalid_utf8() {
    return error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
  }

  // A word that has no place: an unknown option or one positional too many.
  ParseError unexpected(std::string_view word, std::vector<std::string> tips = {}) {
    if (!utf8::is_valid(word)) return invalid_utf8();
    return error(ErrorKind::UnknownArgument, "unexpected argument " + quoted(word) + " found",
                 std::move(tips));
  }

  // The positional place the next value would fill; null when none is left.
  const ArgDef* next_free_positional() const {
    std::size_t index = 0;
    for (const ArgDef& arg : command().args) {
      if (arg.form == ArgForm::List) return &arg;
      // Positionals fill in tree order, with index counting the ones already filled. A List is
      // returned wherever it first appears, matching take_positional.
      if (arg.form == ArgForm::Positional && index++ >= positionals_taken_) return &arg;
    }
    return nullptr;
  }

  // Tips that show how to pass an option-looking word as a value are only
  // offered where that word could be taken: a number never begins with `-`.
  bool takes_dash_words() const {
    const ArgDef* place = next_free_positional();
    return place != nullptr && takes_any_word(*place);
  }

  // word is the whole word, used in the message and the -- tip. name is the part between -- and
  // any =, used to find near names.
  ParseError unknown_option(std::string_view word, std::string_view name) {
    std::vector<std::string> names;
    for (const ArgDef& arg : command().args) {
      if (arg.form == ArgForm::Option || arg.form == ArgForm::Switch) {
        names.push_back(long_name(arg.id));
      }
    }
    // help, and version where the command declares one, are suggested too, since take_long accepts
    // them.
    names.emplace_back("help");
    if (!command().version.empty()) names.emplace_back("version");
    std::vector<std::string> tips;
    const auto near = near_names(name, names);
    // Only the first near name is offered. The pass-as-value tip appears only when no near name
    // was found.
    if (!near.empty()) {
      tips.push_back("a similar argument exists: '--" + near[0] + "'");
    } else if (takes_dash_words()) {
      tips.push_back(pass_as_value(word));
    }
    return unexpected(word, std::move(tips));
  }

  std::optional<ParseError> take_long(std::string_view word, std::size_t at) {
    const std::string_view body = word.substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::optional<std::string_view> joined =
        eq == std::string_view::npos ? std::nullopt : std::optional(body.substr(eq + 1));
    // --version is answered only on a command that declares a version. Elsewhere it goes through
    // the ordinary lookup and fails as unknown.
    if (name == "help" || (name == "version" && !command().version.empty())) {
      // "--help=x" is refused, since these requests take no value.
      if (joined) return unexpected_value(*joined, "--" + std::string(name));
      return error(name == "help" ? ErrorKind::DisplayHelp : ErrorKind::DisplayVersion, "");
    }
    for (std::size_t i = 0; i < command().args.size(); ++i) {
      const ArgDef& arg = command().args[i];
      if ((arg.form == ArgForm::Option || arg.form == ArgForm::Switch) &&
          is_long_name_of(name, arg.id)) {
        return take_option(i, at, joined);
      }
    }
    // The name is checked for UTF-8 only after the lookup failed.
    if (!utf8::is_valid(name)) return invalid_utf8();
    return unknown_option(word, name);
  }

  std::optional<ParseError> take_short(std::string_view word, std::size_t at) {
    // word has at least two characters here, since looks_like_option required it.
    const char letter = word[1];
    if (word.size() == 2 && letter == 'h') return error(ErrorKind::DisplayHelp, "");
    if (word.size() == 2 && letter == 'V' && !command().version.empty()) {
      return error(ErrorKind::DisplayVersion, "");
    }
    for (std::size_t i = 0; i < command().args.size(); ++i) {
      const ArgDef& arg = command().args[i];
      // Only options match by short letter, so switches are reached only through their long name.
      // "-t30" and "-t=30" both give "30", while "-t" alone reads the next word.
      if (arg.short_name == letter && arg.form == ArgForm::Option) {
        std::string_view rest = word.substr(2);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        return take_option(i, at, word.size() == 2 ? std::nullopt : std::optional(rest));
      }
    }
    std::vector<std::string> tips;
    if (takes_dash_words()) tips.push_back(pass_as_value(word));
    return unexpected(word, std::move(tips));
  }

  ParseError unexpected_value(std::string_view value, const std::string& name) {
    return error(ErrorKind::UnexpectedValue, "unexpected value " + quoted(value) + " for '" + name +
                                                 "' found; no more were expected");
  }

  std::optional<ParseError> take_option(std::size_t index, std::size_t at,
                                        std::optional<std::string_view> joined) {
    const ArgDef& arg = command().args[index];
    // A repeat is refused even when it carries the same value.
    if (given_at_[index] != kNotGiven) {
      return error(ErrorKind::ArgumentRepeated,
                   "the argument '" + display(arg) + "' cannot be used multiple times");
    }
    given_at_[index] = at;
    if (arg.form == ArgForm::Switch) {
      // "--once=yes" on a switch is refused as an unexpected value.
      if (joined) return unexpected_value(*joined, display(arg));
      result_->args[index].values.emplace_back(true);
      return std::nullopt;
    }
    // The value comes from the joined part, else from a next word that is no option. For a
    // number-typed option, a word like "-5" is taken anyway, so `--timeout -5` reaches store and
    // is reported out of range.
    std::string_view value;
    if (joined) {
      value = *joined;
    } else if (next_ < words_.size() &&
               (!looks_like_option(words_[next_]) ||
                (!takes_any_word(arg) && is_whole_number(words_[next_])))) {
      // A number below zero is no option's name: it is this one's value,
      // out of its range.
      value = words_[next_++];
    } else {
      std::vector<std::string> tips;
      // The `--name=value` tip is offered only for text and path options, never for "--" itself.
      // It is built from the long name even when the short letter was used.
      if (next_ < words_.size() && words_[next_] != "--" && takes_any_word(arg)) {
        tips.push_back("to pass " + quoted(words_[next_]) + " as the value, use '--" +
                       long_name(arg.id) + "=" + utf8::to_valid_lossy(words_[next_]) + "'");
      }
      return error(ErrorKind::NoValue,
                   "a value is required for '" + display(arg) + "' but none was supplied",
                   std::move(tips));
    }
    return store(index, value);
  }

  std::optional<ParseError> take_positional(std::string_view word, std::size_t at) {
    // seen counts the positionals passed over. The first one at or beyond positionals_taken_ takes
    // the word.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < command().args.size(); ++i) {
      const ArgDef& arg = command().args[i];
      if (arg.form == ArgForm::List) {
        // A list keeps the index of its first word, which conflict ordering uses. Later words
        // leave it unchanged.
        given_at_[i] = std::min(given_at_[i], at);
        only_positionals_ = true;  // the list takes every word from here on
        return store(i, word);
      }
      if (arg.form != ArgForm::Positional) continue;
      if (seen++ < positionals_taken_) continue;
      ++positionals_taken_;
      given_at_[i] = at;
      return store(i, word);
    }
    // Every place is filled and there is no list, so this is one positional too many.
    return unexpected(word);
  }

  std::optional<ParseError> store(std::size_t index, std::string_view word) {
    const ArgDef& arg = command().args[index];
    auto& values = result_->args[index].values;
    // Each branch appends, so a List gathers one value per word.
    switch (arg.type) {
      case ValueType::Text:
        if (!utf8::is_valid(word)) return invalid_utf8();
        values.emplace_back(std::string(word));
        return std::nullopt;
      case ValueType::Path:
        // Paths take any bytes, unlike text, which is checked for UTF-8 above.
        values.emplace_back(std::filesystem::path(std::string(word)));
        return std::nullopt;
      case ValueType::U64:
      case ValueType::U32: {
        // For U32, max is 4294967295. "4294967296" fails here with "out of range" added, while
        // "12a" fails without it.
        const std::uint64_t max = arg.type == ValueType::U64
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : std::numeric_limits<std::uint32_t>::max();
        const auto number = parse_unsigned(word, max);
        if (!number) {
          std::string why = "invalid value " + quoted(word) + " for '" + display(arg) + "': ";
          if (is_whole_number(word)) why += "out of range, ";
          why += "expected a whole number from 0 to " + std::to_string(max);
          return error(ErrorKind::InvalidValue, std::move(why));
        }
        if (arg.type == ValueType::U64) {
          values.emplace_back(*number);
        } else {
          // The cast cannot narrow, because parse_unsigned already held the number within the u32
          // max.
          values.emplace_back(static_cast<std::uint32_t>(*number));
        }
        return std::nullopt;
      }
      case ValueType::Flag:
        break;
    }
    // Reached for Flag, which never takes a value.
    tree_defect("a value for a flag");
  }

  // After the last word of a command: conflicts, required arguments, defaults.
  std::optional<ParseError> finish() {
    const auto& args = command().args;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The check runs from whichever side declares the conflict, and only once both sides were
      // given.
      if (args[i].conflicts_with.empty() || given_at_[i] == kNotGiven) continue;
      const ArgDef* other = find_arg(command(), args[i].conflicts_with);
      if (other == nullptr) tree_defect("a conflict with an unknown argument");
      const std::size_t j = static_cast<std::size_t>(other - args.data());
      if (given_at_[j] == kNotGiven) continue;
      // The message names the later-given argument first, whichever side declared the conflict.
      // With one at word 0 and the other at word 3, the one at word 3 is said to conflict with the
      // one at word 0.
      const bool this_first = given_at_[i] < given_at_[j];
      const ArgDef& later = this_first ? *other : args[i];
      const ArgDef& earlier = this_first ? args[i] : *other;
      // Only the first conflict found is reported.
      return error(
          ErrorKind::ArgumentConflict,
          "the argument '" + display(later) + "' cannot be used with '" + display(earlier) + "'");
    }
    std::string missing;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Every missing required argument is listed, one per line, in tree order.
      if (args[i].required && given_at_[i] == kNotGiven) missing += "\n  " + display(args[i]);
    }
    if (!missing.empty()) {
      return error(ErrorKind::MissingRequiredArgument,
                   "the following required arguments were not provided:" + missing);
    }
    // Defaults come last, so a default never counts as given for the conflict and required checks.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (given_at_[i] != kNotGiven) continue;
      if (args[i].form == ArgForm::Switch) {
        // An absent switch reads false, so every switch ends with exactly one value.
        result_->args[i].values.emplace_back(false);
      } else if (args[i].default_value != nullptr) {
        // Defaults go through store like typed words. A default that fails to convert is a tree
        // defect and aborts.
        if (store(i, args[i].default_value)) tree_defect("a default that does not convert");
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::expected<ParseResult, ParseError> run_parser(const CommandDef& root,
                                                  std::span<const std::string_view> words) {
  ParseResult result;
  Parser parser(root, words);
  // On failure the partly filled result is dropped. Only a fully parsed line returns it.
  if (auto failure = parser.parse(result)) return std::unexpected(std::move(*failure));
  return result;
}

}  // namespace tamsel::cli
