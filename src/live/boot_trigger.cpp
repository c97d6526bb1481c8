/*
 * Does the bookkeeping after a psyche wrapper is spawned, and moves a log's content elsewhere. The
 * sessions.log steps only warn on failure. The one hard stop is a wrapper-state wait that yields
 * no session, which skips the boot row and the bump.
 */
#include "live/boot_trigger.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/tracked/agent_history.hpp"
#include "common/perch/atomic_write.hpp"
#include "base/files.hpp"
#include "common/tracked/session_log.hpp"
#include "common/perch/status_file.hpp"

namespace tamsel {

bool emit_boot_trigger_after_spawn(const AgentId& self_id, const AgentId& psyche_id,
                                   const wrapper::RetryPlan& wait) {
  const std::uint32_t gen = psyche_generation(self_id);
  // The log is sealed before the wait, so earlier rows close under the current generation ahead of
  // the new boot row.
  if (auto sealed = seal_and_rotate(self_id, gen); !sealed) {
    print_err(fmt::format("WARNING: sessions log seal failed for {} gen {}: {} (continuing)",
                          self_id, gen, sealed.error().display()));
  }
  auto state = wrapper::read_wrapper_state_with_retry(self_id, psyche_id, "boot", wait);
  if (!state) return false;
  if (auto appended = append_session_entry(self_id, state->session_uuid, "boot"); !appended) {
    print_err(fmt::format("WARNING: sessions log boot append failed for {}: {} (continuing)",
                          self_id, appended.error().display()));
  }
  (void)bump_tracked_agent_info(self_id, "boot", {}, "");
  return true;
}

void relocate_log_file(const std::filesystem::path& src, const std::filesystem::path& dst_dir,
                       std::string_view name) {
  auto content = read_regular_file(src);
  if (!content || content->empty()) return;
  (void)create_folders(dst_dir);
  // The source is emptied only after the copy is written, so a failed write leaves the log whole
  // where it was.
  if (!atomic_write_string(dst_dir / std::string(name), *content)) return;
  if (auto emptied = open_for_rewrite(src)) emptied->reset();
}

}  // namespace tamsel
