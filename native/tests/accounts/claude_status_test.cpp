// Claude Code's login status through the one-shot probe, with a fake `claude` on the search path.
#include "accounts/claude_status.hpp"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::EnvVar;

// Puts the fake `claude` into ~/.local/bin, which the probe's search path includes, and logs
// its calls.
class FakeClaude {
 public:
  FakeClaude() : log_(test_support::fresh_dir("claude-log") / "calls"), env_("FAKE_CLAUDE_LOG", log_.string()) {
    auto bin = test_support::home() / ".local/bin";
    fs::create_directories(bin);
    fs::remove(bin / "claude");
    fs::create_symlink(fs::path(test_paths::FAKES) / "claude", bin / "claude");
  }
  ~FakeClaude() { fs::remove(test_support::home() / ".local/bin/claude"); }
  std::string calls() const { return test_support::read_file(log_); }

 private:
  fs::path log_;
  EnvVar env_;
};

json status() { return test_support::call("claude_status").value(); }

Status require() {
  return asio::co_spawn(tasks::io(), connector_status::require_claude_subscription(), asio::use_future).get();
}

}  // namespace

TEST(ClaudeStatus, SubscriptionLoginIsRecognisedOnlyInItsExactShape) {
  struct Case {
    std::string_view output;
    bool connected;
  } cases[] = {
      {R"({"loggedIn":true,"authMethod":"oauth"})", true},
      {"  {\"authMethod\":\"oauth\",\"loggedIn\":true,\"email\":\"a@b\"}\n\n", true},
      {R"({"loggedIn":true,"authMethod":"api_key"})", false},
      {R"({"loggedIn":true,"authMethod":"OAuth"})", false},
      {R"({"loggedIn":"true","authMethod":"oauth"})", false},
      {R"({"loggedIn":1,"authMethod":"oauth"})", false},
      {R"({"authMethod":"oauth"})", false},
      {"Logged in\n{\"loggedIn\":true,\"authMethod\":\"oauth\"}", false},
      {"{\"loggedIn\":true,\"authMethod\":\"oauth\"} trailing", false},
      {R"([{"loggedIn":true,"authMethod":"oauth"}])", false},
      {"", false},
      {"\xff", false},
      {std::string_view("{\"loggedIn\":true,\"authMethod\":\"oauth\"}\0junk", 43), false},
      {std::string_view("{\"loggedIn\":true,\"authMethod\":\"oauth\"}\0", 39), false},
  };
  for (auto& c : cases) EXPECT_EQ(connector_status::subscription_connected(c.output), c.connected) << c.output;
}

TEST(ClaudeStatus, AnswersFromTheVersionAndLoginProbes) {
  FakeClaude fake;
  EXPECT_EQ(status(), json::parse(R"j({"installed":true,"loggedIn":true,"version":"2.1.3 (Claude Code)",
    "detail":"Subscription connected. A live request is needed to verify model access."})j"));
  EXPECT_TRUE(require());

  const std::string needed = "Subscription login needed. API keys for inline edits are configured separately.";
  for (auto auth : {R"({"loggedIn":true,"authMethod":"console"})", R"({"loggedIn":"true","authMethod":"oauth"})",
                    "Welcome!\n{\"loggedIn\":true,\"authMethod\":\"oauth\"}", "garbage"}) {
    EnvVar a("FAKE_CLAUDE_AUTH", auth);
    auto s = status();
    EXPECT_EQ(s["loggedIn"], json(false)) << auth;
    EXPECT_EQ(s["installed"], json(true));
    EXPECT_EQ(s["detail"], json(needed));
    EXPECT_EQ(require().error(), connector_status::CLAUDE_SUBSCRIPTION_REQUIRED);
  }
  {
    EnvVar e("FAKE_CLAUDE_AUTH_EXIT", "1");
    EXPECT_EQ(status()["loggedIn"], json(false));
    EXPECT_FALSE(require());
  }
  {
    EnvVar v("FAKE_CLAUDE_VERSION", "  2.2.0 (Claude Code)\n \t");
    EXPECT_EQ(status()["version"], json("2.2.0 (Claude Code)"));
  }
}

TEST(ClaudeStatus, AFailingVersionProbeMeansNotInstalledAndNoLoginProbe) {
  FakeClaude fake;
  EnvVar v("FAKE_CLAUDE_VERSION_EXIT", "1");
  EXPECT_EQ(status(), json::parse(R"j({"installed":false,"loggedIn":false,"version":null,
    "detail":"Claude CLI not found. Install Claude Code, then connect your subscription."})j"));
  EXPECT_EQ(fake.calls().find("auth"), std::string::npos) << fake.calls();
}

TEST(ClaudeStatus, MissingToolIsNotInstalled) {
  fs::remove(test_support::home() / ".local/bin/claude");
  auto s = status();
  EXPECT_EQ(s["installed"], json(false));
  EXPECT_EQ(s["version"], json(nullptr));
  EXPECT_FALSE(require());
}

TEST(ClaudeStatus, ApiKeysOfTheApplicationNeverReachTheProbedTool) {
  FakeClaude fake;
  EnvVar k("ANTHROPIC_API_KEY", "sk-ant-secret"), b("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
  status();
  auto calls = fake.calls();
  EXPECT_NE(calls.find("--version | key=unset base=unset"), std::string::npos) << calls;
  EXPECT_NE(calls.find("auth status --json | key=unset base=unset"), std::string::npos) << calls;
}
