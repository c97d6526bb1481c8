#pragma once
// How much text one take of what waits hands out: it ends with the message
// whose text brings it to `limit` bytes. A message longer than `long_from`
// counts for nothing, `long_ones` times at most, so that the take goes on
// past it to the messages behind it (a hook, whose reply cannot hold such a
// message whole, shows those first). Each one passed over is read all the
// same, which is what `long_ones` bounds.

#include <cstddef>

namespace tamsel {

struct TakeBytes {
  std::size_t limit = static_cast<std::size_t>(-1);
  std::size_t long_from = static_cast<std::size_t>(-1);
  std::size_t long_ones = 0;
  std::size_t used = 0;

  constexpr TakeBytes() = default;
  // A plain limit.
  constexpr TakeBytes(std::size_t bytes) : limit(bytes) {}  // NOLINT: a limit is a budget

  // One message of `size` bytes taken; false when the take ends with it.
  constexpr bool go_on(std::size_t size) {
    if (size > long_from && long_ones > 0) {
      --long_ones;
      return true;
    }
    used += size;
    return used < limit;
  }
  constexpr bool spent() const { return used >= limit; }
};

}  // namespace tamsel
