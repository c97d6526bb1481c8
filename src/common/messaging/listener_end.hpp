#pragma once
// The end of every listener of an id: what `stop`, a signoff and the
// clean-up after a session do to a perch's listeners. An id can have more
// than one: a listener armed again beside one that runs takes the
// registration and the record, and the other keeps running unregistered
// until it takes them back once the newer one has gone.
//
// A process is taken for a listener of the perch only once it shows that it
// is one, whoever named it (the perch's record, its registration, or a look
// at the processes): a process of this user started as the listener of the
// perch's id (its command line read as the parser reads it), started by the
// time it was named, and marking this same home root as the one it uses
// (process_home: what it resolved itself, never its words resolved again).
// Whatever executable runs it (a copy of this program under another name)
// the same holds, since its mark decides; a copy that nothing here names
// counts only once it marks this home, and is not waited for. A listener of
// another home or of another id is never ended, nor a process whose command
// line is no such listener's. One whose home cannot be told is not ended
// either: the end waits a moment for one that has only just started to mark
// its home, and otherwise leaves it running and says so.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/folder_mark.hpp"
#include "platform/recorded_process.hpp"

namespace tamsel {

// A listener that would not end, and why.
struct ListenerLeft {
  std::uint32_t pid = 0;
  std::string why;
  friend bool operator==(const ListenerLeft&, const ListenerLeft&) = default;
};

// The listeners of a perch's id that run, as one look found them.
struct PerchListeners {
  std::vector<platform::HeldProcess> ours;    // of this home
  std::vector<platform::HeldProcess> untold;  // whose home cannot be told
  // One of them is the process that this home's record or registration of
  // the id names.
  bool named = false;
  bool none() const { return ours.empty() && untold.empty(); }
};

// One look at what may run as a listener: the processes of this user whose
// command lines read as this program's (a renamed copy's too), and the
// registry's rows, each read once however many perches are asked of it.
class ListenerLook {
 public:
  static ListenerLook take();

  // The listeners of the perch's id that run now, each held as the check
  // above takes it: the process the record names, the one the registration
  // names (when the look read it), and any other that the look saw started
  // as that id's listener (one whose executable has another name only when
  // it marks this home). The perch's folder need not be there.
  PerchListeners listeners(const std::filesystem::path& perch) const;

  // Every id that the look saw registered or started as a listener, in no
  // order, some more than once; whether one has a listener of this home is
  // for listeners() to tell.
  std::vector<std::string> named_ids() const;

  // The process this home's registration names for `id`, when it does.
  std::optional<std::uint32_t> registered_pid(std::string_view id) const;

 private:
  platform::ProgramProcesses processes_;
  std::map<std::string, std::uint32_t, std::less<>> registered_;
  std::optional<platform::FolderId> home_;
};

// Ends the listeners of each of `perches` with SIGKILL and waits until each
// has ended; a listener started meanwhile is ended too. Each round of ending
// takes one look for all the perches. A process that has taken a recorded
// id since is left alone, and so is one whose home cannot be told once it
// has run long enough to have marked it. Once none of a perch's runs, a
// record that still names one by number (0 aside: a worker's record names
// none) is marked "BUSY". For each perch, in their order, the one still
// running otherwise, with why.
std::vector<std::optional<ListenerLeft>> end_listeners(
    std::span<const std::filesystem::path> perches);
std::optional<ListenerLeft> end_listeners(const std::filesystem::path& perch);

}  // namespace tamsel
