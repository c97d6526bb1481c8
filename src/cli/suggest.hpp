#pragma once
// Near names for a mistyped subcommand or option.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::cli {

// The candidates close enough to `word` to be what was meant, closest first,
// ties in the candidates' order; at most three.
std::vector<std::string> near_names(std::string_view word, std::span<const std::string> candidates);

}  // namespace tamsel::cli
