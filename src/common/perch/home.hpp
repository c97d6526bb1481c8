#pragma once
// The home root and the fixed folders of the home store. Every call reads the
// environment and checks the file system afresh, creates its folder when
// nothing is at that path, and ends the process with a fixed message when the
// root cannot be found or a folder cannot be created.

#include <cstdint>
#include <filesystem>

namespace tamsel {

// VMR_HOME verbatim, else LOCALAPPDATA/vmr, else USERPROFILE/AppData/Local/vmr,
// else XDG_DATA_HOME/vmr, else HOME/.local/share/vmr (an empty or non-UTF-8
// variable counts as unset). A root created here gets mode 0700. The path
// given back is the root resolved: absolute, with the links above it and in
// its place followed (the user's layout), so that only a link inside the
// store is left to be refused by those who open files there.
std::filesystem::path vmr_home();

// The same root, only looked up: nothing is created or changed, and nothing
// need stand there (what stands of it is resolved).
std::filesystem::path vmr_home_path();

// True when the process `pid` (one of this user's) was started with an
// environment that names this same home root, by the same rules. False
// when its environment does not read or names none.
bool process_shares_home(std::uint32_t pid);

std::filesystem::path tamselery_dir();  // <home>/tamselery: every perch
std::filesystem::path psyche_dir();     // <home>/psyches/tracked: the tracked store
std::filesystem::path status_dir();     // <home>/status
std::filesystem::path bin_dir();        // <home>/bin
std::filesystem::path pulse_dir();      // <home>/pulses
std::filesystem::path logs_dir();       // <home>/logs, made by whoever writes there first

}  // namespace tamsel
