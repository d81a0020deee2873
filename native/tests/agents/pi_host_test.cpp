// pi runs through vorne-test-host, as the page drives them: commands over loopback HTTP, events
// from the host's event stream, the fake `pi` on the host's search path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "pi_fake.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using host_process::Answer;
using host_process::Event;

// One host process with a fresh profile, the fake on its search path (unless told otherwise)
// and its event stream read.
class Host {
 public:
  explicit Host(bool with_pi, std::vector<std::string> extra_env = {})
      : home_(make_home(with_pi)), record_{test_support::fresh_dir("pi-host-record")},
        process_(home_, with_record(std::move(extra_env), "FAKE_PI_RECORD=" + record_.dir.string())) {}

  int port() const { return process_.port(); }
  const fs::path& home() const { return home_; }
  const fake_claude::Record& record() const { return record_; }
  Answer post(const std::string& command, const json& body) { return process_.post(command, body); }
  std::vector<Event> events() { return process_.events(); }
  // Waits until `count` events satisfy `pred` (a minute at most, so a fault fails, not hangs).
  bool wait_events(const std::function<bool(const Event&)>& pred, size_t count = 1) {
    return process_.wait_events(pred, count);
  }

 private:
  static fs::path make_home(bool with_pi) {
    auto home = test_support::fresh_dir("pi-host");
    if (with_pi) pi_fake::install(home);
    return home;
  }
  static std::vector<std::string> with_record(std::vector<std::string> env, std::string record) {
    env.push_back(std::move(record));
    return env;
  }

  fs::path home_;
  fake_claude::Record record_;
  host_process::HostProcess process_;
};

json run(const std::string& id, const std::string& prompt) {
  return {{"runId", id}, {"prompt", prompt}, {"model", ""}, {"sessionId", ""}, {"systemAppend", ""}, {"wikiRoot", ""}};
}

bool is_exit(const Event& e) { return e.name == "cc:exit"; }
bool is_event(const Event& e) { return e.name == "cc:event"; }

}  // namespace

TEST(PiHost, EventsThenOneExitWithTheStatus) {
  Host host(true, {"FAKE_PI_EXIT=2"});
  ASSERT_GT(host.port(), 0);
  auto a = host.post("pi_send", run("r1", "hello"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "null");
  ASSERT_TRUE(host.wait_events(is_exit));
  auto all = host.events();
  // Text snapshots that were still waiting for the page merge into the newest, so their count varies.
  ASSERT_GE(all.size(), 3u);
  ASSERT_LE(all.size(), 8u);
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].name, "cc:event");
  EXPECT_EQ(all[0].payload.dump(), R"({"event":{"kind":"init","sessionId":"sess-1"},"runId":"r1"})");
  EXPECT_EQ(all[all.size() - 2].payload["event"]["kind"], "result");
  EXPECT_EQ(all.back().payload, (json{{"runId", "r1"}, {"code", 2}, {"error", nullptr}}));
  // The vault is "command-center" in the host's own data folder.
  EXPECT_EQ(host.record().text("cwd"), (host.home() / ".local/share/dev.vorne.davaduru/command-center").string());
}

TEST(PiHost, ACancelKillsTheRunAndWhatItStarted) {
  Host host(true);
  ASSERT_GT(host.port(), 0);
  auto sending = std::async(std::launch::async, [&] { return host.post("pi_send", run("r1", "scenario=hang")); });
  ASSERT_TRUE(host.wait_events(is_event));
  EXPECT_EQ(host.post("pi_cancel", {{"runId", "r1"}}).body, "null");
  auto a = sending.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  ASSERT_TRUE(host.wait_events(is_exit));
  EXPECT_EQ(host.events().back().payload, (json{{"runId", "r1"}, {"code", nullptr}, {"error", nullptr}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(host.record().text("pid"))));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(host.record().text("sleeper"))));
  // A second cancel finds nothing.
  EXPECT_EQ(host.post("pi_cancel", {{"runId", "r1"}}).body, "null");
  auto all = host.events();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), is_exit), 1);
}

TEST(PiHost, TwoRunsUnderOneIdTheLaterStaysCancellable) {
  auto gate = test_support::fresh_dir("pi-gate") / "open";
  Host host(true, {"FAKE_PI_GATE=" + gate.string()});
  ASSERT_GT(host.port(), 0);
  auto earlier = std::async(std::launch::async, [&] { return host.post("pi_send", run("r1", "scenario=gate")); });
  ASSERT_TRUE(host.wait_events(is_event));
  auto later = std::async(std::launch::async, [&] { return host.post("pi_send", run("r1", "scenario=hang")); });
  ASSERT_TRUE(host.wait_events(is_event, 2));

  // The earlier run ends by itself and must not take the later one's entry with it.
  test_support::write_file(gate, "");
  EXPECT_EQ(earlier.get().body, "null");
  ASSERT_TRUE(host.wait_events(is_exit));
  EXPECT_EQ(host.events().back().payload, (json{{"runId", "r1"}, {"code", 0}, {"error", nullptr}}));

  EXPECT_EQ(host.post("pi_cancel", {{"runId", "r1"}}).body, "null");
  EXPECT_EQ(later.get().body, "null");
  ASSERT_TRUE(host.wait_events(is_exit, 2));
  EXPECT_EQ(host.events().back().payload, (json{{"runId", "r1"}, {"code", nullptr}, {"error", nullptr}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(host.record().text("pid"))));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(host.record().text("sleeper"))));
}

TEST(PiHost, WithoutPiTheRunIsRefusedSilently) {
  Host host(false);
  ASSERT_GT(host.port(), 0);
  auto a = host.post("pi_send", run("r1", "hello"));
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with("failed to spawn `pi` — is it installed and on PATH? (")) << a.body;
  auto status = host.post("pi_status", json::object());
  EXPECT_EQ(status.body,
            R"({"installed":false,"loggedIn":false,"version":null,"detail":"pi CLI not found on PATH. Install pi to run profiles."})");
  EXPECT_TRUE(host.events().empty());
}
