// The desktop as it is drawn in the real window under Xvfb, where OpenGL is drawn in software and
// the window draws without compositing: a minimized editor keeps its terminal's program running
// and shows the same output when restored, a window's glass hides the window beneath it, a chat
// turn that writes without end (one line, or distinct steps) leaves the page answering and stops
// on Stop, a language server flooding diagnostics leaves it answering too, and a plug-in whose
// script never returns is held while the desktop comes back without it; keys typed right after
// a click reach the field clicked, and keys typed right before it the field they were typed in;
// Tab and typing never reach a terminal in a covered window; a page that stops answering is named
// by the window itself and never holds a quit.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/fake_claude.hpp"
#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;

namespace {

// The code editor's chunk (its editor component and language services) takes over a minute to
// load on a busy machine drawing in software: a limit, not a wait.
constexpr auto EDITOR_LOADED = std::chrono::minutes(4);

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::Xvfb;
using xvfb_child::profile_env;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A region of the screen as 0xRRGGBB pixels, read from an xwd dump of the root window.
std::vector<uint32_t> grab(const std::string& display, const fs::path& dir, Rect r) {
  auto file = dir / "shot.xwd";
  test_support::Run run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = test_support::run({"xwd", "-root", "-silent", "-display", display, "-out", file.string()});
    if (run.exit_code == 0) break;
  }
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be32 = [&](size_t at) {
    auto b = [&](size_t i) { return uint32_t(uint8_t(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  };
  if (data.size() < 100) return {};
  uint32_t header = be32(0), width = be32(16), height = be32(20), byte_order = be32(28), bpp = be32(44);
  uint32_t line = be32(48), ncolors = be32(76);
  EXPECT_TRUE(bpp == 24 || bpp == 32) << bpp;
  size_t step = bpp / 8;
  size_t base = header + size_t(ncolors) * 12;
  std::vector<uint32_t> out;
  for (int y = r.y; y < r.y + r.h && y < int(height); ++y) {
    for (int x = r.x; x < r.x + r.w && x < int(width); ++x) {
      size_t at = base + size_t(y) * line + size_t(x) * step;
      if (at + step > data.size()) continue;
      auto b = [&](size_t i) { return uint32_t(uint8_t(data[at + i])); };
      // Least significant byte first (0) or last; the colour is in the low 24 bits either way.
      uint32_t v = 0;
      for (size_t i = 0; i < step; ++i) v |= b(i) << (8 * (byte_order == 0 ? i : step - 1 - i));
      out.push_back(v & 0xffffff);
    }
  }
  return out;
}

// The share of pixels whose colour differs by more than a faint tint in any channel.
double changed(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      int d = int((a[i] >> shift) & 0xff) - int((b[i] >> shift) & 0xff);
      if (d > 6 || d < -6) {
        ++n;
        break;
      }
    }
  }
  return double(n) / double(a.size());
}

// What the page reported on the line "[test] <what> x y w h r g b": a rectangle of the screen and
// the colour most of it shows once it is drawn.
struct Region {
  Rect rect;
  uint32_t colour = 0;
};

Region reported(const Child& app, const std::string& what) {
  Region out;
  for (auto& l : app.lines()) {
    std::string prefix = "[test] " + what + " ";
    if (l.rfind(prefix, 0) != 0) continue;
    std::istringstream s(l.substr(prefix.size()));
    int r = 0, g = 0, b = 0;
    s >> out.rect.x >> out.rect.y >> out.rect.w >> out.rect.h >> r >> g >> b;
    out.colour = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
  }
  return out;
}

// The share of pixels within a faint tint of `colour`.
double share_of(const std::vector<uint32_t>& shot, uint32_t colour) {
  if (shot.empty()) return 0;
  return 1 - changed(shot, std::vector<uint32_t>(shot.size(), colour));
}

// The page script of these tests beside the shared helpers: the page's IPC, frames, and going past the
// first-run sign-in; `go(name)` waits until the test has created the file `name` in DIR.
const char* helpers = R"JS(
  if (window.top !== window) return;
  const ipc = window.__VORNE_IPC__;
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const go = async (name) => {
    for (;;) {
      const tree = JSON.stringify(await ipc.invoke('read_dir_tree', { path: DIR }));
      if (tree.includes(name)) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // The first opaque background at (x, y), as "r g b". A window's glass lies under its content
  // as a child of the window, not as an ancestor of what is at the point.
  const colour = (x, y) => {
    for (let e = document.elementFromPoint(x, y); e; e = e.parentElement) {
      const glass = e.querySelector(':scope > [data-window-glass]');
      const c = getComputedStyle(glass ?? e).backgroundColor.match(/[\d.]+/g);
      if (c && (c.length < 4 || Number(c[3]) === 1)) return c.slice(0, 3).join(' ');
    }
    return '0 0 0';
  };
  // A rectangle and its colour.
  const region = (x, y, w, h) =>
    [x, y, w, h].map(Math.round).join(' ') + ' ' + colour(x + w / 2, y + h / 2);
  const rect = (el, inset = 0) => {
    const r = el.getBoundingClientRect();
    return region(r.left + inset, r.top + inset, r.width - 2 * inset, r.height - 2 * inset);
  };
  const desktop = () => until(() => document.querySelector('[data-desktop], [data-first-run]'))
    .then(() => clickUntil(() => button('Skip sign-in'), () => document.querySelector('[data-desktop]')));
  const dock = (app) => () => document.querySelector(`[data-dock-tile="${app}"]`);
  const shown = (app) => () => document.querySelector(`section[data-window="${app}"]`);
  // A dock tile minimizes its app's focused window: it is clicked only while the window is not shown.
  const open = (app, done) => clickUntil(() => !shown(app)() && dock(app)(), done);
)JS";

std::string page(const fs::path& dir, const char* body) {
  return "(function () {\nconst DIR = " + nlohmann::json(dir.string()).dump() + ";\n" + xvfb_child::page_helpers + helpers +
         "(async () => {\n" + body + "\n})().catch((e) => report('failed ' + e));\n})();\n";
}

// The editor with a project, which it opens at start once the project is the last one used.
const char* terminal_page = R"JS(
  await desktop();
  if (!sessionStorage.getItem('seeded')) {
    const sql = (query, values) => ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
    await sql('INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4)',
      ['p-minimize', 'minimize', DIR + '/project', Date.now()]);
    await sql("INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      [JSON.stringify('p-minimize')]);
    sessionStorage.setItem('seeded', '1');
    location.reload();
    return;
  }
  let output = '';
  ipc.on('davaduru:data', (p) => (output += p.data));
  const workspace = () => document.querySelector('section[data-window="vorne"] [data-workspace]');
  await open('vorne', workspace);
  const item = () => [...document.querySelectorAll('header [role="menu"] button')].find((b) => b.textContent.includes('New Davaduru'));
  await clickUntil(() => document.querySelector('header [data-menu="Davaduru"]'), item);
  const term = await clickUntil(item, () => document.querySelector('section[data-window="vorne"] [data-terminal][data-state="open"]'));
  await until(() => output.includes('line 40 of the output'));
  await frames();
  // The lines the terminal shows, as one line.
  const shows = () => [...term.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trim()).filter(Boolean).join(' | ');
  await until(() => shows().includes('line 40 of the output'));
  report('terminal ' + rect(term, 4));
  report('shows ' + shows());
  await go('minimize');
  await clickUntil(() => document.querySelector('section[data-window="vorne"] button[title="Minimize"]'), () => !shown('vorne')());
  // Hidden, not gone.
  await until(() => document.querySelector('[data-minimized-window="vorne"] [data-terminal]'));
  await frames();
  report('minimized');
  await go('restore');
  await open('vorne', shown('vorne'));
  await frames();
  report('shows again ' + shows());
  report('restored');
)JS";

// The editor with a terminal, then Folderra in front of it (a fresh profile's dock has no Command
// Center). The test presses Tab and
// Shift+Tab and types a command with Return; the page says where the keys went, then writes a
// mark into the shell itself.
const char* covered_page = R"JS(
  await desktop();
  if (!sessionStorage.getItem('seeded')) {
    const sql = (query, values) => ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db', query, values });
    await sql('INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, $2, $3, $4)',
      ['p-covered', 'covered', DIR + '/project', Date.now()]);
    await sql("INSERT INTO app_state (key, value) VALUES ('last_project_id', $1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      [JSON.stringify('p-covered')]);
    sessionStorage.setItem('seeded', '1');
    location.reload();
    return;
  }
  let ptyId = null;
  let output = '';
  ipc.on('davaduru:data', (p) => {
    ptyId = p.ptyId;
    output += p.data;
  });
  let returns = 0;
  window.addEventListener('keydown', (e) => e.key === 'Enter' && returns++, true);
  const workspace = () => document.querySelector('section[data-window="vorne"] [data-workspace]');
  await open('vorne', workspace);
  const item = () => [...document.querySelectorAll('header [role="menu"] button')].find((b) => b.textContent.includes('New Davaduru'));
  await clickUntil(() => document.querySelector('header [data-menu="Davaduru"]'), item);
  await clickUntil(item, () => document.querySelector('section[data-window="vorne"] [data-terminal][data-state="open"]'));
  await until(() => output.includes('shell ready'));
  await open('archives', () => document.querySelector('section[data-window="archives"][data-focused]'));
  await frames();
  report('covered ' + rect(document.querySelector('section[data-window="archives"] [data-titlebar]'), 8));
  await until(() => returns > 0);
  await frames();
  const a = document.activeElement;
  report('keys in ' + (a?.closest('section[data-window]')?.dataset.window ?? a?.tagName ?? 'nothing'));
  await ipc.invoke('davaduru_write', { ptyId, data: 'MARK\n' });
  report('marked');
)JS";

// The editor's start screen, then Folderra opened beneath it.
const char* glass_page = R"JS(
  await desktop();
  await open('vorne', () => document.querySelector('section[data-window="vorne"] [data-vorne-home]'));
  const win = shown('vorne')();
  const r = win.getBoundingClientRect();
  await frames();
  // The lower left of the start screen, which shows nothing of its own (the companion stands
  // over the windows at the right, and moves).
  report('region ' + region(r.left + 24, r.top + r.height * 0.55, r.width * 0.5, r.height * 0.35));
  await go('beneath');
  await open('archives', shown('archives'));
  // Folderra's window is drawn with its text before the editor comes back on top of it.
  await until(() => (shown('archives')()?.innerText ?? '').trim().length > 40);
  await frames();
  await clickUntil(dock('vorne'), () => document.querySelector('section[data-window="vorne"][data-focused]'));
  await frames();
  report('covered');
  await go('minimize');
  await clickUntil(() => document.querySelector('section[data-window="vorne"] button[title="Minimize"]'), () => !shown('vorne')());
  await frames();
  report('uncovered');
)JS";

// Reads screenshots of `r` until `ready` holds for one and the next agrees with it. The web view
// presents a large change some time after the page made it, seconds later on a busy machine.
template <class Ready>
std::vector<uint32_t> showing(const std::string& display, const fs::path& dir, Rect r, Ready ready) {
  // A limit, not a wait: the screen is read until it shows the state.
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  auto last = grab(display, dir, r);
  while (std::chrono::steady_clock::now() < limit) {
    auto now = grab(display, dir, r);
    if (ready(now) && changed(last, now) < 0.002) return now;
    last = std::move(now);
  }
  fs::copy_file(dir / "shot.xwd", dir / "never.xwd", fs::copy_options::overwrite_existing);
  ADD_FAILURE() << "the screen never showed the state the page reported; the last screen is " << (dir / "never.xwd");
  return last;
}

// A region once most of it shows its colour.
std::vector<uint32_t> drawn(const std::string& display, const fs::path& dir, Region region, double share) {
  return showing(display, dir, region.rect, [&](auto& shot) { return share_of(shot, region.colour) >= share; });
}

// A chat turn in L.U.M.I.S, opened from the app menu, whose agent writes without end: the page
// still answers a request and draws frames while the turn floods it, and Stop ends the turn.
const char* flood_page = R"JS(
  await desktop();
  let events = 0;
  let exit = null;
  ipc.on('claude:event', () => { events++; });
  ipc.on('claude:exit', (p) => { exit = p; });
  const panel = () => document.querySelector('[data-lumis-panel]');
  const input = () => panel()?.querySelector('[data-lumis-input]');
  const toggle = () => [...document.querySelectorAll('header [role="menu"] button')].find((b) => b.textContent.includes('Toggle L.U.M.I.S'));
  await clickUntil(() => document.querySelector('header [data-menu="__app"]'), toggle);
  const box = await clickUntil(toggle, input);
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'Read my notes');
  box.dispatchEvent(new Event('input', { bubbles: true }));
  await clickUntil(() => panel().querySelector('[data-lumis-send]'), () => panel().querySelector('[data-lumis-stop]'));
  await until(() => events > 500);
  report('flooding');
  // Answered through the same channel the flood comes on, then two frames drawn.
  await go('ping');
  await frames();
  report('answered after ' + events + ' events');
  await go('stop');
  await clickUntil(() => panel().querySelector('[data-lumis-stop]'), () => exit);
  // A working turn's reply may end in a tool call's row: the mark is looked for anywhere in it.
  const stopped = await until(() => panel().querySelector('[data-lumis-send]') && panel().querySelector('[data-stopped]'));
  report('exit ' + JSON.stringify(exit));
  report('stopped ' + stopped.textContent);
)JS";

