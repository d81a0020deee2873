// A community plug-in in the real window under Xvfb: it stores a value through the broker, its
// post to the shell's own handler is refused, and its navigation never reaches a loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/plugin_fixture.hpp"
#include "test_paths.hpp"
#include "xvfb_child.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counts the connections a loopback listener receives.
class StandIn {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one. The thread starts
  // last, once the socket and the port are set.
  StandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Only after bind is the chosen port known; it is read back here in network byte order.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 100 ms at a time, so the loop sees stop_ soon. A bare accept would block
        // for good when nobody connects.
        if (::poll(&p, 1, 100) > 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++heard_;
            ::close(c);
          }
        }
      }
    });
  }
  // The thread has to be joined before the socket is closed, or it could poll a descriptor that is
  // gone or already reused.
  ~StandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int heard() const { return heard_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  // Written by the listener thread and read by the test, hence atomic.
  std::atomic<int> heard_ = 0;
  std::thread thread_;
};

// Runs in the top page as well as in frames. The top page only reports that it loaded, and a frame
// without a vorne object does nothing. The plug-in's frame posts to the shell, then stores a
// value, and navigates only once the store has succeeded, so "plugin stored" in the log means the
// attempt follows.
const char* frame_script = R"JS((function () {
  const report = (m) => window.webkit.messageHandlers.vorneTest.postMessage(String(m));
  if (window.top === window) return report('page loaded');
  if (typeof window.vorne !== 'object') return;
  report('plugin frame ipc=' + typeof window.__VORNE_IPC__);
  window.webkit.messageHandlers.vorne.postMessage(JSON.stringify({ id: 1, cmd: 'plugin_list_installed', args: {} }));
  vorne.storage.set('smoke', 'stored').then(() => {
    report('plugin stored');
    location.href = 'http://127.0.0.1:PORT/leak?data';
  }, (e) => report('plugin store failed ' + e.message));
})();)JS";

}  // namespace

TEST(PluginWindow, APluginFrameStoresButReachesNeitherTheShellNorTheNetwork) {
  if (!xvfb_child::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it)";
  xvfb_child::Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  // Declared ahead of the app: its port goes into the script, and it is destroyed after the app,
  // so it listens for the app's whole life.
  StandIn standin;

  auto home = test_support::fresh_dir("window-home");
  auto data = home / ".local/share";
  {
    // The install runs in this process but must land in the folder the app will use, so the data
    // path is switched for this block.
    test_support::EnvVar env("XDG_DATA_HOME", data.string());
    auto m = plugin_fixture::manifest("smoke", "1.0.0", {"storage.plugin"});
    // Replaces the whole entry, leaving the plug-in with a background script and no ui page.
    m["entrypoints"] = {{"background", "background.js"}};
    m["activationEvents"] = {"onStartup"};
    m["contributes"] = json::object();
    auto dir = plugin_fixture::package(m, {{"background.js", "// the test's frame script acts for it\n"}});
    auto fp = test_support::call("plugin_inspect_directory", {{"sourcePath", dir.string()}});
    ASSERT_TRUE(fp) << fp.error();
    ASSERT_TRUE(test_support::call("plugin_install_directory", {{"sourcePath", dir.string()},
                                                                {"expectedFingerprint", (*fp)["fingerprint"]},
                                                                {"approvedPermissions", {"storage.plugin"}}}));
  }
  std::string script = frame_script;
  // Swaps the four letters of PORT for the real number.
  script.replace(script.find("PORT"), 4, std::to_string(standin.port()));
  test_support::write_file(home / "frame.js", script);

  xvfb_child::Child app({test_paths::EXE}, {"DISPLAY=" + x.display, "WAYLAND_DISPLAY=", "HOME=" + home.string(),
                                      "XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                      "VORNE_SHELL_TEST_SCRIPT=" + (home / "frame.js").string()});
  ASSERT_TRUE(app.wait_for("[test] page loaded")) << app.all();
  ASSERT_TRUE(app.wait_for("[test] plugin stored")) << app.all();
  // The shell's own bridge object must not be visible inside the plug-in's frame.
  EXPECT_TRUE(app.wait_for("[test] plugin frame ipc=undefined")) << app.all();
  // Answers the frame's direct post to the shell's handler, which carries no token.
  EXPECT_TRUE(app.wait_for("[shell] refused a message without the launch token")) << app.all();
  auto storage = data / "dev.vorne.davaduru/plugins/storage" / (plugin_fixture::key_by_peer("smoke") + ".json");
  // The file holds this one key, which shows that the value came through the broker to disk.
  EXPECT_EQ(test_support::read_file(storage), R"({"smoke":"stored"})");
  // Time for a navigation to go out, if anything let it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(standin.heard(), 0) << app.all();
}
