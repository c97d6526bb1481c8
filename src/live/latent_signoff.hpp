#pragma once
// A signoff drop file that outlived its generation: at live start its brief
// reaches the new psyche as context, never as the end of the new
// generation. The file stays where it is; only the psyche's wrapper deletes
// drop files.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/perch/agent_id.hpp"

namespace tamsel {

// When <cwd>/.claude/<self>-signoff.md is a regular file (a link is not
// taken) that reads, sends its brief to `<self>-psyche` as a latent
// signoff, written_at being the file's modification time. True when sent.
bool drain_stale_signoff_file(const std::filesystem::path& cwd, const AgentId& self_id);

}  // namespace tamsel
