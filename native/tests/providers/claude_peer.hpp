#pragma once
// The claude command-line tool itself (native/tests/peers/claude) against a loopback Messages
// stand-in. Its tests run in a network namespace of their own with loopback only: an outer
// test starts this test binary again inside `unshare -n` for the inner test, which is skipped
// when run anywhere else.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "test_support.hpp"

namespace claude_peer {

namespace fs = std::filesystem;

inline const char* INSIDE = "VORNE_CLAUDE_PEER_INSIDE";

inline fs::path binary() {
  return fs::path(test_paths::FAKES) / "../peers/claude/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
}

// The outer test: runs `inner_filter` of this binary inside a loopback-only namespace.
inline void run_inside(const std::string& inner_filter) {
  if (::geteuid() != 0) GTEST_SKIP() << "a loopback-only network namespace (unshare -n) needs root";
  if (!fs::exists(binary())) GTEST_SKIP() << "scripts/bootstrap installs the claude peer";
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto r = test_support::run({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"",
                              self, inner_filter},
                             "", {std::string(INSIDE) + "=1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

inline bool inside() { return std::getenv(INSIDE) != nullptr; }

// The stand-in answering `text`, and the peer as `claude` on the search path of every child,
// logged in through an API-key helper of its own settings.
class StandIn {
 public:
  explicit StandIn(const std::string& text) {
    record_ = test_support::fresh_dir("standin") / "requests.jsonl";
    child_process::Command node("node");
    node.args({(fs::path(test_paths::FAKES) / "../providers/messages_standin.mjs").string(), text, record_.string()});
    node.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto spawned = node.spawn();
    if (!spawned) {
      ADD_FAILURE() << "node: " << spawned.error();
      return;
    }
    child_.emplace(std::move(*spawned));
    child_process::LineReader lines(child_->take_stdout());
    auto first = lines.next();
    if (!first || !*first || !(*first)->starts_with("listening ")) {
      ADD_FAILURE() << "the stand-in did not start";
      return;
    }
    base_url_.emplace("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + (*first)->substr(10));

    auto home = test_support::home();
    fs::create_directories(home / ".claude");
    test_support::write_file(home / ".claude/settings.json", R"({"apiKeyHelper": "echo sk-test"})");
    fs::create_directories(home / ".local/bin");
    fs::remove(home / ".local/bin/claude");
    fs::create_symlink(binary(), home / ".local/bin/claude");
  }

  // The requests so far, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Every request that asked for a message: sent with the helper's key, offering no tools.
  void expect_plain_message_requests() const {
    int messages = 0;
    for (auto& r : requests()) {
      if (r["path"] != "/v1/messages") continue;
      ++messages;
      EXPECT_EQ(r["apiKey"], "sk-test");
      auto tools = r["body"].value("tools", nlohmann::json::array());
      EXPECT_TRUE(tools.empty()) << tools.dump();
    }
    EXPECT_GT(messages, 0);
  }

 private:
  fs::path record_;
  std::optional<child_process::Child> child_;
  std::optional<test_support::EnvVar> base_url_;
};

}  // namespace claude_peer
