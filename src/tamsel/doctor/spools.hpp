#pragma once
// The doctor's look at every perch's message spool: one that holds too many
// messages or too many bytes wants draining, and one that SQLite cannot
// read as a database fails; `fix` moves such a file aside, so the next
// message starts a fresh spool and the old one stays for a person.

#include <cstdint>

#include "tamsel/doctor/report.hpp"

namespace tamsel {

inline constexpr std::int64_t kSpoolMessageLimit = 100;
inline constexpr std::int64_t kSpoolSizeLimit = 512000;  // total LENGTH(body)

// One "spool:<id>" row per over-full or unreadable spool, else one "spool
// capacity" row. Opening a spool creates it (and its perch folder) when
// missing.
DiagRows check_spool_capacity(bool fix);

// "<count> messages, <size/1024 rounded half to even>KB -- consider draining".
std::string spool_warning(std::int64_t count, std::int64_t size);

}  // namespace tamsel
