#include "support/perch_tree.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "common/perch/home.hpp"
#include "platform/file_times.hpp"
#include "support/git_repo.hpp"

namespace tamsel::test {

void StandIn::start(const std::string& id, const char* program, std::vector<std::string> words) {
  // A process of ours has resolved its home, and so made it, by the time
  // anything names it; it marks that home as it does.
  const bool ours = std::string_view(program) == TAMSEL_STAND_IN;
  if (ours && std::getenv("VMR_HOME") != nullptr) (void)vmr_home();
  auto process = std::make_unique<Background>(Background::Program{program}, words);
  // Its line comes once its words show and it has marked its home, as a
  // process of ours has by the time any record names it.
  const std::optional<std::string> said = process->read_line();
  if (said != "marked" && said != "unmarked") {
    throw std::runtime_error("the stand-in never said it was up");
  }
  // One that marks no home would hold up every stop beside it that meets
  // its id.
  if (ours && said != "marked") throw std::runtime_error("the stand-in marks no home");
  processes_.emplace_back(id, std::move(process));
}

StandIn StandIn::listener(std::initializer_list<std::string> ids) {
  StandIn stand_in;
  for (const std::string& id : ids) stand_in.start(id, TAMSEL_STAND_IN, {"poll", id, "listen"});
  return stand_in;
}

StandIn StandIn::wrapper(std::initializer_list<std::string> selves) {
  StandIn stand_in;
  for (const std::string& self : selves) {
    stand_in.start(self, TAMSEL_STAND_IN, {"_psyche-wrapper", self});
  }
  return stand_in;
}

StandIn StandIn::claude() {
  StandIn stand_in;
  stand_in.start("", TAMSEL_CLAUDE_STAND_IN, {});
  return stand_in;
}

StandIn StandIn::with_words(std::vector<std::string> words) {
  StandIn stand_in;
  stand_in.start("", TAMSEL_STAND_IN, std::move(words));
  return stand_in;
}

std::uint32_t StandIn::number() const {
  if (processes_.size() != 1) throw std::logic_error("a stand-in of several ids: name the id");
  return static_cast<std::uint32_t>(processes_.front().second->pid());
}

std::uint32_t StandIn::number(const std::string& id) const {
  for (const auto& [name, process] : processes_) {
    if (name == id) return static_cast<std::uint32_t>(process->pid());
  }
  throw std::logic_error("no stand-in for " + id);
}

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
