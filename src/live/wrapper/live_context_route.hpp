#pragma once
// After a model run the psyche's save of its Self's context, the two
// envelopes in agents/<self>/live_context.md, is filed by the two-slice
// router as a model ("llm") write. A file without its project envelope,
// after a prompt that carried the Self's current project context for a
// project that resolves, earns one corrective turn and one more reading;
// the re-entry flag of the state keeps the routing of that turn itself from
// going any further.

#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/claude.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// How the routing reaches a further turn of the psyche's session.
class ResumeRespawnDispatcher {
 public:
  virtual ~ResumeRespawnDispatcher() = default;
  virtual TurnResult resume(std::string_view message) = 0;
};

struct RouteLiveCtxOutcome {
  enum class Kind {
    Routed,                  // a project slice was there and was routed
    SkippedNoFile,           // no live_context.md
    SkippedNoProjectSlice,   // no project slice, and no corrective turn called for
    SkippedReentrancyGuard,  // a routing was already under way
    IoError,                 // the worktree or the file failed; `error` says how
    Respawned,               // routed after the corrective turn
    MalformedRetryExhausted  // still no project slice after the corrective turn
  };
  Kind kind = Kind::SkippedNoFile;
  // Routed and Respawned: whether the router wrote each slice.
  bool project_written = false;
  bool live_written = false;
  std::string error;

  friend bool operator==(const RouteLiveCtxOutcome&, const RouteLiveCtxOutcome&) = default;
};

// The token of the project block in a prompt.
inline constexpr std::string_view kCurrentProjectContextToken = "CURRENT_PROJECT_CONTEXT";

// Reads the file afresh and routes it (see above); every problem ends in an
// outcome and a log line, never in a failure of the caller.
RouteLiveCtxOutcome route_live_context_md_if_changed(const WrapperState& state,
                                                     const std::optional<std::string>& last_prompt,
                                                     ResumeRespawnDispatcher& dispatcher);

}  // namespace tamsel::wrapper
