// The real executable in a private X server: the window opens with the embedded page, the
// command channel answers the top frame and refuses a sub-frame, the asset scheme serves
// ranges, the playback shortcuts reach the page, and a SIGTERM ends only after the page
// approves the quit, or without a page that stops answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/fake_claude.hpp"
#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "platform/x11_global_shortcuts.hpp"
#include "test_support.hpp"
#include "workspace/fs_ops.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::press_until;
using xvfb_child::Xvfb;

const char* page_script = R"JS((function () {
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  if (window.top !== window) {
    // A sub-frame has no channel object and no token; a guessed message must go nowhere.
    report('sub ipc=' + typeof window.__VORNE_IPC__);
    const forged = { id: 1, cmd: 'plugin:event|emit', args: { event: 'sub-reached', payload: 1 } };
    window.webkit.messageHandlers.vorne.postMessage(JSON.stringify(forged));
    window.webkit.messageHandlers.vorne.postMessage(JSON.stringify(Object.assign({ token: 'guess' }, forged)));
    report('sub posted');
    return;
  }
  const ipc = window.__VORNE_IPC__;
  ipc.on('sub-reached', () => report('sub-reached'));
  ipc.on('spotify:hotkey', (name) => {
    report('hotkey ' + name);
    if (name !== 'previous') return;
    // A native message box answers from its own response; calls made meanwhile are answered.
    ipc.invoke('plugin:dialog|message', { message: 'Go on?', kind: 'warning', buttons: 'OkCancel' })
      .then((v) => report('message ' + JSON.stringify(v)), (e) => report('message failed ' + e));
    ipc.invoke('app_quit_pending', {}).then((v) => report('answered while the dialog is open ' + JSON.stringify(v)));
  });
  ipc.on('app:quit-requested', (id) => {
    report('quit ' + id);
    ipc.invoke('app_quit_decide', { requestId: id, allow: true }).catch((e) => report('decide failed ' + e));
  });
  ipc.invoke('app_quit_pending', {}).then((v) => report('pending ' + JSON.stringify(v)), (e) => report('pending failed ' + e));
  ipc.on('vorne://window-resized', (s) => report('resized ' + s.width + 'x' + s.height));
  ipc.invoke('plugin:window|title', {}).then((t) => report('title ' + t));
  ipc.invoke('plugin:window|inner_size', {})
    .then((s) => report('inner ' + s.width + 'x' + s.height))
    .then(() => ipc.invoke('plugin:window|set_size', { value: { type: 'Logical', data: { width: 600, height: 400 } } }))
    .catch((e) => report('size failed ' + e));
  ipc.invoke('plugin:window|close', {}).then(() => report('close allowed'), (e) => report('close refused ' + e));
  // The project tree comes as text written by the native side; the page gets the same value.
  ipc.invoke('read_dir_tree', { path: TREE }).then((t) => report('tree ' + JSON.stringify(t)), (e) => report('tree failed ' + e));
  ipc.invoke('read_dir_tree', { path: TREE + '/missing' }).then(() => report('missing answered'), (e) => report('missing ' + e));
  // A terminal's flood through the window: the page acknowledges what it took, as the emulator
  // does, and all of it arrives.
  let got = 0, acked = 0, tail = '';
  ipc.on('davaduru:data', (p) => {
    if (p.ptyId !== 'flood') return;
    got += p.data.length;
    tail = (tail + p.data).slice(-40);
    if (got - acked >= 131072) ipc.invoke('davaduru_ack', { ptyId: 'flood', read: got - acked, scrollback: 0 }), (acked = got);
  });
  ipc.on('davaduru:exit', (p) => p.ptyId === 'flood' && report('flood ' + got + ' ' + tail.trim().split('\r\n').pop()));
  ipc.invoke('davaduru_open', { ptyId: 'flood', cwd: '/', cols: 80, rows: 24 }).catch((e) => report('flood failed ' + e));
  fetch('asset://localhost/' + encodeURIComponent(ASSET), { headers: { Range: 'bytes=2-5' } })
    .then(async (r) => report('asset ' + r.status + ' ' + r.headers.get('content-range') + ' ' + (await r.text())),
          (e) => report('asset failed ' + e));
  // The policy sent with the page allows no inline script without its hash.
  window.__inlineRan = false;
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true';
  document.head.appendChild(inline);
  report('inline script ran=' + window.__inlineRan);
  fetch('asset://localhost/' + encodeURIComponent('/etc/passwd'))
    .then(async (r) => report('outside ' + r.status + ' ' + (await r.text()).includes('root:')), (e) => report('outside failed ' + e));
  ipc.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' })
    .then(() => report('file url opened'), (e) => report('file url refused ' + e));
  // A command's answer never overtakes the events emitted before it, also while a batch of
  // events is still with the page.
  const seen = new Set();
  ipc.on('order', (i) => seen.add(i));
  const emits = [];
  for (let i = 0; i < 40; i++) emits.push(ipc.invoke('plugin:event|emit', { event: 'order', payload: i }).then(() => seen.has(i) || i));
  Promise.all(emits).then((r) => report('order ' + (r.filter((v) => v !== true).join(',') || 'kept')), (e) => report('order failed ' + e));
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = '<p>sub-frame</p>';
  document.body.appendChild(frame);
  report('ready');
})();)JS";

}  // namespace

