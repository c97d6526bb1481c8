#pragma once
// The hold that keeps a perch from being removed while a message is written
// into it. Whoever writes a message into a perch (a spool row, an inbox
// file) holds its tree shared, from before it makes the perch's folder
// until what it wrote is committed; a removal holds it alone while it looks
// at what the perch holds and removes it. A writer therefore either ends
// before the removal looks, which then finds the message and keeps the
// perch, or begins after the removal has ended, and makes the perch anew:
// what it was told it wrote stays in a perch that stays.
//
// One lock stands for every perch of one perch root, <root>/.perch-hold.lock
// beside the flat perches; a nested perch <root>/<self>/nested/<id> is held
// there as well, since removing its Self takes it along. Writers never wait
// for one another, and a removal holds the lock for one perch at a time.

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "base/file_lock.hpp"

namespace tamsel {

// How long a writer waits for a removal, or a removal for the writers, at
// most; either holds the lock for a few file operations.
inline constexpr std::chrono::milliseconds kPerchHoldPatience{10000};

// The perch root that `perch` lies in: the folder above a flat perch, the
// folder above its Self for a nested one. Touches nothing.
std::filesystem::path perch_root_of(const std::filesystem::path& perch);

// Held for writing into `perch` (its root is made when missing); fails,
// saying why, when a removal still holds it after `patience`.
Result<FileLock> hold_perch_for_writing(const std::filesystem::path& perch,
                                        std::chrono::milliseconds patience = kPerchHoldPatience);

// Held alone, for the removal of `perch` with its nested perches: nothing
// when writers still hold it after `patience`. The root must exist.
Result<std::optional<FileLock>> hold_perch_for_removal(
    const std::filesystem::path& perch, std::chrono::milliseconds patience = kPerchHoldPatience);

}  // namespace tamsel
