#pragma once
// The home root and the fixed folders of the home store. Every call reads the
// environment and checks the file system afresh, creates its folder when
// nothing is at that path, and ends the process with a fixed message when the
// root cannot be found, a folder cannot be created, or a link stands in
// place of a folder below the root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "platform/folder_mark.hpp"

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

// Which home a process of ours uses, as that process itself shows it. Every
// process of ours that `stop` may end (a listener, the spine's and touch's
// wrappers) marks its root (mark_own_home, platform/folder_mark.hpp) before
// it can name itself in any record there, and keeps that mark for its
// life, wherever its words would lead now: a root named through a link
// that has been pointed elsewhere since, a relative root whose folder has
// gone. Untold when the process shows no mark, or marks that disagree, or
// its descriptors cannot be read (a process of an older build, one that has
// not yet come so far).
enum class ProcessHome { This, Another, Untold };
ProcessHome process_home(std::uint32_t pid, const platform::FolderId& this_home);

// Marks the root this process resolves (vmr_home) as the home it uses, for
// process_home: the first mark stays. Made by the processes that `stop`
// may end, first of all; the others (a hook) make none.
void mark_own_home();

// The folder of this process's home root, as process_home takes it;
// nothing when no folder stands there.
std::optional<platform::FolderId> this_home_folder();

// The folders of the home root. None is ever entered through a link: the
// root is resolved already, so a link in place of one of them, or of a
// folder on its way, was planted in the store, and is refused; what it
// names is never looked into. Each helper makes its folder when missing
// (0700), and ends the process, with the link named or with why the folder
// could not be made, when it cannot be had.
std::filesystem::path tamselery_dir();  // <home>/tamselery: every perch
std::filesystem::path psyche_dir();     // <home>/psyches/tracked: the tracked store
std::filesystem::path status_dir();     // <home>/status
std::filesystem::path bin_dir();        // <home>/bin
std::filesystem::path pulse_dir();      // <home>/pulses
// <home>/logs, made by whoever writes there first: looked at only.
std::filesystem::path logs_dir();

// The same for any folder of the home root (`relative` to it, such as
// "psyches/tracked"), without ending the process: made when missing and
// asked to, and otherwise the reason it cannot be had ("<link> is a symbolic
// link, which is not followed", or "<folder>: <why>"; made, it must stand as
// a folder). Left, a missing folder is no failure, and neither is anything
// else that stands there.
enum class Missing { Make, Leave };
Result<std::filesystem::path> home_folder(std::string_view relative, Missing missing);

}  // namespace tamsel