TEST(GtkShell, WindowChannelShortcutsAndQuitUnderXvfb) {
  for (auto program : {"Xvfb", "xwd"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";

  auto dir = test_support::fresh_dir("shell");
  auto asset = app_paths::data_dir() / "assets" / "range.bin";
  test_support::write_file(asset, "0123456789");
  std::string script = page_script;
  script.replace(script.find("ASSET"), 5, "'" + asset.string() + "'");
  auto tree = dir / "tr\"ée";
  for (const char* name : {"é 😀", "quote\"d", "back\\slash", "sep\u2028", "bad\xff"}) test_support::write_file(tree / "sub" / name, "");
  script.replace(script.find("TREE"), 4, nlohmann::json(tree.string()).dump(-1, ' ', true));
  script.replace(script.find("TREE"), 4, nlohmann::json(tree.string()).dump(-1, ' ', true));
  test_support::write_file(dir / "page.js", script);
  // The terminal's program: 7 MB of lines, several times what goes out unacknowledged.
  test_support::write_file(dir / "flood.sh", "#!/bin/sh\nexec seq -f 'line %07.0f' 1 500000\n");
  fs::permissions(dir / "flood.sh", fs::perms::owner_all);

  // Another client already holds Super+Shift+Space: only that shortcut goes missing.
  ::setenv("DISPLAY", x.display.c_str(), 1);
  auto holder = x11_shortcuts::open([](const x11_shortcuts::Combo&, bool) {});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE((*holder)->add({true, true, x11_shortcuts::Key::Space}));

  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string(),
             "SHELL=" + (dir / "flood.sh").string()});
  ASSERT_TRUE(app.wait_for("[test] ready")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] pending null")) << app.all();

  EXPECT_TRUE(app.wait_for("[test] inline script ran=false")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] title Vorne Davaduru")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] inner 1400x900")) << app.all();
  // Smaller than the minimum size: the window stops at 800 x 500.
  EXPECT_TRUE(app.wait_for("[test] resized 800x500")) << app.all();

  // A screenshot of the screen with the window; X refuses a capture that races a window
  // change (BadMatch), so a failed capture is taken again.
  auto shot = dir / "window.xwd";
  test_support::Run r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = test_support::run({"xwd", "-root", "-silent", "-display", x.display, "-out", shot.string()});
    if (r.exit_code == 0) break;
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(fs::file_size(shot), 1600u * 1000u);

  // The window carries the compiled-in icon: width, height, then one ARGB number per pixel.
  if (on_path("xprop") && on_path("xwininfo")) {
    std::string want = "=32, 32";
    auto rgba = app_config::window_icon_rgba();
    for (size_t i = 0; i < rgba.size(); i += 4)
      want += ", " + std::to_string(uint32_t(rgba[i + 3]) << 24 | uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 | rgba[i + 2]);
    auto tree = test_support::run({"xwininfo", "-display", x.display, "-root", "-tree"});
    std::string icons;
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"Vorne Davaduru\"") == std::string::npos) continue;
      std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
      icons += test_support::run({"xprop", "-display", x.display, "-id", id, "-f", "_NET_WM_ICON", "32c", "=$0+\\n",
                                  "_NET_WM_ICON"}).out;
    }
    EXPECT_NE(icons.find(want + "\n"), std::string::npos) << icons.substr(0, 300);
  }
  EXPECT_TRUE(app.wait_for("[test] sub ipc=undefined")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] sub posted")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] asset 206 bytes 2-5/10 2345")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] close refused window.close not allowed")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] outside 403 false")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] file url refused Not allowed to open url file:///etc/passwd")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] tree " + fs_ops::to_json(*fs_ops::read_dir_tree(tree.string())).dump())) << app.all();
  EXPECT_TRUE(app.wait_for("[test] missing path does not exist: " + tree.string() + "/missing")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] flood 7000000 line 0500000")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] order kept")) << app.all();

  // Shift+Period without Super is not a shortcut, nor is the held Super+Shift+Space; then
  // "next", then "previous" as an end mark.
  for (auto keys : std::vector<std::vector<std::string>>{{"Shift_L", "period"},
                                                         {"Super_L", "Shift_L", "space"},
                                                         {"Super_L", "Shift_L", "period"},
                                                         {"Super_L", "Shift_L", "comma"}}) {
    auto pressed = x11_shortcuts::press_for_test(x.display, keys);
    ASSERT_TRUE(pressed) << pressed.error();
  }
  ASSERT_TRUE(app.wait_for("[test] hotkey previous")) << app.all();
  std::vector<std::string> hotkeys;
  for (auto& l : app.lines())
    if (l.rfind("[test] hotkey ", 0) == 0) hotkeys.push_back(l.substr(14));
  EXPECT_EQ(hotkeys, (std::vector<std::string>{"next", "previous"}));

  ASSERT_TRUE(app.wait_for("[test] answered while the dialog is open null")) << app.all();
  EXPECT_EQ(app.all().find("[test] message"), std::string::npos);
  using namespace std::chrono_literals;
  // Return takes the question's safe answer, its default: Cancel.
  EXPECT_TRUE(press_until(x.display, {"Return"}, [&] { return app.wait_for("[test] message false", 1s); })) << app.all();

  // SIGTERM becomes a quit request; the page approves it and the process exits cleanly.
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for("[test] quit ")) << app.all();
  EXPECT_EQ(app.wait_exit(), 0) << app.all();

  std::string out = app.all();
  EXPECT_NE(out.find("[shell] refused a message without the launch token"), std::string::npos) << out;
  EXPECT_EQ(out.find("[test] sub-reached"), std::string::npos) << out;
  std::vector<std::string> spotify;
  for (auto& l : app.lines())
    if (l.rfind("[spotify]", 0) == 0) spotify.push_back(l);
  EXPECT_EQ(spotify, std::vector<std::string>{"[spotify] global shortcut for playpause not registered: the key "
                                              "combination is already grabbed by another client"});
}

