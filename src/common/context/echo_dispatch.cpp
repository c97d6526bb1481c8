/*
 * Wraps each echo commune brief in an escaped "echo_commune" event envelope and hands it to
 * delivery functions that the caller supplies. compose_echo_commune builds the one-line envelope.
 * dispatch_commune_markers builds it once per brief and sends that same text to the psyche and,
 * when forwarding is on, to the Self.
 */
#include "common/context/echo_dispatch.hpp"

#include "common/messaging/event.hpp"

namespace tamsel {

std::string compose_echo_commune(std::string_view from, std::string_view timestamp,
                                 const Stamp& stamp, std::string_view note,
                                 std::string_view body) {
  std::string out = "<EVENT type=\"echo_commune\" from=\"";
  out += event_attr_escape(from);
  out += "\" timestamp=\"";
  out += event_attr_escape(timestamp);
  out += '"';
  // The stamp's attributes follow the closing quote of timestamp directly, just as they follow the
  // tag name in current_line, so event_attrs supplies its own leading space.
  out += event_attrs(stamp);
  out += " note=\"";
  out += event_attr_escape(note);
  out += "\">";
  out += event_body_escape(body);
  out += "</EVENT>";
  return out;
}

void dispatch_commune_markers(const AgentId& self_id, const AgentId& psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const Stamp& stamp, bool forward_to_self,
                              const CommuneDispatcher& dispatcher) {
  // The sender is the Self's psyche id, so the Self sees the envelope as coming from its psyche
  // and can answer it there.
  const std::string from = self_id.psyche().str();
  for (const std::string& brief : briefs) {
    // commune_blocks gives an empty brief for an empty block; such briefs are skipped, so no empty
    // envelope is sent.
    if (brief.empty()) continue;
    const std::string envelope = compose_echo_commune(from, timestamp, stamp, kEchoCommuneNote, brief);
    dispatcher.deliver_psyche(psyche_id, envelope);
    if (forward_to_self) dispatcher.deliver_self(self_id, from, envelope);
  }
}

}  // namespace tamsel
