#pragma once
// The init_signoff envelope: the one message that tells a psyche's wrapper
// that its Self has ended the generation. One event line of type
// init_signoff with the caller's timestamp and the composer's repository
// stamp, whose body carries the Self's stored context at this moment and,
// when given, its final commune. Wrappers find it by searching the
// lower-cased message for `<event type="init_signoff"`.

#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace tamsel {

// `<EVENT type="init_signoff" timestamp="` + timestamp (verbatim) + `"` +
// event_attrs(stamp) + `>Signoff initiated by Self<br><br>` + the Self's
// current context blocks with line feeds as "<br>" (nothing else escaped),
// then, with a message (an empty one too), "<br><br>FINAL COMMUNE:<br>" and
// the message verbatim, then `</EVENT>`. Never fails.
std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const Stamp& stamp,
                                         const std::optional<std::string>& message);

// Every line feed replaced by "<br>".
std::string newlines_to_br(std::string_view text);

}  // namespace tamsel
