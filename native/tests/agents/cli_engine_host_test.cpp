// Codex turns through vorne-test-host (with its UI bridge), as the page drives them: commands
// over loopback HTTP, events from its event stream, the fake `codex` on the host's search path.
#include <signal.h>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "host_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host_process::Event;

class Host {
 public:
  Host() : home_(make_home()), record_{test_support::fresh_dir("cli-host-record")},
           process_(home_, {"FAKE_CLI_RECORD=" + record_.dir.string()}, {"--ui-bridge"}) {}

  const fake_cli::Record& record() const { return record_; }
  host_process::Answer send(const std::string& chat, const std::string& prompt) {
    return process_.post("cli_send", {{"engine", "codex_cli"}, {"chatId", chat}, {"prompt", prompt},
                                      {"model", "gpt-5"}, {"systemAppend", ""}});
  }
  // The chat's events as JSON text, in the order the stream delivered them.
  std::vector<std::string> of(const std::string& chat) {
    std::vector<std::string> out;
    for (auto& e : process_.events())
      if (e.payload.value("chatId", "") == chat) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  bool wait_exit(const std::string& chat) {
    return process_.wait_events([&](const Event& e) { return e.name == "claude:exit" && e.payload["chatId"] == chat; });
  }

 private:
  static fs::path make_home() {
    auto home = test_support::fresh_dir("cli-host");
    fake_cli::install(home);
    fake_cli::write_chatgpt_login(home / ".codex");
    return home;
  }
  fs::path home_;
  fake_cli::Record record_;
  host_process::HostProcess process_;
};

}  // namespace

TEST(CliHost, AFailedCodexTurnEndsWithItsDiagnosticAndIsRejectedWithIt) {
  Host host;
  struct Case {
    std::string chat, prompt, error;
  } cases[] = {
      {"q", "scenario=quota", "Codex CLI exited with code 1: Quota exceeded"},
      {"b", "scenario=boom", "Codex CLI exited with code 2: boom"},
      {"l", "scenario=longerror", "Codex CLI exited with code 1: " + std::string(2048, 'e')},
  };
  for (auto& c : cases) {
    auto a = host.send(c.chat, c.prompt);
    EXPECT_EQ(a.status, 400) << c.chat;
    EXPECT_EQ(a.body, c.error);
    ASSERT_TRUE(host.wait_exit(c.chat));
    auto events = host.of(c.chat);
    ASSERT_FALSE(events.empty());
    json exit = {{"chatId", c.chat}, {"code", c.chat == "b" ? 2 : 1}, {"error", c.error}};
    EXPECT_EQ(events.back(), "claude:exit " + exit.dump());
  }
  // The record itself reached the page as a "stderr" event before the exit.
  auto quota = host.of("q");
  ASSERT_EQ(quota.size(), 3u);
  EXPECT_EQ(quota[0], R"(claude:event {"chatId":"q","event":{"session_id":"0199a213-81c0-7800-8aa1-bbab2a035a54","subtype":"init","type":"system"}})");
  EXPECT_EQ(quota[1], R"(claude:event {"chatId":"q","event":{"text":"{\"error\":{\"type\":\"usage_limit_reached\",\"message\":\"Quota exceeded\"}}","type":"stderr"}})");
  EXPECT_EQ(host.of("b")[0], R"(claude:event {"chatId":"b","event":{"text":"boom","type":"stderr"}})");
}

TEST(CliHost, UnreadableOutputKillsTheGroupAndRejectsWithTheReadError) {
  Host host;
  auto a = host.send("u", "scenario=badstdout");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "stream did not contain valid UTF-8");
  ASSERT_TRUE(host.wait_exit("u"));
  EXPECT_EQ(host.of("u").back(), R"(claude:exit {"chatId":"u","code":null,"error":"stream did not contain valid UTF-8"})");
  EXPECT_TRUE(fake_cli::wait_gone(std::stoi(host.record().text("sleeper")))) << "the whole group is killed";
  // The chat takes a new turn at once.
  EXPECT_EQ(host.send("u", "scenario=stream").status, 200);
}