// A plug-in whose background script never returns, installed and started by a reload: the window
// finds the page stalled, holds the plug-in and loads the page again, which comes up in safe mode
// with a notice that names it and opens an app.
const char* loop_page = R"JS(
  await desktop();
  const status = await ipc.invoke('plugin_boot_status', {});
  if (!status.active) {
    if (JSON.stringify(await ipc.invoke('plugin_list_installed', {})).includes('"e2e-loop"')) return;
    const source = DIR + '/loop.vorne-plugin';
    const found = await ipc.invoke('plugin_inspect_directory', { sourcePath: source });
    await ipc.invoke('plugin_install_directory', { sourcePath: source, expectedFingerprint: found.fingerprint, approvedPermissions: [] });
    report('installed');
    location.reload();
    return;
  }
  report('held ' + JSON.stringify(status));
  const notice = await until(() => [...document.querySelectorAll('[data-toast]')].find((t) => t.textContent.includes('Community safe mode')));
  report('notice ' + notice.textContent);
  await open('archives', shown('archives'));
  await frames();
  report('answers');
)JS";

// Two fields, the first focused. The first move over the second holds the page a while, so that
// the press and the keys that follow reach the window before the page has taken the press.
const char* typing_page = R"JS(
  await desktop();
  const field = (top) => {
    const f = document.createElement('textarea');
    f.style.cssText = `position:fixed;left:200px;top:${top}px;width:300px;height:60px;z-index:99999;background:#fff`;
    document.body.append(f);
    return f;
  };
  const before = field(200);
  const clicked = field(400);
  before.focus();
  let held = false;
  clicked.addEventListener('mousemove', () => {
    if (held) return;
    held = true;
    const end = performance.now() + 400;
    while (performance.now() < end);
  });
  await frames();
  report('field ' + rect(clicked));
  await until(() => before.value.length + clicked.value.length >= 3);
  report('typed ' + JSON.stringify([before.value, clicked.value]));
)JS";

