/*
 * Replaces files whole through a uniquely named temporary. PreparedWrite::prepare writes and
 * flushes the temporary, and put renames it over the target and flushes the folder.
 * atomic_write_string runs both steps at once. remove_dead_temporaries reads the writer's pid back
 * out of the temporary names to clear those left by dead processes. The commune cursor and the
 * fallback session id are built on these pieces.
 */
#include "common/perch/atomic_write.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "base/dir_listing.hpp"
#include "base/files.hpp"
#include "common/perch/perch_path.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Shared by all threads of the process; with the pid it makes each temporary name distinct across
// writers.
std::atomic<std::uint64_t> temp_counter{0};

std::unexpected<Error> io_error(std::string_view step, const fs::path& path, int err) {
  return fail(fmt::format("{} {}: {}", step, path.native(), std::strerror(err)));
}

// The temporary beside `target`: its file name (or "epoch" when it has none
// that is valid UTF-8) followed by ".tmp.<pid>.<n>".
fs::path temporary_for(const fs::path& target) {
  const std::string suffix =
      fmt::format(".tmp.{}.{}", static_cast<long>(::getpid()), temp_counter.fetch_add(1));
  const fs::path name = target.filename();
  const std::string& native = name.native();
  // A target with no usable file name, such as "/a/b/", gets its temporary inside it, e.g.
  // "/a/b/epoch.tmp.123.0".
  if (native.empty() || native == "." || native == "..") {
    return target / ("epoch" + suffix);
  }
  fs::path temp = target;
  // A name that is not UTF-8 becomes "epoch". Such temporaries lack the `<name>.tmp.` prefix and
  // are not found by remove_dead_temporaries.
  temp.replace_filename(utf8::is_valid(native) ? native + suffix : "epoch" + suffix);
  return temp;
}

}  // namespace

Result<PreparedWrite> PreparedWrite::prepare(const fs::path& target, std::string_view text) {
  fs::path temp = temporary_for(target);
  auto fd = create_exclusive(temp);
  if (!fd) return io_error("cannot create", temp, fd.error().value());
  // Flushed before the rename, so that no power loss leaves the target
  // empty; the folder after it, so that the new name itself is kept.
  auto written = write_all(fd->get(), text);
  if (written) written = flush_file(fd->get());
  // Closed on both paths, before the unlink or the later rename.
  fd->reset();
  if (!written) {
    ::unlink(temp.c_str());
    return io_error("cannot write", temp, written.error().value());
  }
  PreparedWrite prepared;
  prepared.target_ = target;
  prepared.temp_ = std::move(temp);
  return prepared;
}

// exchange leaves the source's temp_ empty, so its destructor does not unlink the file now owned
// here.
PreparedWrite::PreparedWrite(PreparedWrite&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PreparedWrite& PreparedWrite::operator=(PreparedWrite&& other) noexcept {
  if (this != &other) {
    // A write that is assigned over without being put loses its temporary first.
    drop();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

PreparedWrite::~PreparedWrite() { drop(); }

void PreparedWrite::drop() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> PreparedWrite::put() {
  // After a successful put or a move, temp_ is empty, so a second put is refused.
  if (temp_.empty()) return fail("nothing prepared for " + target_.string());
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return io_error("cannot replace", target_, errno);
  // Cleared only after the rename succeeds. After a failed rename put may be tried again, and the
  // destructor still removes the temporary.
  temp_.clear();
  (void)flush_folder(target_.parent_path());
  return {};
}

namespace {

// The writer's pid of a temporary named `<name>.tmp.<pid>.<n>`, given the
// name's own part.
std::optional<std::uint32_t> writer_of(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  const std::size_t dot = entry.find('.');
  // Example: with prefix "x.json.tmp.", "x.json.tmp.4321.7" gives pid "4321" and n "7". An empty
  // pid, a missing dot or an empty n is rejected; an n with another dot fails the digit test.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == entry.size()) return std::nullopt;
  const std::string_view pid = entry.substr(0, dot);
  const std::string_view n = entry.substr(dot + 1);
  auto digits = [](std::string_view word) {
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most ten digits keeps stoull from overflowing. The range test below then rejects 0 and
  // values such as 9999999999.
  if (!digits(pid) || !digits(n) || pid.size() > 10) return std::nullopt;
  const std::uint64_t value = std::stoull(std::string(pid));
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void remove_dead_temporaries(const fs::path& target) {
  const std::string prefix = target.filename().native() + ".tmp.";
  const auto self = static_cast<std::uint32_t>(::getpid());
  for_each_dir_entry(target.parent_path(), [&](const fs::directory_entry& entry) {
    const auto writer = writer_of(entry.path().filename().native(), prefix);
    // A temporary of this process, or of any pid that is alive now (even if reused by another
    // process), is left alone.
    if (!writer || *writer == self || platform::is_process_alive(*writer)) return;
    std::error_code ec;
    // A directory with a matching name is never removed; the error_code form reports failures
    // instead of throwing.
    if (!is_real_directory(entry.path())) fs::remove(entry.path(), ec);
  });
}

Result<void> atomic_write_string(const fs::path& target, std::string_view text) {
  auto prepared = PreparedWrite::prepare(target, text);
  if (!prepared) return std::unexpected(prepared.error());
  return prepared->put();
}

Result<fs::path> last_commune_epoch_path(std::string_view id) {
  auto parsed = AgentId::parse_name(id);
  if (!parsed) return std::unexpected(parsed.error());
  // An error from perch_dir passes through unchanged.
  auto path = perch_dir(*parsed);
  if (path) *path /= ".last-commune-epoch";
  return path;
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  if (auto path = last_commune_epoch_path(id)) {
    (void)atomic_write_string(*path, fmt::format("{}", epoch));
  }
}

std::string fallback_session_id() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) fatal("System clock before UNIX epoch");
  // The nanoseconds since 1970 in decimal, however far the clock has run:
  // the seconds followed by the nine digits of the fraction (the fraction
  // alone within the first second).
  const std::string nanos = ts.tv_sec == 0 ? fmt::format("{}", ts.tv_nsec)
                                           : fmt::format("{}{:09}", ts.tv_sec, ts.tv_nsec);
  return fmt::format("{}-{}", nanos, static_cast<unsigned>(::getpid()));
}

}  // namespace tamsel
