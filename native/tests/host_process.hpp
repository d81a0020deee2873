#pragma once
// A vorne-test-host process for tests that drive the app as the page does: commands over
// loopback HTTP, events read from its event stream in the background.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_paths.hpp"

extern char** environ;

namespace host_process {

struct Answer {
  int status = 0;  // 0 when no answer came
  std::string body;
};

struct Event {
  std::string name;
  nlohmann::json payload;
};

inline int connect_to(int port) {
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

// recv that goes on after a signal. On a socket with a receive timeout the kernel never restarts
// recv, and a signal nobody handles still wakes it: a child's SIGCHLD that comes while another
// thread is in posix_spawn (which blocks every signal for a moment) is queued, not dropped, and
// lands on whichever thread is waiting.
inline ssize_t recv_some(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

// The host with its profile in `home` (HOME and the XDG folders), the test process's other
// variables less any VORNE_ and FAKE_ ones, plus `extra_env`; `args` follow the program name.
class HostProcess {
 public:
  HostProcess(const std::filesystem::path& home, std::vector<std::string> extra_env,
              std::vector<std::string> args = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("VORNE_") && !v.starts_with("FAKE_"))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), test_paths::TEST_HOST);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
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

  ~HostProcess() {
    if (events_fd_ >= 0) ::shutdown(events_fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (events_fd_ >= 0) ::close(events_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }

  Answer post(const std::string& command, const nlohmann::json& body) {
    int fd = connect_to(port_);
    if (fd < 0) return {};
    std::string text = body.dump();
    send_all(fd, "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = recv_some(fd, buf, sizeof buf)) > 0;) raw.append(buf, size_t(n));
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
    for (char c; head.find("\r\n\r\n") == std::string::npos && recv_some(events_fd_, &c, 1) == 1;) head += c;
    reader_ = std::thread([this] {
      std::string pending;
      char buf[65536];
      for (ssize_t n; (n = recv_some(events_fd_, buf, sizeof buf)) > 0;) {
        pending.append(buf, size_t(n));
        for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
          std::string frame = pending.substr(0, end);
          pending.erase(0, end + 2);
          auto name_at = frame.find("event: "), data_at = frame.find("\ndata: ");
          if (name_at == std::string::npos || data_at == std::string::npos) continue;
          Event e{frame.substr(name_at + 7, data_at - name_at - 7),
                  nlohmann::json::parse(frame.substr(data_at + 7), nullptr, false)};
          std::lock_guard lock(m_);
          events_.push_back(std::move(e));
          cv_.notify_all();
        }
      }
    });
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int events_fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace host_process