// The same two fields; now the first key typed into the first holds the page a while, so that the
// keys after it and the press on the second reach the window before the page has taken the keys.
// The hold is longer than any fixed wait for the keys would be on a quiet machine: the press must
// wait for the page, however long it is busy.
const char* typing_before_page = R"JS(
  await desktop();
  const field = (top) => {
    const f = document.createElement('textarea');
    f.style.cssText = `position:fixed;left:200px;top:${top}px;width:300px;height:60px;z-index:99999;background:#fff`;
    document.body.append(f);
    return f;
  };
  const before = field(200);
  const clicked = field(400);
  before.focus();
  let held = false;
  before.addEventListener('keydown', () => {
    if (held) return;
    held = true;
    const end = performance.now() + 2500;
    while (performance.now() < end);
  });
  let pressed = false;
  clicked.addEventListener('pointerdown', () => (pressed = true));
  await frames();
  report('field ' + rect(clicked));
  await until(() => pressed && before.value.length + clicked.value.length >= 3);
  await frames();
  report('typed ' + JSON.stringify([before.value, clicked.value]));
)JS";

// Keys on a spot that takes no text: the page leaves them unhandled, and WebKit hands each on to
// the window's widgets once more. A click after them must go as soon as the page has seen them.
const char* unhandled_keys_page = R"JS(
  await desktop();
  const spot = document.createElement('div');
  spot.tabIndex = -1;
  spot.style.cssText = 'position:fixed;left:200px;top:200px;width:300px;height:60px;z-index:99999;background:#ccc';
  document.body.append(spot);
  const clicked = document.createElement('textarea');
  clicked.style.cssText = 'position:fixed;left:200px;top:400px;width:300px;height:60px;z-index:99999;background:#fff';
  document.body.append(clicked);
  spot.focus();
  let keys = 0;
  spot.addEventListener('keydown', () => keys++);
  await frames();
  report('field ' + rect(clicked));
  await until(() => clicked.value.length >= 3);
  report('typed ' + JSON.stringify([keys, clicked.value]));
)JS";

