#pragma once
// Perch directories for tests, written by hand: a record with the fields a
// test cares about and the markers it names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamsel::test {

struct TestPerch {
  std::string tamsel_id;           // empty: the directory's name
  std::string pid = "4294967295";  // raw JSON: a number names no live process by default
  std::string state = "listener";
  std::optional<std::uint32_t> parent_pid;
  std::string session_id;
  bool ready = true;

  TestPerch& with_id(std::string id) { return tamsel_id = std::move(id), *this; }
  TestPerch& with_pid(std::string json) { return pid = std::move(json), *this; }
  TestPerch& with_state(std::string text) { return state = std::move(text), *this; }
  TestPerch& with_parent_pid(std::uint32_t id) { return parent_pid = id, *this; }
  TestPerch& with_session(std::string id) { return session_id = std::move(id), *this; }
  TestPerch& not_ready() { return ready = false, *this; }
};

// This process's id as record text: a pid that is alive.
std::string live_pid();

// A perch record as info.json holds it.
std::string perch_record(const std::string& tamsel_id, const TestPerch& perch);

// Creates `dir` (and its parents) with info.json and, when asked, `ready`.
std::filesystem::path make_perch(const std::filesystem::path& dir, const TestPerch& perch = {});

// Sets the modification time of `path` to `age` before now.
void set_age(const std::filesystem::path& path, std::chrono::milliseconds age);

}  // namespace tamsel::test
