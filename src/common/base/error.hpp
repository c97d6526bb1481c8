#pragma once
// The error value that travels through std::expected when a module has no
// error type of its own, and the few fatal exits the system has.

#include <expected>
#include <string>
#include <string_view>

namespace tamsel {

// One human-readable line; callers outside the program see it as is.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The failure value for a Result<T> of any T.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Ends the process with `message` on standard error. Only the fatal paths
// that the system names use it: a home store that cannot exist, and the like.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tamsel
