// One agent message that is heavy to draw (a Markdown table of 5,000 rows, deeply nested lists
// with emphasis left open, one line of a megabyte) in the real window under Xvfb: the page draws
// a bounded part of it with "Show all", answers and draws frames meanwhile, Stop ends the turn
// (its exit reaches the page once the agent's processes are reaped), and "Show all" draws the rest
// a piece at a time while frames go on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_paths.hpp"
#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::profile_env;
using xvfb_child::Xvfb;

// The first opening of L.U.M.I.S loads its code, which a busy machine drawing in software takes
// a while for: a limit, not a wait.
constexpr auto LOADED = std::chrono::minutes(4);

// The message: what an agent prints summarising a CSV, broken nested output, a minified line.
std::string heavy_text() {
  static const char* words[] = {"alpha", "north", "ledger", "cargo", "orbit", "maple", "quartz", "signal", "harbor", "copper"};
  std::string t = "Summary of `orders.csv`:\n\n| # | customer | city | qty | total |\n|---:|---|---|---:|---:|\n";
  for (int i = 0; i < 5000; ++i)
    t += "| " + std::to_string(i) + " | " + words[i % 10] + " " + words[(i * 7) % 10] + " | " + words[(i * 3) % 10] + " | " +
         std::to_string(i % 40) + " | " + std::to_string(i * 13 % 9973) + ".50 |\n";
  t += "\nThe plan:\n\n";
  for (int i = 0; i < 2000; ++i) t += std::string(size_t(2 * (i % 30)), ' ') + "- *step **" + std::to_string(i) + " _open `x\n";
  t += "\n";
  for (int i = 0; t.size() < 1'300'000; ++i) t += "function f" + std::to_string(i) + "(a,b){return a*" + std::to_string(i % 97) + "+b}";
  return t;
}

const char* page_body = R"JS(
  if (window.top !== window) return;
  const ipc = window.__VORNE_IPC__;
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await until(() => document.querySelector('[data-desktop], [data-first-run]'));
  await clickUntil(() => button('Skip sign-in'), () => document.querySelector('[data-desktop]'));
  let heavy = false;
  let exit = null;
  ipc.on('claude:event', (p) => { if (JSON.stringify(p).length > 1000000) heavy = true; });
  ipc.on('claude:exit', (p) => { exit = p; });
  const panel = () => document.querySelector('[data-lumis-panel]');
  const toggle = () => [...document.querySelectorAll('header [role="menu"] button')].find((b) => b.textContent.includes('Toggle L.U.M.I.S'));
  await clickUntil(() => document.querySelector('header [data-menu="__app"]'), toggle);
  const box = await clickUntil(toggle, () => !panel()?.hidden && panel()?.querySelector('[data-lumis-input]'));
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Summarise the orders');
  box.dispatchEvent(new Event('input', { bubbles: true }));
  await clickUntil(() => panel().querySelector('[data-lumis-send]'), () => panel().querySelector('[data-lumis-stop]'));
  await until(() => heavy);
  // Its first piece parsed and drawn, the rest behind "Show all".
  const reply = await until(() => {
    const r = panel().querySelector('[data-message="assistant"]');
    return r && r.querySelector('[data-show-all]') && r.querySelector('table') && r;
  });
  await frames();
  report('drawn ' + reply.textContent.length + ' ' + (reply.querySelector('table') ? 'table' : 'no table'));
  // Answered through the channel the turn came on, then frames drawn, with the turn still running.
  await ipc.invoke('read_dir_tree', { path: DIR });
  await frames();
  report('answered');
  await clickUntil(() => panel().querySelector('[data-lumis-stop]'), () => exit);
  const stopped = await until(() => panel().querySelector('[data-lumis-send]') && panel().querySelector('[data-stopped]'));
  report('stopped ' + stopped.textContent);
  // The rest, a piece a frame: frames go on while it is drawn.
  let drawing = 0;
  let counting = true;
  const count = () => { if (panel().querySelector('[data-drawing]')) drawing++; if (counting) requestAnimationFrame(count); };
  panel().querySelector('[data-show-all]').click();
  requestAnimationFrame(count);
  await until(() => panel().querySelector('[data-show-less]') && !panel().querySelector('[data-drawing]'));
  counting = false;
  const all = panel().querySelector('[data-message="assistant"]').textContent.length;
  report('all ' + all + ' after ' + drawing + ' frames');
)JS";

}  // namespace

TEST(HeavyTextWindow, AHeavyMessageLeavesThePageAnsweringAndStopEndsItUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("heavy-text");
  auto text = heavy_text();
  nlohmann::json message = {{"type", "assistant"},
                            {"message", {{"id", "msg_heavy"}, {"type", "message"}, {"role", "assistant"},
                                         {"content", {{{"type", "text"}, {"text", text}}}}}}};
  test_support::write_file(dir / "heavy.jsonl", message.dump() + "\n");
  // The agent: the project's fake for everything but a turn, which prints the init line and the
  // message, then waits to be stopped.
  fs::create_directories(dir / "bin");
  std::string fakes = test_paths::FAKES;
  test_support::write_file(dir / "bin/claude",
                           "#!/bin/sh\n"
                           "case \"$*\" in --print*|\"-p \"*) ;; *) exec '" + fakes + "/claude' \"$@\" ;; esac\n"
                           "sed -n '/^\\/\\/ lines:begin/,/^\\/\\/ lines:end/{/^\\/\\//d;s/,$//;p}' '" + fakes +
                           "/../peers/agents/stream_lines.ts' | head -n 1\n"
                           "cat '" + (dir / "heavy.jsonl").string() + "'\n"
                           "sleep 3600 &\nwait\n");
  ::chmod((dir / "bin/claude").c_str(), 0755);
  std::string script = "(function () {\nconst DIR = " + nlohmann::json(dir.string()).dump() + ";\n" + xvfb_child::page_helpers +
                       "(async () => {\n" + page_body + "\n})().catch((e) => report('failed ' + e));\n})();\n";
  test_support::write_file(dir / "page.js", script);
  auto env = profile_env(x.display, dir);
  env.push_back("PATH=" + (dir / "bin").string() + ":" + fakes + ":" + std::getenv("PATH"));

  Child app({test_paths::EXE}, env);
  ASSERT_TRUE(app.wait_for("[test] drawn", LOADED)) << app.all();
  ASSERT_TRUE(app.wait_for("[test] answered")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] stopped", LOADED)) << app.all();
  EXPECT_NE(app.all().find("[test] stopped Stopped"), std::string::npos) << app.all();
  ASSERT_TRUE(app.wait_for("[test] all ", LOADED)) << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();

  // Before "Show all": the table's first rows, a small part of the text.
  size_t drawn = 0, all = 0, frames = 0;
  for (auto& l : app.lines()) {
    if (l.rfind("[test] drawn ", 0) == 0) {
      drawn = std::stoul(l.substr(13));
      EXPECT_NE(l.find(" table"), std::string::npos) << l;
      EXPECT_EQ(l.find("no table"), std::string::npos) << l;
    }
    if (l.rfind("[test] all ", 0) == 0) {
      all = std::stoul(l.substr(11));
      frames = std::stoul(l.substr(l.find(" after ") + 7));
    }
  }
  EXPECT_GT(drawn, 1000u);
  EXPECT_LT(drawn, 20000u) << "more than a screenful or two was drawn at once";
  // After it: the whole text, drawn over many frames.
  // Drawn, the table and lists lose their marks (pipes, indents, asterisks) but nothing else.
  EXPECT_GT(all, text.size() * 3 / 4);
  EXPECT_GT(frames, 20u) << "the rest was not drawn a piece at a time";
}
