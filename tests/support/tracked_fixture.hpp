#pragma once
// A scratch home for tracked-store tests, standing in a working repository
// with one commit so that every commit's trailers are known.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/perch/home.hpp"
#include "support/git_repo.hpp"
#include "support/scratch_home.hpp"

namespace tamsel::test {

namespace fs = std::filesystem;

class TrackedTest : public HomeTest {
 protected:
  void SetUp() override {
    work_ = scratch.root() / "work";
    init_repo(work_);
    git(work_, {"commit", "-q", "--allow-empty", "-m", "work head"});
    work_head_ = git(work_, {"rev-parse", "HEAD"});
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path tracked() const { return psyche_dir(); }
  fs::path seed() const { return tracked() / "seed"; }
  fs::path agent(const std::string& id) const { return tracked() / "agents" / id; }
  fs::path project(const std::string& name) const { return tracked() / "projects" / name; }

  // The trailers of an agent commit made from the working repository.
  std::string agent_trailers() const {
    return "Machine: TESTBOX\nProject: work\nBranch: main\nHead-SHA: " + work_head_ +
           "\nHead-Subject: work head";
  }
  const std::string& work_head() const { return work_head_; }

  fs::path work_;
  fs::path old_cwd_;
  std::string work_head_;
};

}  // namespace tamsel::test
