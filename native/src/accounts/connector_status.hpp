#pragma once
// Asking command-line tools about themselves: a one-shot run with a cleaned environment and a
// hard time limit.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/child_process.hpp"

namespace connector_status {

struct ProbeResult {
  child_process::ExitStatus status;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Runs `program` (a bare name looked up on the child's search path, or a path) with `args`, in a
// process group of its own. Nothing when it cannot be started, its output cannot be read, or it
// does not finish within the limit (then its whole group is killed); the caller may also abandon
// the wait, which kills the group too. At most 1 MiB of each stream is kept. Without a limit of its
// own, a probe has the default limit (10 s).
asio::awaitable<std::optional<ProbeResult>> probe(std::string program, std::vector<std::string> args,
                                                  std::optional<std::chrono::steady_clock::duration> limit = {});

// Replaces the default limit; the test host stretches it for slow test machines.
void set_default_limit(std::chrono::steady_clock::duration limit);

}  // namespace connector_status
