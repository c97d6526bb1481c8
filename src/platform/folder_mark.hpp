#pragma once
// The folder a process of ours marks as the one it works in (the home root
// it uses), and the look at the marks of another process.
//
// The mark is a descriptor that only locates the folder (O_PATH), held for
// the rest of the process's life and closed when it runs another program.
// Only the process itself can open a descriptor of its own, and the kernel
// shows this user the descriptors of this user's processes as it holds them,
// so what a mark says comes from that very process: no record that anybody
// wrote passes for it, and a process that took a dead one's id shows its own
// descriptors, not the dead one's. Nothing else of ours opens a folder so.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tamsel::platform {

// A folder as the file system knows it, whatever path reaches it.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// The folder `path` names now, links followed; nothing when no folder is
// there or it cannot be looked at.
std::optional<FolderId> folder_id(const std::filesystem::path& path);

// Marks `folder` as this process's own while it is still `expected`, once
// in the process's life: a later call leaves the first mark as it is. True
// when this process holds its mark (made now or before).
bool mark_folder(const std::filesystem::path& folder, const FolderId& expected);

// The folders that process `pid` marks; nothing when its descriptors cannot
// be read (it has gone, or is not this user's).
std::optional<std::vector<FolderId>> folder_marks(std::uint32_t pid);

}  // namespace tamsel::platform
