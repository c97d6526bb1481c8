#pragma once
// An echo commune's briefs as messages: each brief in one typed event
// envelope of type "echo_commune", sent to the Self's psyche and, when asked,
// to the Self as well.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch/agent_id.hpp"
#include "common/tracked/stamp.hpp"

namespace tamsel {

inline constexpr std::string_view kEchoCommuneNote = "Echo commune brief \u2014 auto-fired";

// `<EVENT type="echo_commune" from="…" timestamp="…"` + the stamp's
// attributes + ` note="…">` + the escaped body + `</EVENT>`; one line.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const Stamp& stamp, std::string_view note,
                                 std::string_view body);

// Where the envelopes go: to the psyche with no sender, to the Self with the
// psyche as the sender it can answer.
struct CommuneDispatcher {
  std::function<void(const AgentId& target, std::string_view body)> deliver_psyche;
  std::function<void(const AgentId& target, std::string_view from, std::string_view body)>
      deliver_self;
};

// For each brief that is not empty, in order: the envelope from
// "<self_id>-psyche" to `psyche_id`, then, with `forward_to_self`, the same
// envelope to `self_id`.
void dispatch_commune_markers(const AgentId& self_id, const AgentId& psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const Stamp& stamp, bool forward_to_self,
                              const CommuneDispatcher& dispatcher);

}  // namespace tamsel
