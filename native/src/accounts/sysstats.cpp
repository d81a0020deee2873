/*
 * Measures processor load and memory from /proc and shapes the figures as JSON for two commands.
 * Load is a difference between two readings of cumulative counters, so the earlier counters live
 * in a process-wide sampler guarded by its lock. Memory is read afresh each time and needs no
 * history. The limits record is constant and touches none of this.
 */
#include "accounts/sysstats.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "core/dispatcher.hpp"

namespace sysstats {
namespace {

// Per logical processor, from the "cpuN" lines of /proc/stat. Idle time includes iowait;
// guest time is already counted in user time and is not added twice.
std::vector<CpuTimes> read_cpu_times() {
  std::vector<CpuTimes> out;
  std::ifstream f("/proc/stat");
  std::string line;
  while (std::getline(f, line)) {
    // The summary line starts with "cpu " and fails the digit test, while "cpu0" passes; counting
    // the summary too would distort the average.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream in(line);
    std::string name;
    uint64_t v[8] = {};
    in >> name;
    // The columns are user, nice, system, idle, iowait, irq, softirq and steal. A missing column
    // becomes 0, as do those after it, because the stream stays failed.
    for (auto& x : v) {
      if (!(in >> x)) x = 0;
    }
    uint64_t idle = v[3] + v[4];
    uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    // With idle 700, iowait 100 and a total of 1000, busy is 200.
    out.push_back({total - idle, total});
  }
  return out;
}

struct Memory {
  uint64_t total = 0;
  uint64_t available = 0;
  bool have_available = false;
  uint64_t free = 0, buffers = 0, cached = 0;
};

Memory read_memory() {
  Memory m;
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    // The figures are in units of 1024 bytes; the unit after the number is not read, and lines
    // without a number are skipped.
    if (!(in >> key >> kib)) continue;
    uint64_t bytes = kib * 1024;
    if (key == "MemTotal:") m.total = bytes;
    else if (key == "MemAvailable:") m.available = bytes, m.have_available = true;
    else if (key == "MemFree:") m.free = bytes;
    else if (key == "Buffers:") m.buffers = bytes;
    else if (key == "Cached:") m.cached = bytes;
  }
  // Kernels before 3.14 have no MemAvailable.
  if (!m.have_available) m.available = m.free + m.buffers + m.cached;
  // Keeps the unsigned subtraction in system_stats from wrapping to a huge value.
  if (m.available > m.total) m.available = m.total;
  return m;
}

}  // namespace

// The sampler is never destroyed, so it stays usable while the process shuts down.
Sampler& SYS() {
  static auto* sampler = new Sampler;
  return *sampler;
}

SystemStats system_stats() {
  auto& sys = SYS();
  // Held from reading the counters to storing them, so concurrent callers cannot mix baselines.
  // All callers share one baseline: each successful reading starts the interval for the next,
  // whoever asks.
  std::lock_guard lk(sys.lock);
  SystemStats s;
  auto now = read_cpu_times();
  // A failed reading leaves the previous counters alone, so the next good one measures from the
  // last success.
  if (now.empty()) {
    s.cpu_percent = std::numeric_limits<float>::quiet_NaN();
    s.cpu_count = std::thread::hardware_concurrency();
  } else {
    // The first reading measures against zero counters, that is since boot.
    double sum = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      CpuTimes before = i < sys.previous.size() ? sys.previous[i] : CpuTimes{};
      // Counters of a processor that went offline and came back may restart lower.
      if (now[i].total < before.total || now[i].busy < before.busy) before = {};
      uint64_t dt = now[i].total - before.total;
      uint64_t db = now[i].busy - before.busy;
      // Going from busy 200 of 1000 to 230 of 1100 adds 30 percent. A processor whose total did
      // not move adds nothing but still counts in the average, and dividing by zero is avoided.
      if (dt > 0) sum += 100.0 * double(db) / double(dt);
    }
    s.cpu_percent = float(sum / double(now.size()));
    s.cpu_count = now.size();
    sys.previous = std::move(now);
  }
  auto mem = read_memory();
  s.mem_total = mem.total;
  s.mem_used = mem.total - mem.available;
  return s;
}

// The ordered type writes the keys in the order they are set here.
nlohmann::ordered_json to_json(const SystemStats& s) {
  nlohmann::ordered_json j;
  j["cpu_percent"] = std::isfinite(s.cpu_percent) ? nlohmann::ordered_json(s.cpu_percent) : nullptr;
  j["mem_used"] = s.mem_used;
  j["mem_total"] = s.mem_total;
  j["cpu_count"] = s.cpu_count;
  return j;
}

nlohmann::ordered_json claude_limits() {
  nlohmann::ordered_json j;
  j["ok"] = false;
  for (auto key : {"session_pct", "session_reset", "week_pct", "week_reset", "week_sonnet_pct", "week_sonnet_reset"})
    j[key] = nullptr;
  return j;
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using json = nlohmann::ordered_json;
  dispatcher::register_sync("system_stats",
                            [](const Args&, const Caller&) -> Result<json> { return to_json(system_stats()); });
  dispatcher::register_async("claude_limits", [](Args, Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    co_return claude_limits();
  });
}

}  // namespace sysstats
