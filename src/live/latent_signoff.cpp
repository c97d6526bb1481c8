/*
 * Reads a Self's leftover signoff file from <cwd>/.claude and sends its text to the Self's psyche
 * inside a latent-signoff event element. The file is only read here and is never moved or removed.
 */
#include "live/latent_signoff.hpp"

#include <fmt/format.h>

#include "common/messaging/deliver.hpp"
#include "common/messaging/event.hpp"
#include "base/files.hpp"
#include "common/context/pending_drops.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

// `<EVENT type="latent signoff" from="<self>" written_at="<when>"
// cleared_from="<path>"><body></EVENT>`, attributes and body escaped as
// event lines escape them.
std::string compose_latent_signoff(std::string_view self_id, std::string_view written_at,
                                   std::string_view path, std::string_view body) {
  return fmt::format(
      "<EVENT type=\"latent signoff\" from=\"{}\" written_at=\"{}\" cleared_from=\"{}\">{}</EVENT>",
      event_attr_escape(self_id), event_attr_escape(written_at), event_attr_escape(path),
      event_body_escape(body));
}

}  // namespace

bool drain_stale_signoff_file(const std::filesystem::path& cwd, const AgentId& self_id) {
  const std::filesystem::path file = cwd / ".claude" / fmt::format("{}-signoff.md", self_id);
  auto body = read_regular_file(file);
  // A missing or unreadable file, or one that is not valid UTF-8, sends nothing and gives false.
  if (!body || !utf8::is_valid(*body)) return false;
  // cleared_from carries the file's path and written_at its drop time, so the psyche can tell
  // where the brief came from.
  deliver_body_anonymous(self_id.psyche(), compose_latent_signoff(self_id, drop_written_at(file),
                                                                  file.string(), *body));
  return true;
}

}  // namespace tamsel
