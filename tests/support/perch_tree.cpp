#include "support/perch_tree.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <fstream>
#include <stdexcept>

#include "platform/file_times.hpp"

namespace tamsel::test {

StandIn::StandIn(const char* program, std::vector<std::string> words)
    : process_(std::make_unique<Background>(Background::Program{program}, words)) {}

StandIn StandIn::listener(std::initializer_list<std::string> ids) {
  std::vector<std::string> words{"poll"};
  words.insert(words.end(), ids.begin(), ids.end());
  words.emplace_back("listen");
  return StandIn(TAMSEL_STAND_IN, std::move(words));
}

StandIn StandIn::wrapper(std::initializer_list<std::string> selves) {
  std::vector<std::string> words{"_psyche-wrapper"};
  words.insert(words.end(), selves.begin(), selves.end());
  return StandIn(TAMSEL_STAND_IN, std::move(words));
}

StandIn StandIn::claude() { return StandIn(TAMSEL_CLAUDE_STAND_IN, {}); }

std::uint32_t StandIn::number() const { return static_cast<std::uint32_t>(process_->pid()); }

AsClaudeCode::AsClaudeCode() {
  if (::prctl(PR_GET_NAME, name_) != 0 || ::prctl(PR_SET_NAME, "claude-test") != 0) {
    throw std::runtime_error("cannot rename the test process");
  }
}

AsClaudeCode::~AsClaudeCode() { (void)::prctl(PR_SET_NAME, name_); }

std::string perch_record(const std::string& tamsel_id, const TestPerch& perch) {
  std::string record = fmt::format(
      R"({{"tamsel_id":"{}","started":"2025-01-02 03:04:05 PST","mode":"listen","pid":{},)"
      R"("session_id":"{}","state":"{}")",
      tamsel_id, perch.pid, perch.session_id, perch.state);
  if (perch.parent_pid) record += fmt::format(R"(,"parent_pid":{})", *perch.parent_pid);
  return record + "}";
}

std::filesystem::path make_perch(const std::filesystem::path& dir, const TestPerch& perch) {
  std::filesystem::create_directories(dir);
  std::string id = perch.tamsel_id.empty() ? dir.filename().string() : perch.tamsel_id;
  std::ofstream(dir / "info.json") << perch_record(id, perch);
  if (perch.ready) std::ofstream(dir / "ready") << "";
  return dir;
}

void set_age(const std::filesystem::path& path, std::chrono::milliseconds age) {
  if (!platform::set_modified_time(path, std::chrono::system_clock::now() - age)) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

}  // namespace tamsel::test
