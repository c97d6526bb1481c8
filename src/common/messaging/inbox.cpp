#include "common/messaging/inbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/perch/atomic_write.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "common/perch/perch_hold.hpp"
#include "common/perch/perch_path.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// `failed` when a folder that is there could not be listed whole; an inbox
// that is a link is never listed, and `take` says why.
std::vector<fs::path> message_files(const fs::path& perch, InboxTake& take) {
  std::vector<fs::path> files;
  auto inbox = inbox_folder_at(perch);
  if (!inbox) {
    take.refused = std::move(inbox.error().message);
    return files;
  }
  bool& failed = take.left;
  std::error_code ec;
  fs::directory_iterator it(*inbox, ec);
  if (ec) {
    failed = ec != std::errc::no_such_file_or_directory;
    return files;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      failed = true;
      break;
    }
    if (it->path().extension() == ".msg") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return files;
}

// Taken; left where it is: for another look (it did not read this time),
// held by another take, gone meanwhile, or for good (not UTF-8); or skipped,
// as no regular file.
enum class Read { Taken, Left, Held, Gone, Invalid, Skipped };

// One file: opened without following a link or blocking, and locked.
Read read_file(const fs::path& path, InboxFile& out) {
  auto fd = open_no_follow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels) return Read::Skipped;
    return fd.error() == std::errc::no_such_file_or_directory ? Read::Gone : Read::Left;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Read::Left;
  if (!S_ISREG(st.st_mode)) return Read::Skipped;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return Read::Held;
  // Delivered and deleted by another take while this one looked.
  if (::fstat(fd->get(), &st) != 0) return Read::Left;
  if (st.st_nlink == 0) return Read::Gone;
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Read::Left;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!utf8::is_valid(text)) return Read::Invalid;
  out = InboxFile{path, parse_payload(text), std::move(*fd)};
  return Read::Taken;
}

}  // namespace

void write_to_inbox_at(const fs::path& perch, std::string_view from, std::string_view body) {
  // No removal takes the perch until the file has its name (perch_hold.hpp).
  auto hold = hold_perch_for_writing(perch);
  if (!hold) {
    std::fprintf(stderr, "tamsel: failed to hold the perch: %s\n", hold.error().message.c_str());
    return;
  }
  auto made = make_perch_folders(perch);
  if (!made) {
    std::fprintf(stderr, "tamsel: failed to create inbox dir: %s\n", made.error().message.c_str());
    return;
  }
  const fs::path& inbox = *made;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::string name = std::to_string(nanos) + "-" + std::to_string(getpid()) + ".msg";
  if (!atomic_write_string(inbox / name, compose_payload(from, body))) return;
  set_has_messages_at(perch);
}

InboxTake take_inbox_at(const fs::path& perch, std::size_t limit, TakeBytes& bytes,
                        std::string_view pass_over) {
  InboxTake take;
  for (const fs::path& path : message_files(perch, take)) {
    if (take.files.size() >= limit || bytes.spent()) break;
    if (!pass_over.empty() && path.filename().native() == pass_over) continue;
    InboxFile file;
    switch (read_file(path, file)) {
      case Read::Taken:
        // One passed over is let go of unsettled: it waits where it is.
        if (bytes.step(file.message.from, file.message.body) != TakeBytes::Step::pass) {
          take.files.push_back(std::move(file));
        }
        break;
      case Read::Skipped: take.skipped.push_back(path.filename().string()); break;
      // Another take holds it: it hands it out, or leaves it when it fails.
      case Read::Left:
      case Read::Held: take.left = true; break;
      case Read::Gone:
      case Read::Invalid: break;
    }
  }
  return take;
}

InboxTake take_inbox_at(const fs::path& perch, std::size_t limit, std::size_t bytes) {
  TakeBytes budget(bytes);
  return take_inbox_at(perch, limit, budget);
}

std::optional<InboxFile> take_inbox_file_at(const fs::path& perch, std::string_view name,
                                            bool* gone) {
  const fs::path file_name(name);
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
      file_name.extension() != ".msg" ||
      file_name.stem().empty()) {
    if (gone) *gone = true;
    return std::nullopt;
  }
  auto inbox = inbox_folder_at(perch);
  if (!inbox) {
    if (gone) *gone = true;  // what lies behind a link is no message of the perch's
    return std::nullopt;
  }
  InboxFile file;
  const Read read = read_file(*inbox / file_name, file);
  if (gone) *gone = read != Read::Taken && read != Read::Left && read != Read::Held;
  if (read != Read::Taken) return std::nullopt;
  return file;
}

Result<void> settle_inbox_file(const InboxFile& file) {
  std::error_code ec;
  if (fs::remove(file.path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return {};
  return fail("cannot delete " + file.path.string() + ": " + ec.message());
}

bool inbox_holds_messages_at(const fs::path& perch) {
  InboxTake take;
  return !message_files(perch, take).empty() || take.left;
}

bool has_messages_at(const fs::path& perch) { return exists_no_follow(perch / ".has-messages"); }

void set_has_messages_at(const fs::path& perch) {
  (void)create_folders(perch);
  (void)touch(perch / ".has-messages");
}

void clear_has_messages_at(const fs::path& perch) { remove_quietly(perch / ".has-messages"); }

bool taken_marker_at(const fs::path& perch) { return exists_no_follow(perch / kTakenMarker); }

bool hold_has_messages_at(const fs::path& perch) {
  std::error_code ec;
  fs::rename(perch / ".has-messages", perch / kTakenMarker, ec);
  // A marker that could not be moved stays where it is, and is held there.
  return !ec || has_messages_at(perch) || taken_marker_at(perch);
}

void remove_taken_marker_at(const fs::path& perch) { remove_quietly(perch / kTakenMarker); }

void release_has_messages_at(const fs::path& perch, bool nothing_left) {
  if (nothing_left) {
    remove_taken_marker_at(perch);
    return;
  }
  std::error_code ec;
  fs::rename(perch / kTakenMarker, perch / ".has-messages", ec);
  if (ec) set_has_messages_at(perch);
}

bool is_idle_ready_at(const fs::path& perch) { return exists_no_follow(perch / ".idle-ready"); }

void set_idle_ready_at(const fs::path& perch) { (void)touch(perch / ".idle-ready"); }

void clear_idle_ready_at(const fs::path& perch) { remove_quietly(perch / ".idle-ready"); }

namespace {

std::optional<fs::path> perch_of(const AgentId& id) {
  auto perch = resolve_perch_root(id);
  if (!perch) return std::nullopt;
  return std::move(*perch);
}

}  // namespace

void set_has_messages(const AgentId& id) {
  if (auto perch = perch_of(id)) set_has_messages_at(*perch);
}

bool is_idle_ready(const AgentId& id) {
  auto perch = perch_of(id);
  return perch && is_idle_ready_at(*perch);
}

void set_idle_ready(const AgentId& id) {
  if (auto perch = perch_of(id)) set_idle_ready_at(*perch);
}

void clear_idle_ready(const AgentId& id) {
  if (auto perch = perch_of(id)) clear_idle_ready_at(*perch);
}

}  // namespace tamsel
