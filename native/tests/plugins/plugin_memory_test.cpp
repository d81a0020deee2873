/*
 * Checks how growth of the page's memory is put down to a plug-in, and when that growth holds the
 * community plug-ins. The first test hands a list of starts straight to growth_after. The others
 * build the record step by step: plug-ins are noted as running, made-up readings are fed in one at
 * a time, and a hold shows both as a true return and as safe-mode.json in the data folder. The
 * record is shared by the whole process, so memory_forget comes before the first reading of a
 * test.
 */
#include "plugins/plugin_memory.hpp"

#include <gtest/gtest.h>

#include "plugins/plugin_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_runtime::MemoryStart;

namespace {

constexpr std::uint64_t MB = 1024 * 1024;
constexpr std::uint64_t GB = 1024 * MB;

// The fixed 8 GB of 16 GB leaves the machine plenty of memory, so only the page's own size can
// cause a hold.
plugin_runtime::MemoryReading reading(std::uint64_t page_mb) { return {page_mb * MB, 8 * GB, 16 * GB}; }

json safe_mode(const plugin_fixture::DataDir& data) {
  // With no record to read the text is empty, and json::parse would throw on it. The null value
  // returned instead is what the tests take as "nothing held".
  auto text = test_support::read_file(data.plugins() / "safe-mode.json");
  return text.empty() ? json() : json::parse(text);
}

}  // namespace