// A screen smaller than the file chooser's own size (about 1100 x 820 px): the chooser is cut
// to the screen and stands inside it, so that its buttons can be reached.
namespace {

// A native dialog the page opens on a small screen, found by its title, with its size and place
// as the X server has them ("WxH+X+Y" after its name). Waits until it shows inside the screen
// (or the time-out passes), then closes it with `close`.
struct DialogBox {
  int w = 0, h = 0, x = 0, y = 0;
};
std::optional<DialogBox> dialog_on_small_screen(int screen_w, int screen_h, const std::string& script,
                                                const std::string& title, const std::string& closed,
                                                std::string& log) {
  Xvfb x(std::to_string(screen_w) + "x" + std::to_string(screen_h) + "x24");
  if (x.display.empty()) {
    log = "Xvfb did not start";
    return std::nullopt;
  }
  auto dir = test_support::fresh_dir("dialog");
  test_support::write_file(dir / "page.js", R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
)JS" + script + "\n})();");
  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  if (!app.wait_for("[test] asked")) {
    log = app.all();
    return std::nullopt;
  }
  auto find = [&]() -> std::optional<DialogBox> {
    auto tree = test_support::run({"xwininfo", "-display", x.display, "-root", "-tree"});
    std::istringstream lines(tree.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"" + title + "\":") == std::string::npos) continue;
      DialogBox b;
      if (std::sscanf(line.c_str() + line.rfind(')') + 1, "%dx%d+%d+%d", &b.w, &b.h, &b.x, &b.y) == 4) return b;
    }
    return std::nullopt;
  };
  auto inside = [&](const DialogBox& b) {
    return b.x >= 0 && b.y >= 0 && b.x + std::min(b.w, screen_w) <= screen_w &&
           b.y + std::min(b.h, screen_h) <= screen_h;
  };
  std::optional<DialogBox> box;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < limit && !(box && inside(*box)); app.drain(100))
    box = find();
  using namespace std::chrono_literals;
  if (box && !press_until(x.display, {"Escape"}, [&] { return app.wait_for("[test] " + closed, 1s); }))
    log = "Escape did not close the dialog\n";
  log += app.all();
  return box;
}

}  // namespace

