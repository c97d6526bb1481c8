#pragma once
// The end of every listener of an id: what `stop`, a signoff and the
// clean-up after a session do to a perch's listeners. An id can have more
// than one: a listener armed again beside one that runs takes the
// registration and the record, and the other keeps running unregistered
// until it takes them back once the newer one has gone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/recorded_process.hpp"

namespace tamsel {

// A listener that would not end, and why.
struct ListenerLeft {
  std::uint32_t pid = 0;
  std::string why;
  friend bool operator==(const ListenerLeft&, const ListenerLeft&) = default;
};

// The listeners of the perch's id that run now, each held as the identity
// check takes it: the process the record names, the one the registration
// names, and any other process of this user started as that id's listener
// for this home (one of the same id in another home is none of this perch's).
std::vector<platform::HeldProcess> listeners_running(const std::filesystem::path& perch);

// Ends them all with SIGKILL and waits until each has ended; a listener
// started meanwhile is ended too. A process that has taken a recorded id
// since is left alone. Once none runs, a record that still names one by
// number (0 aside: a worker's record names none) is marked "BUSY". The one
// still running otherwise, with why.
std::optional<ListenerLeft> end_listeners(const std::filesystem::path& perch);

}  // namespace tamsel