TEST(PluginMemory, TheGrowthIsPutOnThePluginAfterWhoseStartItBegan) {
  struct Case {
    const char* what;
    std::vector<MemoryStart> starts;  // id, at (ms), page memory then (MB)
    std::uint64_t now_mb;
    std::vector<std::string> named;
  };
  // In the third case both intervals grow by 1000 MB (400 to 1400, then 1400 to 2400), and the
  // blame stays with greedy, where the growth began. Small steps are passed over: calm's 400 to
  // 420 does not count against it. Starts 500 ms apart name both plug-ins, the later one first.
  const std::vector<Case> cases = {
      {"one plug-in", {{"greedy", 0, 400}}, 2400, {"greedy"}},
      {"a later plug-in grows", {{"calm", 0, 400}, {"greedy", 60'000, 420}}, 2400, {"greedy"}},
      {"an earlier plug-in grows on after a later one started",
       {{"greedy", 0, 400}, {"calm", 60'000, 1400}}, 2400, {"greedy"}},
      {"the window opened again does not move the blame",
       {{"greedy", 0, 400}, {"calm", 30'000, 900}, {"greedy", 50'000, 1200}}, 2400, {"greedy"}},
      {"a window opened starts the growth",
       {{"calm", 0, 400}, {"greedy", 1'000, 410}, {"greedy", 90'000, 430}}, 2400, {"greedy"}},
      {"started together, not told apart", {{"a", 0, 400}, {"b", 500, 405}}, 2400, {"b", "a"}},
      {"no growth", {{"calm", 0, 400}}, 380, {}},
  };
  for (const auto& c : cases) {
    auto starts = c.starts;
    // The table is in MB to stay readable; growth_after takes bytes, so a copy of the starts is
    // scaled.
    for (auto& s : starts) s.base *= MB;
    auto g = plugin_runtime::growth_after(starts, c.now_mb * MB);
    EXPECT_EQ(g.ids, c.named) << c.what;
  }
}

TEST(PluginMemory, PastTheBudgetThePluginsAreHeldAndTheOneThatGrewIsNamed) {
  plugin_fixture::DataDir data;
  test_support::EnvVar budget("VORNE_PAGE_MEMORY_BUDGET_MB", "1000");
  plugin_runtime::memory_forget();

  // No plug-in running: a big page is left alone.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(3000)), false);
  // Drops the 3000 MB reading, so it cannot serve as the size greedy started from.
  plugin_runtime::memory_forget();

  plugin_runtime::memory_note_running({"greedy"});
  // 300 MB becomes the base for greedy. The reason further down counts from it: 1100 - 300 = 800
  // MB.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(300)), false);
  // Growth of 600 MB is not enough by itself while the page stays under the 1000 MB budget.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(900)), false);
  EXPECT_TRUE(safe_mode(data).is_null());
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(1100)), true);
  auto held = safe_mode(data);
  EXPECT_EQ(held["active"], true);
  EXPECT_EQ(held["pluginIds"], json({"greedy"}));
  EXPECT_EQ(held["reason"],
            "The desktop's memory reached 1100 MB (its budget is 1000 MB), growing by 800 MB after greedy started. "
            "The community plugins are held: disable greedy, then retry the others.");
  // The page comes back without them: nothing runs until the page starts plug-ins again.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(1200)), false);
}

TEST(PluginMemory, ThePageAlreadyBigWhenThePluginStartedIsNotPutOnIt) {
  plugin_fixture::DataDir data;
  test_support::EnvVar budget("VORNE_PAGE_MEMORY_BUDGET_MB", "1000");
  plugin_runtime::memory_forget();
  // The page is over its 1000 MB budget before calm starts. The next reading adds only 50 MB, so
  // being over budget is not enough for a hold: the plug-in must have grown the page too.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(1050)), false);
  plugin_runtime::memory_note_running({"calm"});
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(1100)), false);
  EXPECT_TRUE(safe_mode(data).is_null());
  plugin_runtime::memory_forget();
}

TEST(PluginMemory, AMachineNearlyOutOfMemoryHoldsBeforeTheBudget) {
  plugin_fixture::DataDir data;
  test_support::EnvVar budget("VORNE_PAGE_MEMORY_BUDGET_MB", "8000");
  plugin_runtime::memory_forget();
  plugin_runtime::memory_note_running({"greedy"});
  EXPECT_EQ(plugin_runtime::plugin_memory_sample({500 * MB, 6 * GB, 8 * GB}), false);
  // The page's 6000 MB is within the 8000 MB budget. The hold comes from the machine, which has
  // 300 MB left of 8 GB.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample({6000 * MB, 300 * MB, 8 * GB}), true);
  EXPECT_EQ(safe_mode(data)["pluginIds"], json({"greedy"}));
}

TEST(PluginMemory, APageThatEndedAfterAPluginGrewComesBackWithItHeld) {
  plugin_fixture::DataDir data;
  test_support::EnvVar budget("VORNE_PAGE_MEMORY_BUDGET_MB", "2000");
  plugin_runtime::memory_forget();

  // Ended with no growth: nothing is held.
  plugin_runtime::memory_note_running({"calm"});
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(400)), false);
  EXPECT_EQ(plugin_runtime::plugin_hold_after_page_ended(), false);
  EXPECT_TRUE(safe_mode(data).is_null());

  // calm was noted before and greedy is new, so the growth from 400 MB on falls to greedy.
  plugin_runtime::memory_note_running({"calm", "greedy"});
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(400)), false);
  // 1500 MB is under the 2000 MB budget, so sampling alone holds nothing; the growth only matters
  // once the page has ended.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(1500)), false);
  // Read while the page was dying: its memory reaped, then no process left.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(600)), false);
  // The later, smaller readings must not replace the peak. The reason still reports 1500 MB, which
  // is 1100 MB above the base of 400.
  EXPECT_EQ(plugin_runtime::plugin_memory_sample(reading(0)), false);
  // Stopped plug-ins are not named.
  plugin_runtime::memory_note_stopped("calm");
  EXPECT_EQ(plugin_runtime::plugin_hold_after_page_ended(), true);
  auto held = safe_mode(data);
  EXPECT_EQ(held["pluginIds"], json({"greedy"}));
  EXPECT_EQ(held["reason"],
            "The desktop's page ended after its memory grew by 1100 MB to 1500 MB after greedy started. "
            "The community plugins are held: disable greedy, then retry the others.");
}