TEST(GtkShell, DialogsFitASmallScreenUnderXvfb) {
  for (auto program : {"Xvfb", "xwininfo"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  std::string log;
  // The chooser's own default size is larger than the screen.
  auto chooser = dialog_on_small_screen(1280, 800, R"JS(
  window.__VORNE_IPC__.invoke('plugin:dialog|open', { directory: true, title: 'Pick a folder' })
    .then((v) => report('picked ' + JSON.stringify(v)), (e) => report('open failed ' + e));
  report('asked');)JS", "Pick a folder", "picked null", log);
  ASSERT_TRUE(chooser) << "the chooser never showed\n" << log;
  EXPECT_TRUE(chooser->x >= 0 && chooser->y >= 0 && chooser->x + chooser->w <= 1280 && chooser->y + chooser->h <= 800)
      << chooser->w << "x" << chooser->h << "+" << chooser->x << "+" << chooser->y << "\n" << log;

  // WebKit's print dialog cannot be made shorter than about 520 px: on a shorter screen its top
  // edge, with its tabs, stays on screen instead of being centred above it.
  log.clear();
  auto print = dialog_on_small_screen(1280, 400, R"JS(
  report('asked');
  window.print();
  report('printed');)JS", "Print", "printed", log);
  ASSERT_TRUE(print) << "the print dialog never showed\n" << log;
  EXPECT_TRUE(print->x >= 0 && print->y >= 0 && print->x + print->w <= 1280)
      << print->w << "x" << print->h << "+" << print->x << "+" << print->y << "\n" << log;
}

TEST(GtkShell, WithoutADisplayTheDesktopSaysSoAndFails) {
  // Removed, not emptied: an earlier test of this process may have set DISPLAY.
  auto r = test_support::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", test_paths::EXE});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("[app] ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// A file dragged from another X client over XDND reaches the page as one drop event with
// the file's path and the point of the drop.
TEST(GtkShell, DroppedFileReachesThePageUnderXvfb) {
#ifndef VORNE_HAVE_XDND_DRAG
  GTEST_SKIP() << "built without Xlib";
#else
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("drop");
  // A name that needs escaping in a URI.
  auto file = dir / "notes ü #1.txt";
  test_support::write_file(file, "dropped");
  test_support::write_file(dir / "page.js", R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  window.__VORNE_IPC__.on('vorne://file-drop', (p) => report('file-drop ' + JSON.stringify(p)));
  report('ready');
})();)JS");

  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] ready")) << app.all();

  std::string file_uri = "file://";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || std::strchr("/-_.~", c)) {
      file_uri += char(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      file_uri += buf;
    }
  }
  auto drag = test_support::run({"env", "DISPLAY=" + x.display, test_paths::XDND_DRAG, "Vorne Davaduru", file_uri});
  EXPECT_EQ(drag.exit_code, 0) << drag.err;
  ASSERT_TRUE(app.wait_for("[test] file-drop ")) << drag.err << app.all();
  // The drag lands in the middle of the 1400 x 900 window.
  EXPECT_TRUE(app.wait_for("[test] file-drop {\"paths\":[" + nlohmann::json(file.string()).dump() +
                           "],\"position\":{\"x\":700,\"y\":450}}"))
      << drag.err << app.all();
  int drops = 0;
  for (auto& l : app.lines()) drops += l.rfind("[test] file-drop ", 0) == 0;
  EXPECT_EQ(drops, 1);
  // The web view did not try to open the file in place of the app.
  EXPECT_EQ(app.all().find("refused navigation"), std::string::npos) << app.all();
