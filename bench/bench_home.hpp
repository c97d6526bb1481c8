#pragma once
// A scratch home for the whole run of one bench program, removed at its end,
// and the tamsel binary the program times: $TAMSEL_BIN, else the one the
// same build put beside the bench programs.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace tamsel::bench {

struct BenchHome {
  std::filesystem::path home;
  std::string tamsel;

  BenchHome() {
    char pattern[] = "/tmp/tamsel-bench-XXXXXX";
    home = mkdtemp(pattern);
    setenv("VMR_HOME", (home / "vmr").c_str(), 1);
    const char* given = std::getenv("TAMSEL_BIN");
    tamsel = given ? given
                   : (platform::current_executable().value().parent_path() / ".." / "src" / "tamsel")
                         .string();
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
};

}  // namespace tamsel::bench
