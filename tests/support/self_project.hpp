#pragma once
// A Self at work in a project: a git repository with one commit, and the
// Self's flat perch record naming it as its working folder, so that the
// Self's project resolves to the repository's name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamsel::test {

// Makes the repository at `repo` (when it is not one yet) and writes
// <tamselery>/<self_id>/info.json, live, with `session` and `claude` as
// its session id and parent pid (the listener's pid names no process).
void record_self_in_project(const std::filesystem::path& repo, const std::string& self_id,
                            const std::string& session = "",
                            std::optional<std::uint32_t> claude = std::nullopt);

}  // namespace tamsel::test