#endif
}

// The shell's images and menus as the page uses them: images from RGBA, from a file and from
// encoded bytes read back alike; a pop-up menu chosen with the keyboard skips a disabled item;
// the window's menu bar takes room from the page and its accelerator reaches the page.
TEST(GtkShell, ImagesAndMenusUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("menus");
  std::string icon = std::string(test_paths::ICONS) + "/32x32.png";
  nlohmann::json png = nlohmann::json::array();
  for (unsigned char c : test_support::read_file(icon)) png.push_back(int(c));
  std::string script = R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  const ipc = window.__VORNE_IPC__;
  const call = (cmd, args) => ipc.invoke(cmd, args);
  const refused = (cmd, args) => call(cmd, args).then(() => 'accepted', (e) => 'refused: ' + e);
  const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
  let stage = 'popup';
  ipc.on('vorne://menu-event', async (e) => {
    report('menu-event ' + e.id);
    if (stage !== 'popup' || e.id !== 'first') return;
    stage = 'bar';
    const [bar] = await call('plugin:menu|new', { kind: 'Menu', options: { items: [
      { id: 'file', text: 'File', items: [{ id: 'save', text: 'Save', accelerator: 'CmdOrCtrl+Shift+K' }] }] } });
    report('previous bar ' + JSON.stringify(await call('plugin:menu|set_as_window_menu', { rid: bar, kind: 'Menu' })));
    // Closing the page's handle of an item leaves it in the menu through later rebuilds.
    const [file] = await call('plugin:menu|get', { rid: bar, kind: 'Menu', id: 'file' });
    const [save] = await call('plugin:menu|get', { rid: bar, kind: 'Menu', id: 'save' });
    const [other] = await call('plugin:menu|new', { kind: 'MenuItem', options: { id: 'other', text: 'Other' } });
    await call('plugin:menu|append', { rid: file, kind: 'Submenu', items: [[other, 'MenuItem']] });
    await call('plugin:resources|close', { rid: save });
    await call('plugin:menu|set_text', { rid: other, kind: 'MenuItem', text: 'Other item' });
    const [again] = await call('plugin:menu|get', { rid: bar, kind: 'Menu', id: 'save' });
    report('save has a new handle ' + (again !== save));
    setTimeout(async () => report('bar ready, page height ' + (await call('plugin:window|inner_size', {})).height), 300);
  });
  (async () => {
    const rid = await call('plugin:image|new', { rgba: [1, 2, 3, 4, 5, 6, 7, 8], width: 2, height: 1 });
    report('new ' + JSON.stringify(await call('plugin:image|size', { rid })) + ' ' +
           JSON.stringify(await call('plugin:image|rgba', { rid })));
    report('short rgba ' + await refused('plugin:image|new', { rgba: [1, 2, 3], width: 2, height: 1 }));
    const fromPath = await call('plugin:image|from_path', { path: ICON });
    const pixels = await call('plugin:image|rgba', { rid: fromPath });
    report('from_path ' + JSON.stringify(await call('plugin:image|size', { rid: fromPath })) + ' ' + hex(pixels));
    // A typed array travels as the object JSON makes of it.
    const fromBytes = await call('plugin:image|from_bytes', { bytes: new Uint8Array(PNG) });
    report('from_bytes equal ' + (hex(await call('plugin:image|rgba', { rid: fromBytes })) === hex(pixels)));
    report('garbage ' + await refused('plugin:image|from_bytes', { bytes: [1, 2, 3] }));
    report('missing file ' + await refused('plugin:image|from_path', { path: '/nonexistent/x.png' }));
    await call('plugin:resources|close', { rid });
    report('after close ' + await refused('plugin:image|size', { rid }));

    const [menu, menuId] = await call('plugin:menu|new', { kind: 'Menu', options: { id: 'ctx', items: [
      { id: 'off', text: 'Off', enabled: false }, { id: 'first', text: 'First' }, { id: 'check', text: 'Check', checked: false }] } });
    const [extra] = await call('plugin:menu|new', { kind: 'MenuItem', options: { id: 'extra', text: 'Extra' } });
    await call('plugin:menu|insert', { rid: menu, kind: 'Menu', items: [[extra, 'MenuItem']], position: 1 });
    const items = await call('plugin:menu|items', { rid: menu, kind: 'Menu' });
    const check = await call('plugin:menu|get', { rid: menu, kind: 'Menu', id: 'check' });
    await call('plugin:menu|set_checked', { rid: check[0], kind: 'Check', checked: true });
    await call('plugin:menu|set_text', { rid: extra, kind: 'MenuItem', text: 'More' });
    report('model ' + menuId + ' ' + items.map((i) => i[1]).join(',') + ' checked=' +
           await call('plugin:menu|is_checked', { rid: check[0], kind: 'Check' }) + ' text=' +
           await call('plugin:menu|text', { rid: extra, kind: 'MenuItem' }));
    report('removed ' + JSON.stringify(await call('plugin:menu|remove_at', { rid: menu, kind: 'Menu', position: 1 })) +
           ' ' + (await call('plugin:menu|items', { rid: menu, kind: 'Menu' })).length);
    report('self ' + await refused('plugin:menu|append', { rid: menu, kind: 'Menu', items: [[menu, 'Menu']] }));
    report('accelerator ' + await refused('plugin:menu|set_accelerator', { rid: extra, kind: 'MenuItem', accelerator: 'Ctrl+Nope+K' }));
    report('tray ' + await refused('plugin:tray|new', {}));
    await call('plugin:menu|popup', { rid: menu, kind: 'Menu', at: { Logical: { x: 100, y: 100 } } });
    report('popup shown');
  })().catch((e) => report('failed ' + e));
})();)JS";
  script.replace(script.find("ICON"), 4, nlohmann::json(icon).dump());
  script.replace(script.find("PNG)"), 3, png.dump());
  test_support::write_file(dir / "page.js", script);

  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] popup shown")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] new {\"height\":1,\"width\":2} [1,2,3,4,5,6,7,8]")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] short rgba refused: rgba holds 3 bytes; a 2 x 1 image needs 8")) << app.all();
  std::string want_pixels;
  for (unsigned char b : app_config::window_icon_rgba()) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    want_pixels += buf;
  }
  EXPECT_TRUE(app.wait_for("[test] from_path {\"height\":32,\"width\":32} " + want_pixels)) << app.all();
  EXPECT_TRUE(app.wait_for("[test] from_bytes equal true")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] garbage refused: not a readable image")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] missing file refused: cannot read the image /nonexistent/x.png")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] after close refused: no image with resource id")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] model ctx MenuItem,MenuItem,MenuItem,Check checked=true text=More")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] removed [") && app.wait_for(",\"MenuItem\"] 3")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] self refused: a menu cannot hold itself")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] accelerator refused: unrecognised accelerator: Ctrl+Nope+K")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] tray refused: plugin:tray|new is not supported by this shell")) << app.all();

  // Down skips the disabled first item; Return chooses "First".
  for (auto key : {"Down", "Return"}) {
    auto pressed = x11_shortcuts::press_for_test(x.display, {key});
    ASSERT_TRUE(pressed) << pressed.error();
  }
  ASSERT_TRUE(app.wait_for("[test] menu-event first")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] previous bar null")) << app.all();
  EXPECT_TRUE(app.wait_for("[test] save has a new handle true")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] bar ready, page height ")) << app.all();
  int height = 0;
  for (auto& l : app.lines())
    if (l.rfind("[test] bar ready, page height ", 0) == 0) height = std::stoi(l.substr(30));
  EXPECT_GT(height, 0);
  EXPECT_LT(height, 900);
  auto pressed = x11_shortcuts::press_for_test(x.display, {"Control_L", "Shift_L", "k"});
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_TRUE(app.wait_for("[test] menu-event save")) << app.all();
  int events = 0;
  for (auto& l : app.lines()) events += l.rfind("[test] menu-event ", 0) == 0;
  EXPECT_EQ(events, 2) << app.all();
}

