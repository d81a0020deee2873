// The real executable in a private X server, where OpenGL is drawn in software and the window
// draws without compositing: output written to a visible terminal tab reaches the screen with no
// input event at all, first a prompt, then a full-screen program's screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/sql_access.hpp"
#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::Xvfb;

// Reports the terminal's box in the window once its shell runs. Only DOM clicks open the editor
// window; nothing touches the page after the box is reported.
const char* page_script = R"JS((function () {
  if (window.top !== window) return;
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  const timer = setInterval(() => {
    const term = document.querySelector('[data-terminal][data-state="open"]');
    if (term) {
      clearInterval(timer);
      const r = term.getBoundingClientRect();
      report(`terminal open ${Math.round(r.left)} ${Math.round(r.top)} ${Math.round(r.width)} ${Math.round(r.height)}`);
      return;
    }
    if (!document.querySelector('section[data-window="vorne"]'))
      document.querySelector('nav[aria-label="Dock"] button[title="Vorne"]')?.click();
  }, 250);
})();)JS";

// An X image of a window, as xwd writes it (a big-endian header, then the colour map, then the rows).
struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
};

uint32_t be32(const std::string& d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
         uint8_t(d[at + 3]);
}

std::optional<Shot> capture(const std::string& display, const std::string& window, const fs::path& file) {
  // X refuses a capture that races a window change (BadMatch): the caller takes it again.
  auto r = test_support::run({"xwd", "-silent", "-display", display, "-id", window, "-out", file.string()});
  if (r.exit_code != 0) return std::nullopt;
  std::string d = test_support::read_file(file);
  if (d.size() < 100) return std::nullopt;
  auto field = [&](int i) { return be32(d, size_t(i) * 4); };
  uint32_t header = field(0), bpp = field(11), stride = field(12), lsb = field(7) == 0, ncolors = field(19);
  Shot s{int(field(4)), int(field(5)), {}};
  size_t at = header + size_t(ncolors) * 12;
  if (bpp != 32 || d.size() < at + size_t(stride) * s.height) return std::nullopt;
  s.pixels.resize(size_t(s.width) * s.height);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(d.data() + at + size_t(y) * stride + size_t(x) * 4);
      uint32_t v = lsb ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                       : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16;
      s.pixels[size_t(y) * s.width + x] = v;
    }
  return s;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Pixels of the box by kind: the emulator's red and green backgrounds.
struct Count {
  long red = 0, green = 0, area = 0;
};

Count count(const Shot& s, const Box& b) {
  Count c;
  for (int y = std::max(b.y, 0); y < std::min(b.y + b.h, s.height); ++y)
    for (int x = std::max(b.x, 0); x < std::min(b.x + b.w, s.width); ++x) {
      uint32_t v = s.pixels[size_t(y) * s.width + x];
      int r = int(v >> 16 & 0xff), g = int(v >> 8 & 0xff), bl = int(v & 0xff);
      c.red += r > 150 && g < 100 && bl < 100;
      c.green += g > 150 && r < 100;
      ++c.area;
    }
  return c;
}

// The mapped top-level window of the app, by its title: the largest, as the toolkit keeps others.
std::string app_window(const std::string& display) {
  auto tree = test_support::run({"xwininfo", "-display", display, "-root", "-tree"});
  std::istringstream lines(tree.out);
  std::string best;
  long best_area = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"Vorne Davaduru\"") == std::string::npos) continue;
    auto id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
    int w = 0, h = 0;
    auto size = line.rfind(')');
    if (size == std::string::npos || std::sscanf(line.c_str() + size + 1, " %dx%d", &w, &h) != 2) continue;
    if (long(w) * h > best_area) best_area = long(w) * h, best = id;
  }
  return best;
}

}  // namespace

