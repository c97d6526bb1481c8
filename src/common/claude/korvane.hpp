#pragma once
// korvane.exe, an outside program that the home store's bin folder may hold:
// finding it, and framing an incoming message in the layout that the hook
// side recognises by its sentinel "--- [INCOMING]".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tamsel {

struct KorvaneError {
  std::errc kind;       // no_such_file_or_directory when the program is missing
  std::string message;  // "korvane.exe not found at <full path>"
};

struct Korvane {
  std::filesystem::path path;  // <home>/bin/korvane.exe

  // Looks for korvane.exe in the bin folder (which it creates when missing);
  // anything at that path counts. The program is neither started nor asked
  // for its version.
  static std::expected<Korvane, KorvaneError> locate();
};

// "--- [INCOMING] message from <from> ---", a line feed, then the body as it
// is: no escaping, nothing after it.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace tamsel
