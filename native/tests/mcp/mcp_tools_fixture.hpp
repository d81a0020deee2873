#pragma once
// Shared set-up of the MCP tool tests: a migrated database in a temporary folder, the real
// "--mcp-serve" process driven over standard input and output, the sqlite3 shell to look at the
// rows, and a loopback stand-in for the interface's bridge that records what it is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"

namespace mcp_tools_fixture {

using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string exe = test_paths::EXE;
inline const std::string peer_dir = std::string(test_paths::FIXTURES) + "/../peers/mcp";

inline fs::path migrated_db() {
  fs::path path = test_support::fresh_dir("toolsdb") / "vorne.db";
  auto conn = db::open(path, db::OpenMode::CreateOrOpen);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  auto done = migrations::apply(*conn);
  EXPECT_TRUE(done.has_value()) << done.error();
  return path;
}

// Runs SQL through the sqlite3 shell; rows come back one per line, columns joined by "|".
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  auto r = test_support::run({"sqlite3", "-batch", db.string()}, "PRAGMA foreign_keys=ON;\n" + sql + "\n");
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
  return r.out;
}

struct Reply {
  bool is_error = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// One server process; every call is one "tools/call" line, answered in order.
inline std::vector<Reply> call_all(const std::vector<std::pair<std::string, json>>& calls,
                                   const std::vector<std::string>& env) {
  std::string input;
  int id = 1;
  for (const auto& [name, args] : calls) {
    input += json{{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
                 .dump() +
             "\n";
  }
  auto r = test_support::run({exe, "--mcp-serve"}, input, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Reply> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    json reply = json::parse(line);
    replies.push_back({reply["result"]["isError"].get<bool>(), reply["result"]["content"][0]["text"].get<std::string>()});
  }
  EXPECT_EQ(replies.size(), calls.size()) << r.out;
  replies.resize(calls.size());
  return replies;
}

inline Reply call(const std::string& name, const json& args, const std::vector<std::string>& env) {
  return call_all({{name, args}}, env)[0];
}

// The text of a call that must succeed, parsed.
inline json ok(const std::string& name, const json& args, const std::vector<std::string>& env) {
  Reply r = call(name, args, env);
  EXPECT_FALSE(r.is_error) << name << ": " << r.text;
  try {
    return r.value();
  } catch (...) {
    return r.text;
  }
}

// The error text of a call that must fail, without the "error: " the server puts before it.
inline std::string error(const std::string& name, const json& args, const std::vector<std::string>& env) {
  Reply r = call(name, args, env);
  EXPECT_TRUE(r.is_error) << name << ": " << r.text;
  return r.text.starts_with("error: ") ? r.text.substr(7) : r.text;
}

// A socket listening on a free loopback port; the port is written to `port`.
inline int listen_on_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback stand-in for the desktop's bridge: answers every request line with `reply` (or
// closes without a word when `reply` is empty) and keeps the requests it read.
class FakeBridge {
 public:
  explicit FakeBridge(std::string reply = R"({"ok":true})") : reply_(std::move(reply)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBridge() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::vector<std::string> env(const std::string& token = "tok") const {
    return {"VORNE_BRIDGE_PORT=" + std::to_string(port_), "VORNE_BRIDGE_TOKEN=" + token};
  }
  int port() const { return port_; }
  std::vector<json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void set_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(json::parse(line, nullptr, false));
        reply = reply_;
      }
      if (!reply.empty()) {
        reply += "\n";
        (void)::write(c, reply.data(), reply.size());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<json> requests_;
  std::thread thread_;
};

inline std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace mcp_tools_fixture
