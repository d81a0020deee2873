// Claude turns through vorne-test-host (with its UI bridge), as the page drives them: commands
// over loopback HTTP, events from its event stream, the fake `claude` on the host's search path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.hpp"
#include "agents/claude_cli.hpp"
#include "fake_claude.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using host_process::Answer;
using host_process::Event;

// One host process with a fresh profile, the fake on its search path and its event stream read.
class Host {
 public:
  explicit Host(std::vector<std::string> extra_env = {})
      : home_(make_home()), record_{test_support::fresh_dir("host-record")},
        process_(home_, with_record(std::move(extra_env), "FAKE_CLAUDE_RECORD=" + record_.dir.string()), {"--ui-bridge"}) {}

  int port() const { return process_.port(); }
  const fake_claude::Record& record() const { return record_; }
  Answer post(const std::string& command, const json& body) { return process_.post(command, body); }
  std::vector<Event> events() { return process_.events(); }
  bool wait_event(const std::function<bool(const Event&)>& pred) { return process_.wait_events(pred); }

  // The per-run MCP configurations anywhere in the host's profile.
  std::vector<fs::path> scoped_configs() const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(home_))
      if (e.path().filename().string().starts_with("vorne-mcp-")) out.push_back(e.path());
    return out;
  }

 private:
  static fs::path make_home() {
    auto home = test_support::fresh_dir("agent-host");
    fake_claude::install(home);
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

json turn(const std::string& chat, const std::string& prompt) { return {{"chatId", chat}, {"prompt", prompt}}; }

bool is_exit(const Event& e) { return e.name == "claude:exit"; }

}  // namespace

TEST(ClaudeHost, AChildKilledFromOutsideEndsAsAFailureThatSaysSo) {
  Host host;
  ASSERT_GT(host.port(), 0);
  auto a = host.post("claude_send", turn("c1", "scenario=sigkill"));
  const std::string killed = "The agent stopped unexpectedly (killed by a signal: SIGKILL).";
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body, killed);
  ASSERT_TRUE(host.wait_event(is_exit));
  auto all = host.events();
  EXPECT_EQ(all.back().name, "claude:exit");
  EXPECT_EQ(all.back().payload.dump(), R"({"chatId":"c1","code":null,"error":")" + killed + R"("})");
  EXPECT_TRUE(host.scoped_configs().empty());
}

TEST(ClaudeHost, ACancelDuringTheSubscriptionCheckStartsNothing) {
  auto log = test_support::fresh_dir("auth-log") / "calls";
  Host host({"FAKE_CLAUDE_AUTH_DELAY=30", "FAKE_CLAUDE_LOG=" + log.string()});
  ASSERT_GT(host.port(), 0);
  auto sending = std::async(std::launch::async, [&] { return host.post("claude_send", turn("c1", "hello")); });
  // The check is under way once the fake has been asked for its login.
  for (int i = 0; i < 6000 && test_support::read_file(log).find("auth status") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.post("claude_cancel", {{"chatId", "c1"}}).body, "null");
  auto a = sending.get();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Cancelled before Claude start");
  EXPECT_FALSE(host.record().started());
  EXPECT_TRUE(host.scoped_configs().empty());
  for (auto& e : host.events()) EXPECT_NE(e.name, "claude:exit");
}

TEST(ClaudeHost, ACancelWhileStreamingStopsTheGroupAndFreesTheChat) {
  Host host;
  ASSERT_GT(host.port(), 0);
  // A quiet child: a flood would outrun the event stream's backlog limit on a slow machine.
  auto sending = std::async(std::launch::async, [&] { return host.post("claude_send", turn("c1", "scenario=hang")); });
  ASSERT_TRUE(host.wait_event([](const Event& e) { return e.name == "claude:event"; }));
  auto second = host.post("claude_send", turn("c1", "meanwhile"));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, claude_cli::ALREADY_RUNNING);
  EXPECT_EQ(host.post("claude_cancel", {{"chatId", "c1"}}).body, "null");
  EXPECT_EQ(sending.get().body, "null");

  ASSERT_TRUE(host.wait_event(is_exit));
  auto first = host.events();
  EXPECT_EQ(first.back().payload, (json{{"chatId", "c1"}, {"code", nullptr}, {"error", nullptr}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(host.record().text("sleeper"))));
  EXPECT_TRUE(host.scoped_configs().empty());

  // Settled: the chat takes a new turn, whose events are all that follow the first exit.
  auto next = host.post("claude_send", turn("c1", "scenario=stream"));
  EXPECT_EQ(next.body, "null");
  ASSERT_TRUE(host.wait_event([&, seen = 0](const Event& e) mutable { return is_exit(e) && ++seen == 2; }));
  std::vector<json> stdout_lines;
  int stderr_lines = 0, exits = 0;
  auto all = host.events();
  for (size_t i = first.size(); i < all.size(); ++i) {
    if (is_exit(all[i])) {
      ++exits;
    } else if (all[i].payload["event"]["type"] == "stderr") {
      ++stderr_lines;
    } else {
      stdout_lines.push_back(all[i].payload["event"]);
    }
  }
  EXPECT_EQ(stdout_lines, fake_claude::stream_lines());
  EXPECT_EQ(stderr_lines, 2);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(is_exit(all.back()));
}
