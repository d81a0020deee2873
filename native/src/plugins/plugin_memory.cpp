/*
 * Keeps one process-wide record of the running plug-ins and of the page's memory at each of their
 * starts, and turns memory readings into a decision to hold them. The note functions add and drop
 * starts, each based on the last reading; a start made before the first reading gets its base from
 * the next sample. A sample past a limit, or a page that ended, compares the memory with those
 * bases to name the likely plug-ins. Both paths work this out under the watch's lock, clear the
 * record, and call plugin_hold only after the lock is released.
 */
#include "plugins/plugin_memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include "plugins/plugin_startup.hpp"

namespace plugin_runtime {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t GIB = 1024 * MIB;
// The base of a start made before any reading. growth_after counts such a start as zero growth, so
// it cannot be blamed until a sample fills it in.
constexpr std::uint64_t UNKNOWN = std::numeric_limits<std::uint64_t>::max();
// Starts kept per plug-in: its first and the latest windows it opened.
constexpr std::size_t STARTS_PER_PLUGIN = 16;
// Readings (about one a second) a page that ended is judged by.
constexpr std::size_t RECENT_READINGS = 5;

// A monotonic clock: a change of the wall time cannot reorder the starts or stretch the two-second
// window in growth_after.
std::uint64_t steady_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

// The fields are guarded by `lock`. The methods do not take it themselves: their callers already
// hold it, and a std::mutex cannot be locked twice by one thread.
struct Watch {
  std::mutex lock;
  std::set<std::string> running;
  std::vector<MemoryStart> starts;
  // Becomes the base of the next start, so a base can be as old as the time between two readings.
  std::uint64_t last_bytes = UNKNOWN;
  // The last few readings: a page that ends is judged by the most it held just before, since the
  // readings taken while it dies (its memory reaped, or no process left) fall.
  std::deque<std::uint64_t> recent;
  // Kept for plugin_hold_after_page_ended, which is given no reading to take the machine's memory
  // from. forget() leaves it alone, since a reloaded page does not change it.
  std::uint64_t last_total = 0;
  bool told_unattributed = false;

  // Records a start at the last known memory. The first start is kept because its base shows the
  // whole growth since the plug-in began; the 17th start therefore drops the second oldest.
  void add_start(const std::string& id) {
    starts.push_back({id, steady_ms(), last_bytes});
    std::size_t mine = 0;
    for (const auto& s : starts) mine += s.id == id;
    if (mine <= STARTS_PER_PLUGIN) return;
    // Keep its first start, drop the oldest of the later ones.
    bool first = true;
    for (auto it = starts.begin(); it != starts.end(); ++it) {
      if (it->id != id) continue;
      if (first) {
        first = false;
        continue;
      }
      // The iterator is invalid after the erase, so the loop must end here. One erase is enough,
      // since starts are added one at a time.
      starts.erase(it);
      return;
    }
  }

  // With `running` empty, samples hold nothing until memory_note_running names a new set.
  void forget() {
    running.clear();
    starts.clear();
    last_bytes = UNKNOWN;
    recent.clear();
    told_unattributed = false;
  }
};

// Built on first use, which the language makes thread-safe; callers then lock the watch before
// touching it.
Watch& watch() {
  static Watch w;
  return w;
}

std::string mb(std::uint64_t bytes) { return std::to_string(bytes / MIB) + " MB"; }

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// The named plug-ins first, then the others that ran.
std::vector<std::string> held_ids(const Growth& g, const std::set<std::string>& running) {
  std::vector<std::string> ids = g.ids;
  for (const auto& id : running)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return ids;
}

std::string advice(const Growth& g) {
  return g.ids.size() == 1 ? "The community plugins are held: disable " + g.ids.front() + ", then retry the others."
                           : "The community plugins are held: disable the one at fault among " + joined(g.ids) +
                                 ", then retry the others.";
}

std::string after(const Growth& g) { return "after " + joined(g.ids) + " started"; }

}  // namespace

// A value from the environment must be a whole decimal number above 0 and is taken without the
// clamp; "512x" or "0" falls back to the machine's share. There, 6 GiB of memory gives 3 GiB, 32
// GiB gives 8 GiB, and an unknown total of 0 gives 1 GiB.
std::uint64_t page_memory_budget(std::uint64_t total_bytes) {
  if (const char* v = std::getenv("VORNE_PAGE_MEMORY_BUDGET_MB"); v && *v) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && n > 0) return std::uint64_t(n) * MIB;
  }
  return std::clamp<std::uint64_t>(total_bytes / 2, GIB, 8 * GIB);
}

Growth growth_after(const std::vector<MemoryStart>& starts, std::uint64_t now_bytes) {
  // Memory below the base counts as no growth; the unsigned subtraction would otherwise wrap to a
  // huge value.
  auto grown = [&](const MemoryStart& s) { return s.base == UNKNOWN || now_bytes < s.base ? 0 : now_bytes - s.base; };
  Growth g;
  for (const auto& s : starts) g.bytes = std::max(g.bytes, grown(s));
  if (g.bytes == 0) return g;
  std::vector<const MemoryStart*> newest_first;
  for (const auto& s : starts) newest_first.push_back(&s);
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [](const MemoryStart* a, const MemoryStart* b) { return a->at_ms > b->at_ms; });
  const MemoryStart* turn = nullptr;
  // Finds the newest start that saw at least nine tenths of the greatest growth. With bases of
  // 200, 210 and 900 MB and 1000 MB now, the growths are 800, 790 and 100: the second start is
  // chosen, as 7900 >= 7200. One is always found, because the start with the greatest growth
  // passes its own test.
  for (const auto* s : newest_first)
    if (grown(*s) * 10 >= g.bytes * 9) {
      turn = s;
      break;
    }
  // Starts newer than `turn` pass the time test but fail the growth test, so only `turn` and
  // passing starts up to two seconds older are named. Adding 2000 on the left avoids an unsigned
  // underflow for early times.
  for (const auto* s : newest_first)
    if (s->at_ms + 2000 >= turn->at_ms && grown(*s) * 10 >= g.bytes * 9 &&
        std::find(g.ids.begin(), g.ids.end(), s->id) == g.ids.end())
      g.ids.push_back(s->id);
  return g;
}

