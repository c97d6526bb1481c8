#pragma once
// The commune envelope: the one event line in which a Self's context brief
// reaches its psyche, whether `live commune` sends it or the psyche's wrapper
// builds it from a dropped commune file.

#include <string>
#include <string_view>

#include "common/tracked/stamp.hpp"

namespace tamsel {

// `<EVENT type="commune" timestamp="TS"{stamp attributes}>{escaped brief}</EVENT>`;
// the timestamp goes in as it is.
std::string compose_commune_envelope(std::string_view timestamp, const Stamp& stamp,
                                     std::string_view brief);

}  // namespace tamsel
