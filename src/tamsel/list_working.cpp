/*
 * Collects the working perches whose ready marker exists, optionally only those of one Self, sorts
 * them, and prints one WORKING line each. An invalid Self id is refused before any perch is looked
 * at.
 */
#include "tamsel/list_working.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>

#include "base/files.hpp"
#include "common/perch/id_validate.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// One up worker, kept with its parent id and number so that the sort can order by them.
struct Worker {
  std::string parent;
  std::uint64_t number = 0;
  std::string id;
};

// The ids, in the order above; of every Self when `self_id` is empty.
std::vector<std::string> active_working_perches(std::string_view self_id) {
  std::vector<Worker> workers;
  for (const auto& entry : enumerate_perches()) {
    if (entry.info.state != PerchState::Working || !is_worker_perch(entry.id)) continue;
    auto parent = inferred_parent(entry.id);
    if (!parent || (!self_id.empty() && *parent != self_id)) continue;
    std::error_code ec;
    if (!exists_no_follow(ready_file_at(entry.path))) continue;
    // The worker number is read from what follows the parent id and the two characters after it.
    std::string_view digits = std::string_view(entry.id).substr(parent->size() + 2);
    Worker worker{std::string(*parent), 0, entry.id};
    // from_chars leaves the number at 0 when the text does not start with digits, so such a worker
    // sorts first under its parent, then by id.
    std::from_chars(digits.data(), digits.data() + digits.size(), worker.number);
    workers.push_back(std::move(worker));
  }
  // Numeric order of numbers, so worker 10 follows worker 9 rather than worker 1.
  std::sort(workers.begin(), workers.end(), [](const Worker& a, const Worker& b) {
    return std::tie(a.parent, a.number, a.id) < std::tie(b.parent, b.number, b.id);
  });
  std::vector<std::string> ids;
  for (auto& worker : workers) ids.push_back(std::move(worker.id));
  return ids;
}

}  // namespace

int run_list_working(const cli::ListWorking& command) {
  const std::string self = command.self_id.value_or("");
  if (command.self_id) {
    if (auto valid = AgentId::parse(self); !valid) return refuse(valid.error());
  }
  std::string out;
  for (const auto& id : active_working_perches(self)) out += "WORKING:" + id + "\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace tamsel
