#include "common/messaging/inbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/perch/atomic_write.hpp"
#include "common/base/error.hpp"
#include "common/perch/perch_path.hpp"
#include "common/base/utf8.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

bool present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

}  // namespace

void write_to_inbox_at(const fs::path& perch, std::string_view from, std::string_view body) {
  const fs::path inbox = inbox_dir_at(perch);
  std::error_code ec;
  fs::create_directories(inbox, ec);
  if (ec) {
    std::fprintf(stderr, "tamsel: failed to create inbox dir: %s\n", ec.message().c_str());
    return;
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::string name = std::to_string(nanos) + "-" + std::to_string(getpid()) + ".msg";

  std::string content;
  if (!from.empty()) content.append("__REPLY_TO__:").append(from).append("\n");
  content.append(body).append("\n");
  if (!atomic_write_string(inbox / name, content)) return;
  set_has_messages_at(perch);
}

std::vector<std::string> drain_inbox_at(const fs::path& perch) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(inbox_dir_at(perch), ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".msg") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<std::string> texts;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !utf8::is_valid(text)) continue;
    texts.push_back(std::move(text));
    remove_quietly(file);
  }
  return texts;
}

bool has_messages_at(const fs::path& perch) { return present(perch / ".has-messages"); }

void set_has_messages_at(const fs::path& perch) {
  std::error_code ec;
  fs::create_directories(perch, ec);
  touch(perch / ".has-messages");
}

void clear_has_messages_at(const fs::path& perch) { remove_quietly(perch / ".has-messages"); }

bool is_idle_ready_at(const fs::path& perch) { return present(perch / ".idle-ready"); }

void set_idle_ready_at(const fs::path& perch) { touch(perch / ".idle-ready"); }

void clear_idle_ready_at(const fs::path& perch) { remove_quietly(perch / ".idle-ready"); }

void set_has_messages(std::string_view id) {
  if (auto perch = resolve_perch_root(id)) set_has_messages_at(*perch);
}

bool is_idle_ready(std::string_view id) {
  auto perch = resolve_perch_root(id);
  return perch && is_idle_ready_at(*perch);
}

void set_idle_ready(std::string_view id) {
  if (auto perch = resolve_perch_root(id)) set_idle_ready_at(*perch);
}

void clear_idle_ready(std::string_view id) {
  if (auto perch = resolve_perch_root(id)) clear_idle_ready_at(*perch);
}

}  // namespace tamsel
