// System statistics from /proc, with `free -b` and getconf as the yardsticks.
#include "accounts/sysstats.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

struct FreeLine {
  uint64_t total = 0, used = 0;
};

FreeLine free_bytes() {
  auto r = test_support::run({"free", "-b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Mem:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    FreeLine out;
    f >> out.total >> out.used;
    return out;
  }
  ADD_FAILURE() << r.out;
  return {};
}

}  // namespace

TEST(Sysstats, FiguresAgreeWithFreeAndGetconf) {
  auto j = test_support::call("system_stats").value();
  auto expected = free_bytes();
  EXPECT_EQ(j["mem_total"].get<uint64_t>(), expected.total);
  // Memory moves between the two readings; a few per cent of the total is plenty.
  auto used = j["mem_used"].get<uint64_t>();
  auto slack = expected.total / 20;
  EXPECT_LT(used, expected.used + slack);
  EXPECT_GT(used + slack, expected.used);
  EXPECT_GT(used, 0u);

  auto online = test_support::run({"getconf", "_NPROCESSORS_ONLN"});
  EXPECT_EQ(j["cpu_count"].get<uint64_t>(), std::stoull(online.out));

  ASSERT_TRUE(j["cpu_percent"].is_number()) << j;
  EXPECT_GE(j["cpu_percent"].get<double>(), 0.0);
  EXPECT_LE(j["cpu_percent"].get<double>(), 100.0);
}

TEST(Sysstats, ReadingsInQuickSuccessionMeasureTheShortIntervalBetweenThem) {
  // Keep one processor busy between two readings; however short the gap, the second figure
  // stays a percentage (or zero when no tick passed), never a division by zero.
  auto first = sysstats::system_stats();
  volatile uint64_t spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + i;
  auto second = sysstats::system_stats();
  auto third = sysstats::system_stats();
  for (auto& s : {first, second, third}) {
    EXPECT_GE(s.cpu_percent, 0.0f);
    EXPECT_LE(s.cpu_percent, 100.0f);
    EXPECT_EQ(s.cpu_count, first.cpu_count);
  }
  EXPECT_EQ(sysstats::SYS().previous.size(), first.cpu_count);
}

TEST(Sysstats, ClaudeLimitsAreNeverKnown) {
  EXPECT_EQ(test_support::call_text("claude_limits").value(),
            R"({"ok":false,"session_pct":null,"session_reset":null,"week_pct":null,)"
            R"("week_reset":null,"week_sonnet_pct":null,"week_sonnet_reset":null})");
}

TEST(Sysstats, StatsComeInTheirFieldOrder) {
  auto text = test_support::call_text("system_stats").value();
  std::vector<std::string> keys;
  auto stats = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent", "mem_used", "mem_total", "cpu_count"})) << text;
}
