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

// A handler's refusal: `line` and a line feed on standard error, and the
// exit status the handler then returns.
int refuse(std::string_view line, int status = 1);
int refuse(const Error& error, int status = 1);
// One line on standard error, for what a handler says and carries on after.
void print_err(std::string_view line);
// One line on standard output: a handler's answer.
void print_out(std::string_view line);

// Ends the process with `message` on standard error. Only the fatal paths
// that the system names use it: a home store that cannot exist, and the like.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tamsel
