// The development build's window under a private X server, with a small stand-in for the
// development server on the loopback port: the top frame of that origin gets the command channel,
// its sub-frames do not, and a page sent without the development policy is not shown at all.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "core/app_config.hpp"
#include "test_support.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;
using xvfb_child::Child;
using xvfb_child::on_path;
using xvfb_child::Xvfb;

namespace {

// Serves PAGE at "/" (with the policy of POLICY_FILE unless it is empty) and a plain sub-page elsewhere.
const char* server = R"PY(
import http.server, sys
policy = open(sys.argv[1]).read().strip()
page = open(sys.argv[2], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        top = self.path == '/'
        body = page if top else b'<!doctype html><p>sub-frame</p>'
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        if top and policy:
            self.send_header('Content-Security-Policy', policy)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
try:
    srv = http.server.HTTPServer(('127.0.0.1', 1420), Handler)
except OSError:
    print('taken', file=sys.stderr, flush=True)
    sys.exit(0)
print('listening', file=sys.stderr, flush=True)
srv.serve_forever()
)PY";

// The page and inline_hash both use this one string. The hash matches only while the text between
// the script tags is the same byte for byte, so no space or newline may be added around it there.
const char* inline_code = "window.__allowedInline = true";

// The same script runs in both frames and branches on window.top. The sub-frame posts a forged
// command with a guessed token; were it accepted, the top frame's 'sub-reached' listener would
// report it, and that listener is registered before the frame is added. An inline script runs
// during appendChild if the policy allows it, so the report straight after it is conclusive.
const char* page_script = R"JS((function () {
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  if (window.top !== window) {
    report('sub ipc=' + typeof window.__VORNE_IPC__ + ' at ' + location.pathname);
    const forged = { id: 1, cmd: 'plugin:event|emit', args: { event: 'sub-reached', payload: 1 } };
    window.webkit.messageHandlers.vorne.postMessage(JSON.stringify(Object.assign({ token: 'guess' }, forged)));
    report('sub posted');
    return;
  }
  report('top at ' + location.href + ' hashed inline ran=' + (window.__allowedInline === true));
  const ipc = window.__VORNE_IPC__;
  ipc.on('sub-reached', () => report('sub-reached'));
  ipc.on('app:quit-requested', (id) => ipc.invoke('app_quit_decide', { requestId: id, allow: true }));
  ipc.invoke('app_quit_pending', {}).then((v) => report('pending ' + JSON.stringify(v)), (e) => report('pending failed ' + e));
  window.__inlineRan = false;
  const inline = document.createElement('script');
  inline.textContent = 'window.__inlineRan = true';
  document.head.appendChild(inline);
  report('other inline ran=' + window.__inlineRan);
  const frame = document.createElement('iframe');
  frame.src = '/sub';
  document.body.appendChild(frame);
})();)JS";

// Writes the policy, the page and the window's test script to its own directory, then starts the
// Python server on them. The port is fixed at 1420, so only one instance can serve at a time. When
// the port is held by something else, taken is set and the caller skips the test instead of
// failing it.
struct DevServerStandIn {
  fs::path dir = test_support::fresh_dir("dev-window");
  std::unique_ptr<Child> server_child;
  bool taken = false;

  explicit DevServerStandIn(const std::string& policy) {
    test_support::write_file(dir / "policy.txt", policy);
    test_support::write_file(dir / "page.html", std::string("<!doctype html><html><head><script>") + inline_code +
                                                     "</script></head><body><div id=\"root\"></div></body></html>");
    test_support::write_file(dir / "page.js", page_script);
    server_child = std::make_unique<Child>(
        std::vector<std::string>{"python3", "-c", server, (dir / "policy.txt").string(), (dir / "page.html").string()},
        std::vector<std::string>{});
    // The server prints one of these words once its attempt to bind is settled, so after this line
    // a window can connect or taken is known.
    EXPECT_TRUE(server_child->wait_for("listening") || server_child->wait_for("taken")) << server_child->all();
    taken = server_child->all().find("taken") != std::string::npos;
  }
};

std::string inline_hash(const fs::path& dir) {
  test_support::write_file(dir / "inline.js", inline_code);
  auto r = test_support::run(
      {"bash", "-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "-", (dir / "inline.js").string()});
  return "'sha256-" + r.out + "'";
}

}  // namespace

// One test, since both halves need the development server's port.
TEST(DevWindow, LoopbackPageGetsTheChannelInItsTopFrameOnlyWithTheDevelopmentPolicyUnderXvfb) {
#ifndef VORNE_HAVE_DEV_EXE
  GTEST_SKIP() << "built without the desktop window";
#else
  if (!on_path("Xvfb") || !on_path("python3")) GTEST_SKIP() << "Xvfb or python3 is not installed";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto probe = test_support::fresh_dir("dev-window");
  std::string hash = inline_hash(probe);
  {
    // The block ends this window and server before the loop below starts others on the same port.
    // Within it the app is declared after the server and so is destroyed first.
    DevServerStandIn s(app_config::content_security_policy(true, {hash}));
    if (s.taken) GTEST_SKIP() << "port 1420 is in use (a development server running?)";
    Child app({test_paths::DEV_EXE},
              {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (s.dir / "page.js").string()});
    // A null answer to app_quit_pending shows a full round trip over the channel: the top frame
    // has its object and the native side accepts its messages. The remaining checks of this block
    // build on that.
    ASSERT_TRUE(app.wait_for("[test] pending null")) << app.all();
    EXPECT_TRUE(app.wait_for("[test] top at http://127.0.0.1:1420/ hashed inline ran=true")) << app.all();
    EXPECT_TRUE(app.wait_for("[test] other inline ran=false")) << app.all();
    EXPECT_TRUE(app.wait_for("[test] sub ipc=undefined at /sub")) << app.all();
    // Waiting for this report before the quit matters: without it, the missing 'sub-reached' below
    // could just mean that the sub-frame had not yet posted.
    EXPECT_TRUE(app.wait_for("[test] sub posted")) << app.all();

    // A quit request reaches the page through the same channel and its approval ends the process.
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.all();
    // Read after the process has exited, when the forged message has had its chance to take
    // effect. The refusal must be logged and the event must not have arrived.
    EXPECT_NE(app.all().find("[shell] refused a message without the launch token"), std::string::npos) << app.all();
    EXPECT_EQ(app.all().find("[test] sub-reached"), std::string::npos) << app.all();
  }

  // The same page sent without a policy, and with the release policy, is not shown.
  for (bool release : {false, true}) {
    // The first round passes an empty string, for which the server sends no policy header; the
    // second sends the release policy, which is present but not the one expected.
    DevServerStandIn s(release ? app_config::content_security_policy(false, {}) : "");
    if (s.taken) GTEST_SKIP() << "port 1420 is in use (a development server running?)";
    Child app({test_paths::DEV_EXE},
              {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "VORNE_SHELL_TEST_SCRIPT=" + (s.dir / "page.js").string()});
    // The refusal is awaited first, so the check for an absent report is made after the window has
    // judged the page. 'top at' is the first thing the script reports in a top frame, so its
    // absence shows that the script did not get that far.
    EXPECT_TRUE(app.wait_for("[shell] refused a development page sent without the development policy")) << app.all();
    EXPECT_EQ(app.all().find("[test] top at"), std::string::npos) << app.all();
  }
#endif
}
