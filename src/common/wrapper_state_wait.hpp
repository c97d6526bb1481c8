#pragma once
// Reading a psyche wrapper's published state `wrapper-state.json` from
// another process, waiting for it to turn up: the session uuid of the
// psyche's current generation keys the boot and signoff rows of
// sessions.log. The file lives in the psyche's nested perch; a flat
// <tamselery>/<psyche>/wrapper-state.json of the older layout is still read
// while it is the only one or the newer one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tamsel {

struct WrapperHandoffState {
  std::string session_uuid;  // empty: not known yet
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;
  bool pulse_psyche = false;
  friend bool operator==(const WrapperHandoffState&, const WrapperHandoffState&) = default;
};

// A record as the file holds it: an object with session_uuid, gen and
// last_fresh_launch_epoch, optionally pulse_psyche (false when absent), keys
// in any order, others skipped, none twice.
Result<WrapperHandoffState> parse_wrapper_state(std::string_view text);

// <tamselery>/<self>/nested/<psyche>/wrapper-state.json.
Result<std::filesystem::path> wrapper_state_path_at(std::string_view self_id,
                                                    std::string_view psyche_id);

// The nested file, unless only the flat one exists (or neither does), or
// both do and the flat one changed strictly later.
Result<std::filesystem::path> wrapper_state_path_resolved(std::string_view self_id,
                                                          std::string_view psyche_id);

// How long the waiting read tries: 80 attempts 250 ms apart, about 20 s.
struct WrapperStateWait {
  int attempts = 80;
  std::chrono::milliseconds interval{250};
};

// Rereads the resolved file until it holds a record with a session uuid;
// then "wrapper-state read: <n>ms (<label>)" on stderr and the record. When
// the attempts run out, "WARNING: wrapper-state.json missing or empty
// session_uuid for <self> after <attempts × interval>ms (<label>); skipping
// row" and nothing. Never changes the file.
std::optional<WrapperHandoffState> read_wrapper_state_with_retry(std::string_view self_id,
                                                                 std::string_view psyche_id,
                                                                 std::string_view label,
                                                                 const WrapperStateWait& wait = {});

}  // namespace tamsel