// WebKitGTK draws form controls in the toolkit's style unless the page draws them: a select
// made like the fields beside it must stand as tall as they do, and its open list, which the
// toolkit always draws, comes in the toolkit's dark style, as the page is dark.
TEST(GtkShell, SelectsTakeThePageStyleUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("selects");
  test_support::write_file(dir / "page.js", R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  const measure = () => {
    // The classes of the fields in Scanlark's bar.
    const field = 'rounded border border-line bg-black/30 px-2 py-1.5 text-xs';
    const row = document.createElement('div');
    row.style.cssText = 'position:fixed;left:0;top:0;display:flex;align-items:flex-start';
    const input = document.createElement('input');
    input.className = field;
    const select = document.createElement('select');
    select.className = field;
    select.append(new Option('Sonnet 4.6'));
    row.append(input, select);
    document.body.append(row);
    report('heights ' + input.getBoundingClientRect().height + ' ' + select.getBoundingClientRect().height);
  };
  if (document.readyState === 'complete') measure();
  else window.addEventListener('load', measure);
  window.__VORNE_IPC__.invoke('plugin:window|theme', {}).then((t) => report('theme ' + t), (e) => report('theme failed ' + e));
})();)JS");

  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] heights ")) << app.all();
  std::string input_h, select_h;
  for (auto& l : app.lines())
    if (l.rfind("[test] heights ", 0) == 0) {
      std::istringstream in(l.substr(15));
      in >> input_h >> select_h;
    }
  EXPECT_FALSE(input_h.empty()) << app.all();
  EXPECT_EQ(select_h, input_h) << app.all();
  EXPECT_TRUE(app.wait_for("[test] theme dark")) << app.all();
}

