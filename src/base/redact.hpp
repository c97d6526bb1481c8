#pragma once
// Keeps credentials of a remote address out of anything the program shows,
// logs or stores: the user part of a `scheme://user:secret@host/...` address
// becomes `***`, wherever such an address stands in a text (git quotes the
// address in its own error messages).

#include <string>
#include <string_view>

namespace tamsel {

// `text` with the user part of every `scheme://...@host` address replaced by
// "***"; everything else unchanged.
std::string redact_url_credentials(std::string_view text);

}  // namespace tamsel
