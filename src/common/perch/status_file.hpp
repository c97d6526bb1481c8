#pragma once
// The psyche status file `<home>/status/<self>.json`: the generation of a
// Self's psyche, its session name and when it started. Filed under the
// Self's id. Replaced whole, as every record is (atomic_write_string), pretty
// with a two-space indent and no final line feed; read strictly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;

  friend bool operator==(const PsycheStatus&, const PsycheStatus&) = default;
};

// <home>/status/<id>.json.
Result<std::filesystem::path> psyche_status_path(const AgentId& id);

// The record when the file reads and holds all three members with the
// right kinds; nothing otherwise.
std::optional<PsycheStatus> read_psyche_status(const AgentId& id);

// The generation a sessions.log seal is labelled with: that of the record,
// 1 when there is none.
std::uint32_t psyche_generation(const AgentId& id);

// Replaces the file with `status`; a failed write is dropped silently.
void write_psyche_status(const AgentId& id, const PsycheStatus& status);

}  // namespace tamsel
