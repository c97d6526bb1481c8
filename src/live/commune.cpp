/*
 * Delivers a Self's commune to its psyche. commune_result parses and trims the input, builds the
 * envelope, and picks the route by psyche_online. An online psyche gets direct delivery, whose own
 * result says where the commune landed. An offline psyche's existing perch gets it in its spool.
 * The commune cursor and the roster are touched only after some route took the envelope.
 * run_live_commune finds the Self, reads standard input and prints the route.
 */
#include "live/commune.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "common/perch/agent_ids.hpp"
#include "common/perch/ancestry.hpp"
#include "common/perch/atomic_write.hpp"
#include "common/messaging/deliver.hpp"
#include "common/perch/home.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/messaging/spool.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a path that cannot be examined into absent, without throwing.
  return fs::exists(path, ec);
}

// Ready in its perch, and its recorded process (or the Claude Code process
// that owns it) alive; a perch that records no process counts as alive.
bool psyche_online(const AgentId& self_id, const AgentId& target) {
  // The psyche's perch root is resolved both with this Self as parent and with no hint. Both must
  // resolve and show a ready file before the inferred one's process is checked.
  auto given = resolve_perch_root(target, ParentHint::Explicit(self_id));
  auto inferred = resolve_perch_root(target);
  if (!given || !inferred) return false;
  if (!present(ready_file_at(*given)) || !present(ready_file_at(*inferred))) return false;
  return perch_served(*inferred);
}

}  // namespace

Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view brief) {
  const auto self = AgentId::parse(self_id);
  if (!self) return std::unexpected(self.error());
  std::string_view body = utf8::trim(brief);
  // Trimming first means a body of only whitespace is refused like an empty one.
  if (body.empty()) return fail("empty commune body");
  const AgentId target = self->psyche();
  std::string envelope = compose_commune_envelope(format_timestamp(), stamp(), body);

  bool online = psyche_online(*self, target);
  Result<DeliveryRoute> route = DeliveryRoute::Spooled;
  if (online) {
    route = deliver_message(target, "", envelope);
  } else {
    auto perch = resolve_perch_root(target);
    if (!perch || !present(info_file_at(*perch))) {
      return fail(fmt::format("NO_PERCH:{} has no perch (start a live session first)", target));
    }
    tamselery_dir();
    if (auto spooled = spool_message_at(*perch, "", envelope); !spooled) {
      route = fail(spooled.error().message);
    }
  }
  // A commune nothing took has not happened: the cursor and the roster stay.
  if (!route) {
    return fail(fmt::format("COMMUNE_FAILED: {}: the commune was neither delivered nor queued: {}",
                            target, route.error().message));
  }
  std::int64_t now = now_epoch();
  // A negative clock reading is stored as 0.
  write_last_commune_epoch(self_id, now < 0 ? 0 : now);
  agent_ids::bump(agent_ids::kRosterPath, self_id, agent_ids::BumpTrigger::Commune);
  return CommuneOutcome{target.str(), online, *route};
}

int run_live_commune(const cli::live::Commune& commune) {
  std::optional<std::string> self_id = commune.self_id;
  if (!self_id) self_id = find_perch_by_parent_pid();
  if (!self_id) {
    return refuse("NO_SELF: no perch belongs to this session; name the Self: live commune <SELF_ID>");
  }
  // Reads standard input to its end, so the whole body is in hand before anything is checked or
  // sent.
  std::string brief{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!utf8::is_valid(brief)) {
    return refuse("error: the commune body on standard input is not valid UTF-8");
  }
  auto outcome = commune_result(*self_id, brief);
  if (!outcome) return refuse(outcome.error());
  // Any route other than Direct prints as spooled.
  std::printf("commune %s to %s\n",
              outcome->route == DeliveryRoute::Direct ? "delivered" : "spooled",
              outcome->target.c_str());
  return 0;
}

}  // namespace tamsel
