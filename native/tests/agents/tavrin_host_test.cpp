// Board tasks settled through vorne-test-host, as the page drives them: commands over loopback
// HTTP, events from the host's event stream, the fake `claude` on the host's search path and
// the rows read with the sqlite3 shell.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "fake_claude.hpp"
#include "store/migrations.hpp"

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
  timeval tv{60, 0};  // a broken host fails the test instead of hanging it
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

struct Event {
  std::string name;
  json payload;
};

// One host with a fresh profile holding a migrated database, and its event stream read.
class Host {
 public:
  Host() {
    home_ = test_support::fresh_dir("board-host");
    fake_claude::install(home_);
    db_ = home_ / ".local/share" / app_paths::IDENTIFIER / "vorne.db";
    fs::create_directories(db_.parent_path());
    if (auto conn = db::open(db_, db::OpenMode::CreateOrOpen); !conn || !migrations::apply(*conn)) return;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("VORNE_") && !v.starts_with("FAKE_"))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {VORNE_TEST_HOST};
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = ptrs(args);
    auto envp = ptrs(env);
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

  // The command's answer: the JSON result, or the error text.
  Result<json> post(const std::string& command, const json& body) {
    int fd = connect_to(port_);
    if (fd < 0) return fail("no connection");
    std::string text = body.dump();
    send_all(fd, "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
    ::close(fd);
    auto head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return fail("no answer");
    std::string content = raw.substr(head_end + 4);
    if (raw.substr(9, 3) != "200") return fail(content);
    return json::parse(content);
  }

  void sql(const std::string& statement) {
    auto r = test_support::run({"sqlite3", "-cmd", ".timeout 5000", db_.string(), statement});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  json rows(const std::string& query) {
    auto r = test_support::run({"sqlite3", "-cmd", ".timeout 5000", "-json", db_.string(), query});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.empty() ? json::array() : json::parse(r.out);
  }

  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  bool wait_event(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return std::any_of(events_.begin(), events_.end(), pred); });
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
  fs::path db_;
  pid_t pid_ = -1;
  int port_ = 0;
  int events_fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

bool agent_ended(const Event& e, const std::string& agent) {
  return e.name == "tavrin:agentStatus" && e.payload["agentId"] == agent && e.payload["status"] != "running";
}

}  // namespace

TEST(TavrinHost, TheLastAgentToEndSettlesTheTask) {
  Host host;
  ASSERT_GT(host.port(), 0);
  struct Case {
    std::string task;
    std::string first, second;  // the agents' fixtures
    std::string status, column;
  } cases[] = {
      {"t-failed", "success", "exec_error", "failed", "blocked"},
      {"t-cancelled", "success", "hang", "cancelled", "ready"},
      {"t-completed", "success", "success", "completed", "review"},
  };
  for (auto& c : cases) {
    host.sql("INSERT INTO tavrin_tasks (id, title, status, created_at, updated_at) VALUES ('" + c.task + "', 'T', 'idle', 1, 1)");
    for (auto [n, fixture] : {std::pair{1, c.first}, std::pair{2, c.second}})
      host.sql("INSERT INTO tavrin_agents (id, task_id, prompt, position, created_at, updated_at) VALUES ('" + c.task + "-" +
               std::to_string(n) + "', '" + c.task + "', 'scenario=board-" + fixture + "', " + std::to_string(n) + ", 1, 1)");
    auto started = host.post("tavrin_dispatch_task", {{"taskId", c.task}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, json(2));
    if (c.second == "hang") {
      // Stopped only once its sibling has completed, so the stop is what the settlement sees.
      ASSERT_TRUE(host.wait_event([&](const Event& e) { return agent_ended(e, c.task + "-1"); }));
      EXPECT_EQ(host.post("tavrin_stop_agent", {{"agentId", c.task + "-2"}}), json(nullptr));
    }
    ASSERT_TRUE(host.wait_event([&](const Event& e) {
      return e.name == "tavrin:task" && e.payload["taskId"] == c.task && e.payload["status"] != "running";
    })) << c.task;
  }

  for (auto& c : cases) {
    std::vector<json> settled;
    for (auto& e : host.events())
      if (e.name == "tavrin:task" && e.payload["taskId"] == c.task) settled.push_back(e.payload);
    EXPECT_EQ(settled, (std::vector<json>{{{"taskId", c.task}, {"status", "running"}, {"columnId", "running"}},
                                          {{"taskId", c.task}, {"status", c.status}, {"columnId", c.column}}}));
    EXPECT_EQ(host.rows("SELECT status, column_id FROM tavrin_tasks WHERE id = '" + c.task + "'"),
              (json{{{"status", c.status}, {"column_id", c.column}}}));
  }
  EXPECT_EQ(host.rows("SELECT id, status FROM tavrin_agents ORDER BY id"),
            (json{{{"id", "t-cancelled-1"}, {"status", "completed"}},
                  {{"id", "t-cancelled-2"}, {"status", "cancelled"}},
                  {{"id", "t-completed-1"}, {"status", "completed"}},
                  {{"id", "t-completed-2"}, {"status", "completed"}},
                  {{"id", "t-failed-1"}, {"status", "completed"}},
                  {{"id", "t-failed-2"}, {"status", "failed"}}}));
}
