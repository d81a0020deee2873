#pragma once
// How many tokens Claude Code used lately and what they would cost: the transcripts under the
// "claude" profile's "projects" folder, read again on every call, summed over the last 24 hours
// and over the current five-hour block.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace claude_usage {

inline constexpr int64_t DAY_MS = 86'400'000;
inline constexpr int64_t BLOCK_MS = 18'000'000;

// The token counts of one transcript line.
struct Usage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_creation = 0;
  uint64_t cache_read = 0;
};

struct UsageWindow {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_creation = 0;
  uint64_t cache_read = 0;
  double cost_usd = 0;
  uint64_t messages = 0;
  // Sums saturate: a corrupt transcript must not wrap a total round to a small number.
  void add(const Usage& u, std::string_view model);
};

struct ClaudeUsage {
  UsageWindow block;
  int64_t block_start_ms = 0;  // 0: no current block
  UsageWindow last_24h;
};

nlohmann::ordered_json to_json(const UsageWindow& w);
nlohmann::ordered_json to_json(const ClaudeUsage& u);

// Milliseconds since the epoch of a transcript's "timestamp": the date and time at their fixed
// places, then an optional fraction and zone ("Z", "+02:00"); no zone is UTC.
std::optional<int64_t> timestamp_ms(std::string_view ts);

// The report over the transcripts under `projects` as of `now_ms`. Never fails: whatever cannot
// be read or has another shape is skipped.
ClaudeUsage report(const std::filesystem::path& projects, int64_t now_ms);

// The report for the "claude" profile as of the wall clock. Blocking: it reads every recent
// transcript whole.
ClaudeUsage claude_usage();

// `claude_usage`, answered from the blocking pool.
void register_commands();

}  // namespace claude_usage