// Takes the full running set, not a change to it: plug-ins that were already running keep their
// starts and old bases, and those not listed lose theirs.
void memory_note_running(const std::vector<std::string>& ids) {
  auto& w = watch();
  std::lock_guard lock(w.lock);
  std::set<std::string> now(ids.begin(), ids.end());
  std::erase_if(w.starts, [&](const MemoryStart& s) { return !now.contains(s.id); });
  for (const auto& id : now)
    if (!w.running.contains(id)) w.add_start(id);
  w.running = std::move(now);
}

void memory_note_frame(std::string_view id) {
  auto& w = watch();
  std::lock_guard lock(w.lock);
  if (w.running.contains(std::string(id))) w.add_start(std::string(id));
}

void memory_note_stopped(std::string_view id) {
  auto& w = watch();
  std::lock_guard lock(w.lock);
  w.running.erase(std::string(id));
  std::erase_if(w.starts, [&](const MemoryStart& s) { return s.id == id; });
}

void memory_forget() {
  auto& w = watch();
  std::lock_guard lock(w.lock);
  w.forget();
}

Result<bool> plugin_memory_sample(const MemoryReading& r) {
  std::vector<std::string> ids;
  std::string reason;
  // No page process to read (it is ending, or being loaded again): nothing was measured.
  if (r.page_bytes == 0) return false;
  {
    auto& w = watch();
    std::lock_guard lock(w.lock);
    // A start that gets its base here shows zero growth for this same reading.
    for (auto& s : w.starts)
      if (s.base == UNKNOWN) s.base = r.page_bytes;
    w.last_bytes = r.page_bytes;
    w.recent.push_back(r.page_bytes);
    if (w.recent.size() > RECENT_READINGS) w.recent.pop_front();
    w.last_total = r.total_bytes;
    // Checked only after the reading is stored, so that a plug-in started later gets a current
    // base.
    if (w.running.empty()) return false;
    const std::uint64_t budget = page_memory_budget(r.total_bytes);
    const bool over = r.page_bytes >= budget;
    // The out-of-memory killer would end the page before it reached the budget.
    const bool low = r.total_bytes > 0 && r.available_bytes < std::max(r.total_bytes / 20, 256 * MIB) &&
                     r.page_bytes >= GIB;
    // On a 16 GiB machine "low" means under about 819 MB available; below 5 GiB of memory the 256
    // MB floor applies. A total of 0 turns the low test off.
    if (!over && !low) return false;
    Growth g = growth_after(w.starts, r.page_bytes);
    // The named starts must explain at least a quarter of the budget: with 8 GiB, 2 GiB of growth.
    // The message is printed once until the watch is cleared, not at every reading.
    if (g.ids.empty() || g.bytes < budget / 4) {
      // The page grew by itself: holding the plug-ins would not help it.
      if (!w.told_unattributed)
        std::fprintf(stderr, "[plugins] the page's memory is %s (budget %s), not grown by its plugins\n",
                     mb(r.page_bytes).c_str(), mb(budget).c_str());
      w.told_unattributed = true;
      return false;
    }
    // All running plug-ins are held, though the reason names only the likely ones.
    ids = held_ids(g, w.running);
    reason = over ? "The desktop's memory reached " + mb(r.page_bytes) + " (its budget is " + mb(budget) +
                        "), growing by " + mb(g.bytes) + " " + after(g) + ". " + advice(g)
                  : "The machine ran low on memory while the desktop's memory grew by " + mb(g.bytes) + " to " +
                        mb(r.page_bytes) + " " + after(g) + ". " + advice(g);
    // Empties the running set, so the next reading does not hold the same plug-ins again.
    w.forget();
  }
  std::fprintf(stderr, "[plugins] %s\n", reason.c_str());
  if (auto held = plugin_hold(ids, reason); !held) return fail(held.error());
  return true;
}

Result<bool> plugin_hold_after_page_ended() {
  std::vector<std::string> ids;
  std::string reason;
  {
    auto& w = watch();
    std::lock_guard lock(w.lock);
    // The highest of the recent readings stands for the page's size: 3000, 3100, 3050, 400 gives
    // 3100, where the last reading alone would hide the growth. Without readings the peak is 0 and
    // nothing is blamed.
    const std::uint64_t peak = w.recent.empty() ? 0 : *std::max_element(w.recent.begin(), w.recent.end());
    const bool ran = !w.running.empty() && peak > 0;
    Growth g = ran ? growth_after(w.starts, peak) : Growth{};
    const std::uint64_t budget = page_memory_budget(w.last_total);
    if (ran && !g.ids.empty() && g.bytes >= budget / 4) {
      ids = held_ids(g, w.running);
      reason = "The desktop's page ended after its memory grew by " + mb(g.bytes) + " to " + mb(peak) +
               " " + after(g) + ". " + advice(g);
    }
    w.forget();
  }
  // Empty ids mean that no plug-ins ran or that their growth stayed below a quarter of the budget.
  if (ids.empty()) return false;
  std::fprintf(stderr, "[plugins] %s\n", reason.c_str());
  if (auto held = plugin_hold(ids, reason); !held) return fail(held.error());
  return true;
}

}  // namespace plugin_runtime
