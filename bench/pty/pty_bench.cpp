// Streams a file through a terminal to the event sink and reports bytes per second, the peak
// resident memory while it floods, and the time of a plain `cat` of the same file.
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

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pty_bench FILE SHELL_SCRIPT\n");
    return 2;
  }
  // The program's entry point wires the command handlers; this one is its own entry point.
  dispatcher::set_wiring(commands::register_all);
  const std::string file = argv[1];
  ::setenv("SHELL", argv[2], 1);
  ::setenv("BENCH_FILE", file.c_str(), 1);

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  size_t bytes = 0;
  size_t count = 0;
  events::set_sink([&](const std::string& name, const events::Payload& payload) {
    std::lock_guard lock(m);
    if (name == "davaduru:data") {
      size_t n = payload.value()["data"].get_ref<const std::string&>().size();
      bytes += n;
      ++count;
      // A reader that takes everything at once (the text is ASCII: bytes are UTF-16 units).
      dispatcher::Call ack;
      ack.name = "davaduru_ack";
      ack.payload = nlohmann::json{{"ptyId", "bench"}, {"read", n}, {"scrollback", 0}};
      ack.resolve = [](Result<nlohmann::json>) {};
      dispatcher::dispatch_or_reject(std::move(ack));
    }
    if (name == "davaduru:exit") done = true;
    cv.notify_all();
  });

  auto t0 = std::chrono::steady_clock::now();
  std::mutex answer_m;
  std::string error;
  dispatcher::Call call;
  call.name = "davaduru_open";
  call.payload = nlohmann::json{{"ptyId", "bench"}, {"cwd", "/tmp"}, {"cols", 200}, {"rows", 50}};
  call.resolve = [&](Result<nlohmann::json> r) {
    if (!r) error = r.error();
  };
  dispatcher::dispatch_or_reject(std::move(call));
  if (!error.empty()) {
    std::fprintf(stderr, "open failed: %s\n", error.c_str());
    return 1;
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  double ours = seconds_since(t0);

  auto t1 = std::chrono::steady_clock::now();
  std::string cat = "cat '" + file + "' > /dev/null";
  if (std::system(cat.c_str()) != 0) return 1;
  double peer = seconds_since(t1);

  // The ratio is the peer's time over ours: above 1 means faster than the peer.
  std::printf("terminal: %zu bytes in %zu events in %.3f s (%.1f MB/s); cat to /dev/null: %.3f s; ratio %.2f\n", bytes,
              count, ours, bytes / ours / 1e6, peer, peer / ours);
  std::printf("peak resident memory while flooding: %.1f MiB\n", peak_rss_kib() / 1024.0);
  return 0;
}
