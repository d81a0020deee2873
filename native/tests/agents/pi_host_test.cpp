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

#include "pi_fake.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A safety net: a broken host fails the test instead of hanging it.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

struct Answer {
  int status = 0;
  std::string body;
};

struct Event {
  std::string name;
  json payload;
};

// One host process with a fresh profile, the fake on its search path (unless told otherwise)
// and its event stream read.
class Host {
 public:
  explicit Host(bool with_pi, std::vector<std::string> extra_env = {}) {
    home_ = test_support::fresh_dir("pi-host");
    if (with_pi) pi_fake::install(home_);
    record_.dir = test_support::fresh_dir("pi-host-record");
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("VORNE_") && !v.starts_with("FAKE_"))
        env_store.emplace_back(v);
    }
    env_store.push_back("HOME=" + home_.string());
    env_store.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    env_store.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env_store.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
    env_store.push_back("FAKE_PI_RECORD=" + record_.dir.string());
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_store = {VORNE_TEST_HOST};
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = ptrs(argv_store);
    auto envp = ptrs(env_store);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    std::string line;
    for (char c; ::read(out[0], &c, 1) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("listening on 127.0.0.1:")) {
        port_ = std::stoi(line.substr(23));
        break;
      }
      line.clear();
    }
    ::close(out[0]);
    if (port_ > 0) subscribe();
  }

  ~Host() {
    if (events_fd_ >= 0) ::shutdown(events_fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (events_fd_ >= 0) ::close(events_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  const fs::path& home() const { return home_; }
  const fake_claude::Record& record() const { return record_; }

  Answer post(const std::string& command, const json& body) {
    int fd = connect_to(port_);
    if (fd < 0) return {};
    std::string text = body.dump();
    send_all(fd, "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
    ::close(fd);
    Answer a;
    auto head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return a;
    a.status = std::stoi(raw.substr(9, 3));
    a.body = raw.substr(head_end + 4);
    return a;
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Waits until `count` events satisfy `pred` (a minute at most, so a fault fails, not hangs).
  bool wait_events(const std::function<bool(const Event&)>& pred, size_t count = 1) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return size_t(std::count_if(events_.begin(), events_.end(), pred)) >= count; });
  }

 private:
  void subscribe() {
    events_fd_ = connect_to(port_);
    send_all(events_fd_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    // The host subscribes before it writes the head, so after the head no event is missed.
    std::string head;
    for (char c; head.find("\r\n\r\n") == std::string::npos && ::recv(events_fd_, &c, 1, 0) == 1;) head += c;
    reader_ = std::thread([this] {
      std::string pending;
      char buf[65536];
      for (ssize_t n; (n = ::recv(events_fd_, buf, sizeof buf, 0)) > 0;) {
        pending.append(buf, size_t(n));
        for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
          std::string frame = pending.substr(0, end);
          pending.erase(0, end + 2);
          auto name_at = frame.find("event: "), data_at = frame.find("\ndata: ");
          if (name_at == std::string::npos || data_at == std::string::npos) continue;
          Event e{frame.substr(name_at + 7, data_at - name_at - 7), json::parse(frame.substr(data_at + 7), nullptr, false)};
          std::lock_guard lock(m_);
          events_.push_back(std::move(e));
          cv_.notify_all();
        }
      }
    });
  }

  fs::path home_;
  fake_claude::Record record_;
  pid_t pid_ = -1;
  int port_ = 0;
  int events_fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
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
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].name, "cc:event");
  EXPECT_EQ(all[0].payload.dump(), R"({"event":{"kind":"init","sessionId":"sess-1"},"runId":"r1"})");
  EXPECT_EQ(all[6].payload["event"]["kind"], "result");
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
