#pragma once
// Starting a child as the leader of a new process group, so that one signal to the group
// stops it and everything it started.
#include <sys/types.h>

#include <optional>

#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace process_group {

struct Spawned {
  child_process::Child child;
  std::optional<pid_t> pgid;  // the child's pid, when known and positive
};

// Changes only the command's process-group setting; a start failure is returned unchanged.
Result<Spawned> spawn(child_process::Command command);

// Holds a run's group id and sends SIGKILL to the whole group at most once: on kill() or when
// dropped.
class Guard {
 public:
  explicit Guard(std::optional<pid_t> pgid = std::nullopt) : pgid_(pgid) {}
  Guard(Guard&& o) noexcept : pgid_(o.pgid_) { o.pgid_.reset(); }
  Guard& operator=(Guard&& o) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { kill(); }

  void kill();
  std::optional<pid_t> pgid() const { return pgid_; }

 private:
  std::optional<pid_t> pgid_;
};

}  // namespace process_group
