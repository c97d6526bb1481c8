/*
 * Builds the one-line "init_signoff" event for a signoff the Self starts. It carries the timestamp
 * and the stamp's attributes, then the Self's current context blocks with their line feeds turned
 * into "<br>", then an optional final commune message.
 */
#include "common/context/init_signoff.hpp"

#include "common/context/context_blocks.hpp"

namespace tamsel {

std::string newlines_to_br(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only line feeds are replaced; carriage returns and all other characters pass through
    // unchanged.
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const Stamp& stamp,
                                         const std::optional<std::string>& message) {
  std::string out = "<EVENT type=\"init_signoff\" timestamp=\"";
  out += timestamp;
  out += '"';
  out += event_attrs(stamp);
  out += ">Signoff initiated by Self<br><br>";
  out += newlines_to_br(build_current_context_blocks(self_id));
  if (message) {
    out += "<br><br>FINAL COMMUNE:<br>";
    // The message is inserted as given; its line feeds are not turned into "<br>".
    out += *message;
  }
  out += "</EVENT>";
  return out;
}

}  // namespace tamsel