// The window libraries are loaded only by the desktop mode: the command-line modes answer
// without them, as the dynamic loader's own report shows.
TEST(GtkShell, OnlyTheDesktopModeLoadsTheWindowLibraries) {
  auto loaded = [](const std::string& err) {
    return err.find("libwebkit2gtk-4.1.so") != std::string::npos || err.find("libgtk-3.so") != std::string::npos;
  };
  auto dir = test_support::fresh_dir("modes");
  auto mcp = test_support::run({test_paths::EXE, "--mcp-serve"},
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n",
                               {"LD_DEBUG=libs", "VORNE_DB_PATH=" + (dir / "vorne.db").string()});
  EXPECT_NE(mcp.out.find("\"id\":1"), std::string::npos) << mcp.out << mcp.err.substr(0, 2000);
  EXPECT_NE(mcp.err.find("libc.so"), std::string::npos) << "the loader reported nothing";
  EXPECT_FALSE(loaded(mcp.err));

  auto restore = test_support::run({test_paths::EXE, "--restore-db-copy"}, "", {"LD_DEBUG=libs"});
  EXPECT_EQ(restore.exit_code, 2);
  EXPECT_FALSE(loaded(restore.err));

  // The desktop mode loads them before it finds that there is no display.
  auto desktop = test_support::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "LD_DEBUG=libs", test_paths::EXE});
  EXPECT_NE(desktop.exit_code, 0);
  EXPECT_TRUE(loaded(desktop.err));
}

// Where memory files cannot be made, the desktop module is loaded from a private temporary
// file instead (and the file is gone afterwards).
TEST(GtkShell, DesktopModuleLoadsFromAFileWhereMemoryFilesFail) {
  if (!on_path("strace")) GTEST_SKIP() << "strace is not installed";
  auto runtime = test_support::fresh_dir("runtime");
  auto r = test_support::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR=" + runtime.string(),
                              "strace", "-f", "-qq", "-e", "trace=none", "-e", "inject=memfd_create:error=EPERM",
                              test_paths::EXE});
  // The display check is the module's own: reaching it shows that the module was loaded.
  EXPECT_NE(r.err.find("[app] no display"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cannot load the desktop window"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(runtime));
}

// Ctrl+Q is taken by the window and puts the quit question to the page; a page that has stopped
// answering (here the question's own listener never returns) does not keep the quit, nor a
// SIGTERM, from ending the process.
TEST(GtkShell, CtrlQAsksAndAFrozenPageStillQuits) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("frozen");
  test_support::write_file(dir / "page.js", R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  window.__VORNE_IPC__.on('app:quit-requested', () => {
    report('asked');
    for (;;) {}
  });
  report('ready');
})();)JS");
  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] ready")) << app.all();
  ASSERT_TRUE(x11_shortcuts::focus_for_test(x.display, "Vorne Davaduru"));
  using namespace std::chrono_literals;
  EXPECT_TRUE(press_until(x.display, {"Control_L", "q"}, [&] { return app.wait_for("[test] asked", 1s); })) << app.all();
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for("[app] the page did not answer the quit request")) << app.all();
  EXPECT_EQ(app.wait_exit(), 0) << app.all();
}

