#pragma once
// Machine load for the interface: processor use since the previous reading, memory, and the
// number of processors, from /proc. Also the (empty) subscription limits record.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace sysstats {

struct SystemStats {
  float cpu_percent = 0;  // null in JSON when not finite
  uint64_t mem_used = 0;
  uint64_t mem_total = 0;
  uint64_t cpu_count = 0;
};

// Busy and total jiffies of one logical processor.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The process-wide sampler: the processor counters of its previous refresh, against which
// the next refresh measures. Created empty on first use.
struct Sampler {
  std::mutex lock;
  std::vector<CpuTimes> previous;
};
Sampler& SYS();

// One reading; never fails (figures that cannot be read are 0, the processor use NaN).
SystemStats system_stats();
nlohmann::ordered_json to_json(const SystemStats& s);

// The subscription's limits are not known here: ok false and every figure null.
nlohmann::ordered_json claude_limits();

void register_commands();

}  // namespace sysstats
