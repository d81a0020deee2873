#include "workspace/process_group.hpp"

#include <signal.h>

namespace process_group {

Result<Spawned> spawn(child_process::Command command) {
  command.process_group(0);
  auto child = command.spawn();
  if (!child) return fail(child.error());
  std::optional<pid_t> pgid;
  if (child->pid() > 0) pgid = child->pid();
  return Spawned{std::move(*child), pgid};
}

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    kill();
    pgid_ = o.pgid_;
    o.pgid_.reset();
  }
  return *this;
}

void Guard::kill() {
  auto id = pgid_;
  pgid_.reset();
  if (id && *id > 0) ::kill(-*id, SIGKILL);
}

}  // namespace process_group
