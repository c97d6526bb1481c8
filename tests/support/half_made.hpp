#pragma once
// A shared database (sqlite::open_shared) as a writer killed within a
// commit leaves it, every earlier commit in the file and no connection
// attached: its WAL holds the header of a commit that never came, alone
// (killed at its flush) or torn (a power loss while it was written took
// its magic number). A read-only reader cannot match that WAL to any index
// it builds.

#include <filesystem>

namespace tamsel::test {

enum class HalfMade { HeaderAlone, TornHeader };

// Leaves `file`, which open_shared has made, half-made as `how` says.
void leave_half_made(const std::filesystem::path& file, HalfMade how);

}  // namespace tamsel::test
