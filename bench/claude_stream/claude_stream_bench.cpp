// Streams stream-json lines from a stand-in `claude` through `claude_send` to the event sink.
//   claude_stream_bench lines FILE   one turn: lines per second
//   claude_stream_bench memory N     N turns at once: resident memory at rest and at the peak
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "app/commands.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"

namespace {

// The field is matched as a prefix of the line, so callers pass it with its colon. strtol skips
// the blanks after it and stops at the unit: "VmRSS:   5120 kB" gives 5120. Without a matching
// line the result is -1.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `turns` turns at once and waits for every answer; false when one failed.
bool run_turns(int turns) {
  std::mutex m;
  std::condition_variable cv;
  int pending = turns;
  bool ok = true;
  for (int i = 0; i < turns; ++i) {
    dispatcher::Call call;
    call.name = "claude_send";
    call.payload = nlohmann::json{{"chatId", "bench-" + std::to_string(i)}, {"prompt", "go"},
                                  {"allowedTools", nlohmann::json::array()}};
    // Captures the locals of run_turns by reference, which holds only because the function does
    // not return before pending reaches 0: each turn must resolve exactly once, failed or not.
    call.resolve = [&](auto r) {
      std::lock_guard lock(m);
      if (!r) {
        std::fprintf(stderr, "turn failed: %s\n", r.error().c_str());
        ok = false;
      }
      --pending;
      // Notified with the lock still held, so the waiter cannot return and destroy cv and m while
      // this call is still using cv.
      cv.notify_all();
    };
    dispatcher::dispatch_or_reject(std::move(call));
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return pending == 0; });
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: claude_stream_bench lines FILE | memory TURNS\n");
    return 2;
  }
  dispatcher::set_wiring(commands::register_all);
  std::atomic<size_t> events{0};
  events::set_sink([&](const std::string& name, const events::Payload&) {
    if (name == "claude:event") events.fetch_add(1, std::memory_order_relaxed);
  });

  if (std::string(argv[1]) == "memory") {
    int turns = std::atoi(argv[2]);
    // Must be read before the first turn is dispatched. VmHWM below is the kernel's high-water
    // mark for the whole life of the process, so it needs no sampling while the turns run.
    long rest = status_kib("VmRSS:");
    if (!run_turns(turns)) return 1;
    std::printf("%d turns at once: %zu events; resident memory at rest %.1f MiB, peak %.1f MiB\n", turns,
                events.load(), rest / 1024.0, status_kib("VmHWM:") / 1024.0);
    return 0;
  }

  const std::string file = argv[2];
  auto t0 = std::chrono::steady_clock::now();
  if (!run_turns(1)) return 1;
  double ours = seconds_since(t0);

  auto t1 = std::chrono::steady_clock::now();
  std::string jq = "jq -c . '" + file + "' > /dev/null";
  if (std::system(jq.c_str()) != 0) return 1;
  double peer = seconds_since(t1);

  // Counts the claude:event events, not the lines of FILE. Both rates divide this same n, so it
  // cancels out of the ratio: 0.5 s here against 1.0 s for jq gives 2.00.
  size_t n = events.load();
  std::printf("claude_send: %zu lines in %.3f s (%.0f lines/s); jq -c: %.3f s (%.0f lines/s); ratio %.2f\n", n, ours,
              n / ours, peer, n / peer, peer / ours);
  return 0;
}