// The processes, other than `self`, whose environment holds HOME=`home` and whose command line
// holds `word`.
std::vector<pid_t> processes_of(const fs::path& home, const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = test_support::read_file(e.path() / "environ");
    if (env.find("HOME=" + home.string() + '\0') == std::string::npos) continue;
    std::string cmd = test_support::read_file(e.path() / "cmdline");
    if (cmd.find(word) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::string lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(DesktopWindow, MinimizedEditorKeepsItsTerminalRunningUnderXvfb) {
  for (auto program : {"Xvfb", "xwd"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("minimize");
  fs::create_directories(dir / "project");
  test_support::write_file(dir / "project" / "a.txt", "a");
  test_support::write_file(dir / "page.js", page(dir, terminal_page));
  // The terminal's shell: notes its process id, prints a screenful and then waits as one process.
  auto shell = dir / "shell.sh";
  test_support::write_file(shell, "#!/bin/sh\necho $$ >> '" + (dir / "pids").string() +
                                      "'\nfor i in $(seq 1 40); do echo \"line $i of the output\"; done\nexec sleep 7777\n");
  fs::permissions(shell, fs::perms::owner_all);
  auto env = profile_env(x.display, dir);
  env.push_back("SHELL=" + shell.string());

  Child app({test_paths::EXE}, env);
  ASSERT_TRUE(app.wait_for("[test] terminal ", EDITOR_LOADED)) << app.all();
  auto pids = lines_of(dir / "pids");
  ASSERT_FALSE(pids.empty());
  pid_t pid = std::stoi(pids);
  ASSERT_EQ(::kill(pid, 0), 0) << "the terminal's program is not running";
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{pid};

  test_support::write_file(dir / "minimize", "");
  ASSERT_TRUE(app.wait_for("[test] minimized")) << app.all();
  test_support::write_file(dir / "restore", "");
  ASSERT_TRUE(app.wait_for("[test] restored")) << app.all();

  // The same process, never started again, and the same output shown in the same terminal.
  EXPECT_EQ(::kill(pid, 0), 0) << "the terminal's program ended while the window was minimized";
  EXPECT_EQ(lines_of(dir / "pids"), pids);
  auto shown = [&](const std::string& prefix) {
    for (auto& l : app.lines())
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return std::string();
  };
  EXPECT_NE(shown("[test] shows ").find("line 40 of the output"), std::string::npos) << app.all();
  EXPECT_EQ(shown("[test] shows again "), shown("[test] shows ")) << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DesktopWindow, GlassHidesTheWindowBeneathUnderXvfb) {
  for (auto program : {"Xvfb", "xwd"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("glass");
  test_support::write_file(dir / "page.js", page(dir, glass_page));

  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] region ", EDITOR_LOADED)) << app.all();
  Region region = reported(app, "region");
  ASSERT_GT(region.rect.w * region.rect.h, 10000) << app.all();
  auto alone = drawn(x.display, dir, region, 0.9);

  test_support::write_file(dir / "beneath", "");
  ASSERT_TRUE(app.wait_for("[test] covered")) << app.all();
  auto over = drawn(x.display, dir, region, 0.9);
  test_support::write_file(dir / "minimize", "");
  ASSERT_TRUE(app.wait_for("[test] uncovered")) << app.all();
  auto beneath = showing(x.display, dir, region.rect, [&](auto& shot) { return changed(over, shot) > 0.05; });

  // Folderra's window shows in the region once the editor is gone, and not through the editor.
  EXPECT_GT(changed(alone, beneath), 0.05);
  EXPECT_LT(changed(alone, over), 0.005);
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

// A note of a few lines ending in a run of empty paragraphs, seeded before the page reloads;
// then Folderra exports it as PDF through its print view.
const char* pdf_page = R"JS(
  await desktop();
  if (!sessionStorage.getItem('seeded')) {
    const para = (i, text) => ({ id: 'b' + i, type: 'paragraph', props: {}, content: text ? [{ type: 'text', text, styles: {} }] : [], children: [] });
    const blocks = [...Array(5).keys()].map((i) => para(i, 'Line ' + i + ' of a short note.'))
      .concat([...Array(40).keys()].map((i) => para(100 + i, '')));
    await ipc.invoke('plugin:sql|execute', { db: 'sqlite:vorne.db',
      query: "INSERT INTO notes (id, title, blocks_json, parent_id, created_at, updated_at, plaintext, kind, location, favorite) VALUES ('n-pdf', 'One page', $1, NULL, $2, $2, 'Line 0', 'note', '', 0)",
      values: [JSON.stringify(blocks), Date.now()] });
    sessionStorage.setItem('seeded', '1');
    location.reload();
    return;
  }
  await open('archives', shown('archives'));
  const win = shown('archives')();
  await clickUntil(() => win.querySelector('[data-view-entry="notes"]'), () => win.querySelector('[data-note-card="n-pdf"]'));
  await clickUntil(() => win.querySelector('[data-note-card="n-pdf"]'), () => win.querySelector('[data-note-editor="n-pdf"] .bn-block-content'));
  const item = () => button('Export as PDF…');
  await clickUntil(() => win.querySelector('button[title="Share · import / export"]'), item);
  item().click();
  report('printing');
)JS";

TEST(DesktopWindow, NoteOfOnePagePrintsOnOnePageUnderXvfb) {
  for (auto program : {"Xvfb", "pdfinfo"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("note-pdf");
  test_support::write_file(dir / "page.js", page(dir, pdf_page));
  auto pdf = dir / "note.pdf";
  auto env = profile_env(x.display, dir);
  env.push_back("VORNE_TEST_PRINT_TO_PDF=" + pdf.string());

  Child app({test_paths::EXE}, env);
  ASSERT_TRUE(app.wait_for("[test] printing", EDITOR_LOADED)) << app.all();
  // The file is written once the print has run: read until pdfinfo takes it whole.
  test_support::Run info;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < limit; app.drain(200)) {
    if (!fs::exists(pdf)) continue;
    info = test_support::run({"pdfinfo", pdf.string()});
    if (info.exit_code == 0) break;
  }
  ASSERT_EQ(info.exit_code, 0) << "no readable PDF was printed\n" << info.err << app.all();
  int pages = 0;
  if (auto at = info.out.find("Pages:"); at != std::string::npos) pages = std::atoi(info.out.c_str() + at + 6);
  EXPECT_EQ(pages, 1) << info.out;
  auto text = test_support::run({"pdftotext", pdf.string(), "-"});
  EXPECT_NE(text.out.find("Line 4 of a short note."), std::string::npos) << text.out;
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DesktopWindow, AFloodingTurnLeavesThePageAnsweringAndStopEndsItUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  // One line repeated, and a working agent's distinct steps as fast as the pipe takes them
  // (FAKE_CLAUDE_SCENARIO=steps: a text, a Bash call, an 8 KB result).
  for (const char* scenario : {"flood", "steps"}) {
    SCOPED_TRACE(scenario);
    Xvfb x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    auto dir = test_support::fresh_dir(std::string("flood-") + scenario);
    test_support::write_file(dir / "page.js", page(dir, flood_page));
    auto env = profile_env(x.display, dir);
    env.push_back("PATH=" + std::string(test_paths::FAKES) + ":" + std::getenv("PATH"));
    env.push_back(std::string("FAKE_CLAUDE_SCENARIO=") + scenario);
    auto home = dir / "home";

    Child app({test_paths::EXE}, env);
    ASSERT_TRUE(app.wait_for("[test] flooding", EDITOR_LOADED)) << app.all();
    test_support::write_file(dir / "ping", "");
    ASSERT_TRUE(app.wait_for("[test] answered")) << app.all();
    // The agent was still writing when the page answered.
    auto agents = processes_of(home, "fakes/claude");
    EXPECT_FALSE(agents.empty()) << app.all();
    auto sleepers = processes_of(home, "sleep");
    test_support::write_file(dir / "stop", "");
    ASSERT_TRUE(app.wait_for("[test] stopped")) << app.all();

    EXPECT_NE(app.all().find("[test] stopped Stopped"), std::string::npos) << app.all();
    for (auto pid : agents) EXPECT_TRUE(fake_claude::wait_gone(pid)) << "the agent " << pid << " outlived Stop";
    for (auto pid : sleepers)
      EXPECT_TRUE(fake_claude::wait_gone(pid)) << "what the agent started (" << pid << ") outlived Stop";
    EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
  }
}

// A language server publishing 2,000 distinct diagnostics per message for 20 documents, round
// after round: the page answers and draws while it floods, and the last round arrives whole (two
// rounds, 15 MB, are taken in a burst and then at the servers' pace without being stopped); one
// that never ends is stopped for flooding.
const char* diagnostics_page = R"JS(
  await desktop();
  let messages = 0, done = null;
  const latest = new Map();
  ipc.on('lsp:message', (p) => {
    if (p.serverId !== 'flood') return;
    messages++;
    const m = JSON.parse(p.message);
    if (m.method === 'textDocument/publishDiagnostics') latest.set(m.params.uri, m.params);
    if (m.method === '$/flood/done') done = m.params;
  });
  await ipc.invoke('lsp_start', { serverId: 'flood', cmd: 'node', args: [FLOOD, '--rounds', '2'], root: DIR });
  await until(() => messages > 10);
  report('flooding');
  await go('ping');
  await frames();
  report('answered after ' + messages + ' messages');
  await until(() => done);
  // Each document's newest diagnostics are the last round's, whole, whatever was merged away.
  const last = [...latest.values()].filter((d) => d.version === done.rounds - 1 && d.diagnostics.length === 2000);
  report('done ' + done.rounds + ' rounds in ' + messages + ' messages; ' + latest.size + ' documents, ' + last.length + ' at the last round');
  await ipc.invoke('lsp_stop', { serverId: 'flood' });
  // One that goes on flooding is stopped, with the reason the editor shows.
  let stopped = null;
  ipc.on('lsp:exit', (p) => { if (p.serverId === 'endless') stopped = p.reason; });
  await ipc.invoke('lsp_start', { serverId: 'endless', cmd: 'node', args: [FLOOD, '--seconds', '600'], root: DIR });
  await until(() => stopped !== null);
  await frames();
  report('endless flood ended: ' + stopped);
)JS";

TEST(DesktopWindow, ADiagnosticsFloodLeavesThePageAnsweringUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("diagnostics-flood");
  std::string body = std::string("const FLOOD = ") + nlohmann::json(std::string(test_paths::FAKES) + "/lsp_flood.js").dump() +
                     ";\n" + diagnostics_page;
  test_support::write_file(dir / "page.js", page(dir, body.c_str()));
  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] flooding", EDITOR_LOADED)) << app.all();
  test_support::write_file(dir / "ping", "");
  ASSERT_TRUE(app.wait_for("[test] answered")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] done", EDITOR_LOADED)) << app.all();
  EXPECT_NE(app.all().find("[test] done 2 rounds"), std::string::npos) << app.all();
  EXPECT_NE(app.all().find("20 documents, 20 at the last round"), std::string::npos) << app.all();
  ASSERT_TRUE(app.wait_for("[test] endless flood ended", EDITOR_LOADED)) << app.all();
  EXPECT_NE(app.all().find("[test] endless flood ended: node stopped: it sent "), std::string::npos) << app.all();
  EXPECT_NE(app.all().find(" MB within 60 s, more than the editor can take"), std::string::npos) << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DesktopWindow, ALoopingPluginIsHeldAndTheDesktopComesBackUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("loop");
  auto package = dir / "loop.vorne-plugin";
  fs::create_directories(package);
  test_support::write_file(package / "vorne-plugin.json", R"({
  "id": "e2e-loop", "name": "Spinner", "version": "1.0.0", "apiVersion": "1", "engines": { "vorne": "^0.1.0" },
  "publisher": "Tests", "entrypoints": { "ui": "index.html", "background": "background.js" },
  "activationEvents": ["onStartup"],
  "contributes": { "apps": [{ "id": "main", "name": "Spinner", "description": "Never returns", "accent": "green",
                              "window": { "title": "SPINNER", "subtitle": "loop", "width": 720, "height": 520 } }] },
  "permissions": []
})");
  test_support::write_file(package / "index.html", "<!doctype html><p>spinner</p>");
  test_support::write_file(package / "background.js", "for (;;) {}\n");
  test_support::write_file(dir / "page.js", page(dir, loop_page));

  Child app({test_paths::EXE}, profile_env(x.display, dir));
  // The plug-in may start looping before the page's "installed" line gets out: the reload is what counts.
  ASSERT_TRUE(app.wait_for("[app] loading the page again", EDITOR_LOADED)) << app.all();
  ASSERT_TRUE(app.wait_for("[test] answers", EDITOR_LOADED)) << app.all();
  EXPECT_NE(app.all().find(R"("active":true,"pluginIds":["e2e-loop"])"), std::string::npos) << app.all();
  EXPECT_NE(app.all().find("[test] notice Community safe mode"), std::string::npos) << app.all();
  EXPECT_NE(app.all().find("these community plugins ran: e2e-loop"), std::string::npos) << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DesktopWindow, KeysTypedRightAfterAClickReachTheClickedFieldUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("typing");
  test_support::write_file(dir / "page.js", page(dir, typing_page));

  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] field ")) << app.all();
  Rect r = reported(app, "field").rect;
  auto typed = test_support::run({"env", "DISPLAY=" + x.display, "xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                  std::to_string(r.y + r.h / 2), "click", "1", "type", "abc"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  ASSERT_TRUE(app.wait_for("[test] typed ")) << app.all();
  EXPECT_NE(app.all().find(R"([test] typed ["","abc"])"), std::string::npos) << app.all();
}

TEST(DesktopWindow, TabAndTypingNeverReachACoveredTerminalUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("covered");
  fs::create_directories(dir / "project");
  test_support::write_file(dir / "project" / "a.txt", "a");
  test_support::write_file(dir / "page.js", page(dir, covered_page));
  // The terminal's shell keeps every line it is given.
  auto shell = dir / "shell.sh";
  auto received = dir / "received";
  test_support::write_file(shell, "#!/bin/sh\necho shell ready\nexec cat > '" + received.string() + "'\n");
  fs::permissions(shell, fs::perms::owner_all);
  auto env = profile_env(x.display, dir);
  env.push_back("SHELL=" + shell.string());

  Child app({test_paths::EXE}, env);
  ASSERT_TRUE(app.wait_for("[test] covered ", EDITOR_LOADED)) << app.all();
  Rect r = reported(app, "covered").rect;
  // A press on the front window's title bar, then the keyboard alone.
  std::vector<std::string> keys = {"env", "DISPLAY=" + x.display, "xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                   std::to_string(r.y + r.h / 2), "click", "1", "key", "--delay", "40"};
  for (int i = 0; i < 14; ++i) keys.push_back("Tab");
  for (int i = 0; i < 14; ++i) keys.push_back("shift+Tab");
  // "echo HIDDEN" and Return as key names: xdotool's `type` takes every word after it as text.
  for (auto k : {"e", "c", "h", "o", "space", "H", "I", "D", "D", "E", "N", "Return"}) keys.push_back(k);
  auto typed = test_support::run(keys);
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  ASSERT_TRUE(app.wait_for("[test] marked")) << app.all();
  EXPECT_EQ(app.all().find("[test] keys in vorne"), std::string::npos) << app.all();
  // The mark written after the keys is what the shell got, and all it got.
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < limit && lines_of(received).find("MARK") == std::string::npos) app.drain(100);
  EXPECT_EQ(lines_of(received), "MARK\n") << app.all();
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}

TEST(DesktopWindow, KeysTypedRightBeforeAClickStayInTheFieldTheyWereTypedInUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("typing-before");
  test_support::write_file(dir / "page.js", page(dir, typing_before_page));

  Child app({test_paths::EXE}, profile_env(x.display, dir));
  ASSERT_TRUE(app.wait_for("[test] field ")) << app.all();
  Rect r = reported(app, "field").rect;
  auto typed = test_support::run({"env", "DISPLAY=" + x.display, "xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                  std::to_string(r.y + r.h / 2), "key", "--delay", "12", "a", "b", "c", "click", "1"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  ASSERT_TRUE(app.wait_for("[test] typed ")) << app.all();
  EXPECT_NE(app.all().find(R"([test] typed ["abc",""])"), std::string::npos) << app.all();
}

TEST(DesktopWindow, AClickAfterKeysThePageLeftUnhandledGoesAtOnceUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("unhandled-keys");
  test_support::write_file(dir / "page.js", page(dir, unhandled_keys_page));
  // A press waiting behind keys is let go after the page has been silent this long; far longer
  // than the test may take, so a press that waited for it never arrives.
  auto env = profile_env(x.display, dir);
  env.push_back("VORNE_TEST_PAGE_SILENT_MS=3600000");

  Child app({test_paths::EXE}, env);
  ASSERT_TRUE(app.wait_for("[test] field ")) << app.all();
  Rect r = reported(app, "field").rect;
  auto typed = test_support::run({"env", "DISPLAY=" + x.display, "xdotool", "mousemove", std::to_string(r.x + r.w / 2),
                                  std::to_string(r.y + r.h / 2), "key", "--delay", "12", "a", "b", "c", "d", "click",
                                  "1", "type", "xyz"});
  ASSERT_EQ(typed.exit_code, 0) << typed.err;
  ASSERT_TRUE(app.wait_for("[test] typed ")) << app.all();
  EXPECT_NE(app.all().find(R"([test] typed [4,"xyz"])"), std::string::npos) << app.all();
}

namespace {

// The first load writes a recovery copy of a note in a session of its own, begun once the page's
// own drafts have begun; the load after the notice's Reload lists it as an earlier session's copy.
const char* stalled_page = R"JS(
  await desktop();
  const entries = async (path) => JSON.stringify(await ipc.invoke('read_dir_tree', { path }));
  if ((await entries(DIR)).includes('reloading')) {
    // The copy is an earlier session's once this page's own drafts have begun.
    for (;;) {
      const sessions = await ipc.invoke('drafts_list', {});
      const kept = sessions.find((s) => s.items.some((i) => i.includes('Kept through a reload')));
      if (kept) {
        const item = await ipc.invoke('drafts_read', { session: kept.session, revision: kept.revision, index: 0 });
        report('kept ' + JSON.stringify(item));
        return;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  await go('begin');
  const session = await ipc.invoke('drafts_begin', {});
  const note = { kind: 'note', id: '01J00000000000000000000000', title: 'Kept through a reload', blocksJson: '[]',
                 plaintext: 'written before the page stopped', noteKind: 'note' };
  await ipc.invoke('drafts_write', { session, revision: 1, json: JSON.stringify([note]) });
  await frames();
  report('ready');
)JS";

// The notice's place, from the window's line "[app] the not-responding notice is shown at x y w h"
// (the `nth` one, counting from 1).
std::optional<Rect> notice_at(const Child& app, int nth) {
  const std::string prefix = "[app] the not-responding notice is shown at ";
  for (auto& l : app.lines()) {
    if (l.rfind(prefix, 0) != 0 || --nth > 0) continue;
    Rect r;
    std::istringstream(l.substr(prefix.size())) >> r.x >> r.y >> r.w >> r.h;
    return r;
  }
  return std::nullopt;
}

int count_of(const Child& app, const std::string& text) {
  return int(std::count_if(app.lines().begin(), app.lines().end(),
                           [&](auto& l) { return l.find(text) != std::string::npos; }));
}

// Reads the child's output until `text` has shown `n` times (or the generous limit passed).
bool wait_count(Child& app, const std::string& text, int n) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (count_of(app, text) < n && std::chrono::steady_clock::now() < limit) app.drain(100);
  return count_of(app, text) >= n;
}

}  // namespace

// The page's web process stopped (as a page stuck in a script or a layout is, to the window): the
// window draws its own notice over the page and takes it away when the page answers again; its
// Reload brings the page back with the recovery copies written before, and a SIGTERM while the
// page is stopped ends the app and its page processes.
TEST(DesktopWindow, AStoppedPageIsNamedNotRespondingAndNeverHoldsTheQuitUnderXvfb) {
  for (auto program : {"Xvfb", "xdotool", "xwd"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("stalled");
  test_support::write_file(dir / "page.js", page(dir, stalled_page));
  auto home = dir / "home";
  Child app({test_paths::EXE}, profile_env(x.display, dir));
  const auto stop_page = [&](int sig) {
    auto pages = processes_of(home, "WebKitWebProcess");
    for (auto pid : pages) ::kill(pid, sig);
    return pages;
  };

  // The page's own drafts have begun once their session's lock file is there.
  auto drafts = home / "data" / "dev.vorne.davaduru" / "draft-recovery";
  auto began = [&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(drafts, ec))
      if (e.path().extension() == ".lock") return true;
    return false;
  };
  for (auto limit = std::chrono::steady_clock::now() + EDITOR_LOADED; !began() && std::chrono::steady_clock::now() < limit;)
    app.drain(100);
  ASSERT_TRUE(began()) << app.all();
  test_support::write_file(dir / "begin", "");
  ASSERT_TRUE(app.wait_for("[test] ready", EDITOR_LOADED)) << app.all();

  // Stopped: the notice comes, drawn over the page, and goes by itself once the page runs again.
  const Rect whole{0, 0, 1600, 1000};
  auto before = showing(x.display, dir, whole, [](auto&) { return true; });
  auto stopped = stop_page(SIGSTOP);
  ASSERT_FALSE(stopped.empty()) << "no web process of the app was found";
  ASSERT_TRUE(app.wait_for("[app] the not-responding notice is shown at")) << app.all();
  auto at = notice_at(app, 1);
  ASSERT_TRUE(at) << app.all();
  auto crop = [&](const std::vector<uint32_t>& shot, Rect r) {
    std::vector<uint32_t> out;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int xx = r.x; xx < r.x + r.w; ++xx) out.push_back(shot[size_t(y) * 1600 + size_t(xx)]);
    return out;
  };
  const auto beneath = crop(before, *at);
  auto notice = showing(x.display, dir, *at, [&](auto& shot) { return changed(shot, beneath) > 0.3; });
  for (auto pid : stopped) ::kill(pid, SIGCONT);
  ASSERT_TRUE(app.wait_for("[app] the page answers again; the not-responding notice is gone")) << app.all();
  // The page beneath shows again (its clock may have moved meanwhile).
  showing(x.display, dir, *at, [&](auto& shot) { return changed(shot, notice) > 0.3 && changed(shot, beneath) < 0.1; });

  // Stopped again, and reloaded from the notice: the stopped process is ended and the copy kept.
  stopped = stop_page(SIGSTOP);
  ASSERT_TRUE(wait_count(app, "[app] the not-responding notice is shown at", 2)) << app.all();
  at = notice_at(app, 2);
  ASSERT_TRUE(at) << app.all();
  test_support::write_file(dir / "reloading", "");
  // Reload is the notice's last button, in its bottom right corner.
  auto clicked = test_support::run({"env", "DISPLAY=" + x.display, "xdotool", "mousemove", std::to_string(at->x + at->w - 50),
                                    std::to_string(at->y + at->h - 32), "click", "1"});
  ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
  ASSERT_TRUE(app.wait_for("[app] reloading the page at the user's word")) << app.all();
  for (auto pid : stopped) EXPECT_TRUE(fake_claude::wait_gone(pid)) << "the stopped page " << pid << " outlived the reload";
  ASSERT_TRUE(app.wait_for("[test] kept ", EDITOR_LOADED)) << app.all();
  EXPECT_NE(app.all().find("written before the page stopped"), std::string::npos) << app.all();

  // A SIGTERM while the page is stopped ends the app and its page processes (the network one too).
  auto started = processes_of(home, "WebKit");
  stop_page(SIGSTOP);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.all();
  EXPECT_NE(app.all().find("[app] the page did not answer the quit request"), std::string::npos) << app.all();
  for (auto pid : started) EXPECT_TRUE(fake_claude::wait_gone(pid)) << "process " << pid << " outlived the app";
  EXPECT_EQ(app.all().find("[test] failed"), std::string::npos) << app.all();
}
