/*
 * Builds the argument words for child copies of the program through ChildLine. ChildLine records
 * options and positionals in call order and decides only at the end whether the positionals must
 * move behind `--`. Each exported function fixes one command's word order.
 */
#include "cli/child_args.hpp"

#include <algorithm>

namespace tamsel::cli {
namespace {

// A lone "-" stays a plain word, while "-a" or "--x" reads as an option.
bool reads_as_option(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

// Words in their usual order; positionals that would read as options move
// behind `--`, option values that would are joined to their option.
class ChildLine {
 public:
  explicit ChildLine(std::string_view command) : command_(command) {}

  ChildLine& positional(std::string_view value) {
    items_.push_back({std::string(value), true});
    return *this;
  }
  ChildLine& option(std::string_view name, std::string_view value) {
    // A value like "-a" is joined as "--parent=-a" so the child cannot take it for an option of
    // its own; other values stay as two words.
    if (reads_as_option(value)) {
      items_.push_back({std::string(name) + "=" + std::string(value), false});
    } else {
      items_.push_back({std::string(name), false});
      items_.push_back({std::string(value), false});
    }
    return *this;
  }
  ChildLine& flag(std::string_view name) {
    items_.push_back({std::string(name), false});
    return *this;
  }

  std::vector<std::string> words() const {
    std::vector<std::string> out{command_};
    // One option-like positional is enough to move all of them, keeping their order, so the child
    // sees the same positional sequence either way.
    const bool separate = std::any_of(items_.begin(), items_.end(), [](const Item& item) {
      return item.positional && reads_as_option(item.word);
    });
    for (const Item& item : items_) {
      if (!separate || !item.positional) out.push_back(item.word);
    }
    // For example, psyche_poll_args with psyche id "-x" and self id "s" gives: poll --psyche
    // --parent s --once -- -x listen.
    if (separate) {
      out.emplace_back("--");
      for (const Item& item : items_) {
        if (item.positional) out.push_back(item.word);
      }
    }
    return out;
  }

 private:
  struct Item {
    std::string word;
    bool positional;
  };
  std::string command_;
  std::vector<Item> items_;
};

}  // namespace

std::vector<std::string> poll_handoff_args(const Poll& running) {
  ChildLine line("poll");
  line.positional(running.id).positional("listen");
  // --psyche wins when both are set, so at most one mode flag is passed.
  if (running.psyche) {
    line.flag("--psyche");
  } else if (running.live) {
    line.flag("--live");
  }
  return line.words();
}

std::vector<std::string> psyche_poll_args(std::string_view psyche_id, std::string_view self_id,
                                          std::uint64_t pulse_period) {
  ChildLine line("poll");
  line.positional(psyche_id).positional("listen").flag("--psyche").option("--parent", self_id);
  // A period of 0 leaves the option out entirely.
  if (pulse_period > 0) line.option("--pulse-interval", std::to_string(pulse_period));
  line.flag("--once");
  return line.words();
}

std::vector<std::string> psyche_wrapper_args(std::string_view self_id, std::uint64_t period,
                                             std::uint32_t gen, std::string_view session_name,
                                             bool pulse_psyche) {
  ChildLine line("_psyche-wrapper");
  line.positional(self_id)
      .positional(std::to_string(period))
      .positional(std::to_string(gen))
      .positional(session_name)
      .positional(pulse_psyche ? "1" : "0");
  return line.words();
}

std::vector<std::string> spine_wrapper_args(std::string_view spine_id, std::string_view touch_id) {
  ChildLine line("_spine-wrapper");
  line.positional(spine_id).positional(touch_id);
  return line.words();
}

std::vector<std::string> touch_wrapper_args(std::string_view spine_id, std::string_view touch_id) {
  ChildLine line("_touch-wrapper");
  line.positional(spine_id).positional(touch_id);
  return line.words();
}

std::vector<std::string> echo_commune_args(const EchoCommune& fire) {
  ChildLine line("_echo-commune");
  if (fire.force) line.flag("--force");
  if (fire.forward_to_self) line.flag("--forward-to-self");
  line.positional(fire.session_uuid).positional(fire.self_id).positional(fire.psyche_id);
  return line.words();
}

}  // namespace tamsel::cli
