/*
 * Wraps a brief in one commune EVENT element. The timestamp goes in unescaped, the stamp becomes
 * attributes through event_attrs, and the brief passes through event_body_escape.
 */
#include "common/context/commune_envelope.hpp"

#include <fmt/format.h>

#include "common/messaging/event.hpp"

namespace tamsel {

std::string compose_commune_envelope(std::string_view timestamp, const Stamp& stamp,
                                     std::string_view brief) {
  return fmt::format(R"(<EVENT type="commune" timestamp="{}"{}>{}</EVENT>)", timestamp,
                     event_attrs(stamp), event_body_escape(brief));
}

}  // namespace tamsel
