#pragma once
// A process of another user that passes for one of ours in every other way:
// the stand-in (an executable named tamsel that waits until it is killed)
// started with chosen words under the user ids of the unprivileged user that
// the real client's suite runs as. Only root can start one; elsewhere, and
// when that user cannot run the stand-in, `why_not` says why there is none.
// The process ends with this object.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tamsel::test {

class OtherUserStandIn {
 public:
  // Which of its user ids are the other user's: its real one, its
  // effective one or both; the rest stay this process's.
  enum class Ids { Both, RealOnly, EffectiveOnly };

  OtherUserStandIn(const std::vector<std::string>& words, Ids ids = Ids::Both);
  ~OtherUserStandIn();
  OtherUserStandIn(const OtherUserStandIn&) = delete;
  OtherUserStandIn& operator=(const OtherUserStandIn&) = delete;

  // Empty while the process runs.
  const std::string& why_not() const { return why_not_; }
  std::uint32_t number() const { return static_cast<std::uint32_t>(pid_); }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
  std::string why_not_;
};

}  // namespace tamsel::test