TEST(TerminalPaint, OutputReachesTheScreenWithoutInputUnderXvfb) {
  for (auto program : {"Xvfb", "xwd", "xwininfo"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed (scripts/bootstrap installs it)";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto dir = test_support::fresh_dir("paint");
  test_support::write_file(dir / "page.js", page_script);
  auto project = dir / "project";
  fs::create_directories(project);

  // The terminal's program: nothing until told, then a prompt under red lines; then, as a
  // full-screen program does, the alternate screen, all green.
  test_support::write_file(dir / "shell.sh", "#!/bin/sh\n"
                                             "cd \"$(dirname \"$0\")\"\n"
                                             "until [ -e prompt ]; do sleep 0.05; done\n"
                                             "for i in 1 2 3 4 5; do printf '\\033[41mline %s\\033[K\\033[0m\\r\\n' $i; done\n"
                                             "printf 'prompt$ '\n"
                                             "until [ -e screen ]; do sleep 0.05; done\n"
                                             "printf '\\033[?1049h\\033[42m\\033[2J\\033[Hfull screen'\n"
                                             "exec sleep 600\n");
  fs::permissions(dir / "shell.sh", fs::perms::owner_all);

  // A project whose stored layout is one terminal tab, opened at start-up, with sign-in skipped.
  const json db = "sqlite:vorne.db";
  auto sql = [&](const std::string& query, json values) {
    auto r = sql_access::handle("plugin:sql|execute", {{"db", db}, {"query", query}, {"values", values}});
    ASSERT_TRUE(r) << query << ": " << r.error();
  };
  ASSERT_TRUE(sql_access::handle("plugin:sql|load", {{"db", db}}));
  const std::string id = "01PAINTTEST000000000000000";
  json layout = {{"kind", "panel"}, {"id", "P1"}, {"role", "davaduru"}, {"activeTabId", "T1"},
                 {"tabs", json::array({{{"id", "T1"}, {"descriptor", {{"kind", "terminal"}, {"id", "paint"}}}, {"label", "Davaduru"}}})}};
  sql("INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ($1, 'paint', $2, 1)", {id, project.string()});
  sql("INSERT INTO workspace_layouts (project_id, layout_json, focused_panel_id, updated_at) VALUES ($1, $2, 'P1', 0)",
      {id, layout.dump()});
  for (auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"last_project_id", id}, {"auth.setupSkipped", true}, {"shell.windows", json::array()}})
    sql("INSERT INTO app_state (key, value) VALUES ($1, $2)", {key, value.dump()});
  sql_access::close_all();

  Child app({test_paths::EXE}, {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=",
                                "VORNE_SHELL_TEST_SCRIPT=" + (dir / "page.js").string(),
                                "SHELL=" + (dir / "shell.sh").string()});
  ASSERT_TRUE(app.wait_for("[test] terminal open ")) << app.all();
  Box box;
  for (auto& l : app.lines())
    if (auto at = l.find("[test] terminal open "); at != std::string::npos)
      std::sscanf(l.c_str() + at + 21, "%d %d %d %d", &box.x, &box.y, &box.w, &box.h);
  ASSERT_GT(box.w * box.h, 10000) << app.all();
  std::string window = app_window(x.display);
  ASSERT_FALSE(window.empty());

  // Captures the window until `done` holds for the terminal's box; the limit only ends a hang.
  auto shot_file = dir / "window.xwd";
  Count last;
  auto until = [&](auto done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      if (auto s = capture(x.display, window, shot_file)) {
        last = count(*s, box);
        if (done(last)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(until([](const Count& c) { return c.area > 0; })) << "no capture of the window";
  EXPECT_EQ(last.red, 0);

  // Each red line is a full row of the emulator: several thousand pixels together.
  test_support::write_file(dir / "prompt", "");
  EXPECT_TRUE(until([&](const Count& c) { return c.red > box.w * 20; }))
      << "red " << last.red << " of " << last.area << " pixels";

  test_support::write_file(dir / "screen", "");
  EXPECT_TRUE(until([](const Count& c) { return c.red == 0 && c.green > c.area * 3 / 4; }))
      << "red " << last.red << ", green " << last.green << " of " << last.area << " pixels";
}
