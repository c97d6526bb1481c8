#pragma once
// The system's time texts: local timestamps with a zone label, UTC and
// local RFC 3339 texts, relative ages, and the one RFC 3339 parser. Every
// function that takes an epoch is the injectable form of its "now" twin.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// The current Unix time in whole seconds.
std::int64_t now_epoch();

// "PST" for an offset of exactly UTC-8, "PDT" for UTC-7, "PT" for any other.
std::string_view zone_label(long utc_offset_seconds);

// Local "%Y-%m-%d %H:%M:%S <label>", e.g. "2026-03-14 09:05:03 PDT".
std::string format_timestamp();
std::string format_timestamp(std::int64_t epoch);

// UTC "%Y-%m-%dT%H:%M:%SZ": exactly 20 characters for years 0 to 9999.
std::string now_iso_utc();
std::string format_iso_utc(std::int64_t epoch);

// Local "%Y-%m-%dT%H:%M:%S%:z", e.g. "2026-05-20T08:00:00-07:00".
std::string now_local_iso();
std::string format_local_iso(std::int64_t epoch);

// Local "%H:%M:%S", e.g. "08:00:00": the time of day alone.
std::string format_local_clock(std::int64_t epoch);

// The "%:z" form of an offset east of UTC: "+02:00", "-07:00", "+00:00".
std::string format_utc_offset(long utc_offset_seconds);

// How long before `now` the moment `then` was: "30s ago", "4w ago",
// "12mo ago", "2y ago". Saturates at the ends of the 64-bit range; a moment
// after `now` reads "0s ago".
std::string relative_time(std::int64_t then, std::int64_t now);

// Unix seconds of an RFC 3339 date-time: "YYYY-MM-DD", a "T", "t" or blank,
// "HH:MM:SS", an optional fraction (dropped), then "Z", "z" or "+HH:MM" /
// "-HH:MM". Nothing for any other text.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace tamsel
