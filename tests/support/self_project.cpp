/*
 * Makes the repository (a git repo with one README commit, unless .git is already there) and
 * writes the Self's live info.json under the tamselery folder. A failed write is reported as a
 * non-fatal gtest failure.
 */
#include "support/self_project.hpp"

#include <gtest/gtest.h>

#include "common/perch/home.hpp"
#include "common/perch/types.hpp"
#include "support/git_repo.hpp"

namespace tamsel::test {

void record_self_in_project(const std::filesystem::path& repo, const std::string& self_id,
                            const std::string& session, std::optional<std::uint32_t> claude) {
  if (!std::filesystem::exists(repo / ".git")) {
    init_repo(repo);
    commit_file(repo, "README", "app\n", "first");
  }
  const std::filesystem::path perch = tamselery_dir() / self_id;
  std::filesystem::create_directories(perch);
  const auto written = write_info_json(
      perch / "info.json", InfoJson::create(self_id, "live", 4294967295u, session, PerchState::Live,
                                            claude, repo.string()));
  EXPECT_TRUE(written) << written.error().message;
}

}  // namespace tamsel::test
