/*
 * Prints single lines to standard output or standard error. refuse and fatal flush standard output
 * first, so earlier output precedes the error line; then they return a status or exit with 1.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace tamsel {

void print_err(std::string_view line) {
  // `%.*s` prints exactly the view's bytes and needs no null terminator.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void print_out(std::string_view line) {
  std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
}

int refuse(std::string_view line, int status) {
  std::fflush(stdout);
  print_err(line);
  return status;
}

int refuse(const Error& error, int status) { return refuse(error.message, status); }

void fatal(std::string_view message) {
  std::fflush(stdout);
  print_err(message);
  std::exit(1);
}

}  // namespace tamsel