namespace {
// The window's page processes: descendants of `root` whose name starts as WebKit's does.
std::vector<pid_t> page_processes(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent;  // pid, ppid
  std::vector<std::pair<pid_t, std::string>> names;
  for (auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    pid_t pid = std::stoi(name);
    parent.emplace_back(pid, ppid);
    names.emplace_back(pid, line.substr(open + 1, close - open - 1));
  }
  auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      auto it = std::find_if(parent.begin(), parent.end(), [&](auto& p) { return p.first == pid; });
      if (it == parent.end()) return false;
      if (it->second == root) return true;
      pid = it->second;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (auto& [pid, comm] : names)
    if (comm.rfind("WebKitWebProces", 0) == 0 && descends(pid)) out.push_back(pid);
  return out;
}
}  // namespace

// A page process that dies (a crash, the OOM killer) does not leave a blank window that no quit
// can end: the page is loaded again, and a SIGTERM then quits through it.
TEST(GtkShell, APageProcessKilledComesBackAndTheAppStillQuits) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("page-killed");
  test_support::write_file(dir / "page.js", R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  const ipc = window.__VORNE_IPC__;
  ipc.on('app:quit-requested', (id) => {
    report('asked');
    ipc.invoke('app_quit_decide', { requestId: id, allow: true });
  });
  report('ready');
})();)JS");
  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] ready")) << app.all();
  auto pages = page_processes(app.pid());
  ASSERT_FALSE(pages.empty()) << "no page process below " << app.pid();
  for (pid_t pid : pages) ::kill(pid, SIGKILL);
  ASSERT_TRUE(app.wait_for("[app] the page's process ended; loading the page again")) << app.all();
  auto readies = [&] { return std::count_if(app.lines().begin(), app.lines().end(),
                                            [](auto& l) { return l.find("[test] ready") != std::string::npos; }); };
  using namespace std::chrono_literals;
  for (auto limit = std::chrono::steady_clock::now() + 90s; readies() < 2 && std::chrono::steady_clock::now() < limit;)
    app.drain(250);
  ASSERT_GE(readies(), 2) << app.all();
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for("[test] asked")) << app.all();
  EXPECT_EQ(app.wait_exit(), 0) << app.all();
}

// A page that takes the quit question and only then stops answering (its listener returns, and the
// page loops from its next task on) does not hold a single quit request: having answered once, it
// still has to decide, and the app ends without it, its page processes with it.
TEST(GtkShell, AQuitAskedOnceEndsThoughThePageStopsAfterTakingIt) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("stops-after-asked");
  test_support::write_file(dir / "page.js", R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  window.__VORNE_IPC__.on('app:quit-requested', () => {
    report('asked');
    setTimeout(() => { for (;;) {} });
  });
  report('ready');
})();)JS");
  Child app({test_paths::EXE},
            {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string()});
  ASSERT_TRUE(app.wait_for("[test] ready")) << app.all();
  auto pages = page_processes(app.pid());
  ASSERT_FALSE(pages.empty()) << "no page process below " << app.pid();
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_for("[test] asked")) << app.all();
  // A limit, not a wait: before, such a page held the app open for good.
  ASSERT_TRUE(app.ended_within(std::chrono::minutes(2))) << app.all();
  EXPECT_EQ(app.wait_exit(), 0) << app.all();
  EXPECT_NE(app.all().find("[app] the page did not answer the quit request"), std::string::npos) << app.all();
  for (pid_t pid : pages) EXPECT_TRUE(fake_claude::wait_gone(pid)) << "the page process " << pid << " outlived the app";
}
