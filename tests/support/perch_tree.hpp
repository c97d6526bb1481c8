#pragma once
// Perch directories for tests, written by hand: a record with the fields a
// test cares about and the markers it names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/background.hpp"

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

// A process that passes for one of ours, or for a session's Claude Code: the
// stand-in (an executable named tamsel, or claude, that waits until it is
// killed) started with chosen words, and killed when the test is done with
// it. A record names it as alive only when written after it started (within
// the day a clock step may move a start by), as the system's records are.
// One process passes for one id only, as the id's place on our command
// lines is one: a stand-in for several ids is a process for each.
class StandIn {
 public:
  // `poll <id> listen` for each of `ids`: passes for the listener of that id.
  static StandIn listener(std::initializer_list<std::string> ids);
  // `_psyche-wrapper <self>` for each of `selves`: passes for that Self's
  // wrapper.
  static StandIn wrapper(std::initializer_list<std::string> selves);
  // An executable named claude: passes for a session's Claude Code process.
  static StandIn claude();
  // The stand-in named tamsel with these words after its program.
  static StandIn with_words(std::vector<std::string> words);

  // The process of the only id, or of `id`.
  std::uint32_t number() const;
  std::uint32_t number(const std::string& id) const;
  // The pid as record text.
  std::string pid() const { return std::to_string(number()); }
  std::string pid(const std::string& id) const { return std::to_string(number(id)); }

 private:
  StandIn() = default;
  void start(const std::string& id, const char* program, std::vector<std::string> words);
  std::vector<std::pair<std::string, std::unique_ptr<Background>>> processes_;
};

// While it stands, this test process passes for the Claude Code process of
// a session, by its name as the parent walk and a record's check read it, so
// that a listener it starts records a session that lives as long as the test.
class AsClaudeCode {
 public:
  AsClaudeCode();
  ~AsClaudeCode();
  AsClaudeCode(const AsClaudeCode&) = delete;
  AsClaudeCode& operator=(const AsClaudeCode&) = delete;

 private:
  char name_[16] = {};  // the name it had
};

// A perch record as info.json holds it.
std::string perch_record(const std::string& tamsel_id, const TestPerch& perch);

// Creates `dir` (and its parents) with info.json and, when asked, `ready`.
std::filesystem::path make_perch(const std::filesystem::path& dir, const TestPerch& perch = {});

// Sets the modification time of `path` to `age` before now.
void set_age(const std::filesystem::path& path, std::chrono::milliseconds age);

}  // namespace tamsel::test
