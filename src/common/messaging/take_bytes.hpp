#pragma once
// How much text one take of what waits hands out: it ends with the message
// whose room brings it to `limit`. A message's room is its sender and body
// in bytes, or what `room` says it takes where the take is shown (a hook's
// block, where it is escaped). A long message, one whose room is above
// `long_from` or that `room` says cannot be shown whole at all, counts for
// nothing: the first `long_ones` of them are taken, and those after them
// are passed over, left where they wait, so that the take goes on past any
// number of them to the messages behind (a hook, whose reply cannot hold
// such a message whole, shows those first).

#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsel {

// The room a message takes where the take is shown; nothing when it is too
// long to be shown whole there.
using MessageRoom = std::optional<std::size_t> (*)(std::string_view from, std::string_view body);

struct TakeBytes {
  std::size_t limit = static_cast<std::size_t>(-1);
  std::size_t long_from = static_cast<std::size_t>(-1);
  std::size_t long_ones = 0;
  MessageRoom room = nullptr;
  std::size_t used = 0;
  // A long message was passed over: more waits than the take holds.
  bool passed = false;

  constexpr TakeBytes() = default;
  // A plain limit.
  constexpr TakeBytes(std::size_t bytes) : limit(bytes) {}  // NOLINT: a limit is a budget

  enum class Step {
    take,       // taken, and the take goes on
    take_last,  // taken, and the take ends with it
    pass,       // left where it waits, and the take goes on
  };
  constexpr Step step(std::string_view from, std::string_view body) {
    const std::optional<std::size_t> size =
        room ? room(from, body) : std::optional(from.size() + body.size());
    if (!size || *size > long_from) {
      if (long_ones == 0) {
        passed = true;
        return Step::pass;
      }
      --long_ones;
      return Step::take;
    }
    used += *size;
    return used < limit ? Step::take : Step::take_last;
  }
  constexpr bool spent() const { return used >= limit; }
};

}  // namespace tamsel
