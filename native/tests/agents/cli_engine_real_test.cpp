// The real Codex and Gemini tools (pinned in tests/peers/agents) through `cli_send` in a network
// namespace of their own with only loopback: neither may refuse an argument, override, feature
// name or settings key of ours, restricted or not. Offline, Gemini ends with its login error;
// Codex starts our MCP server, fails to reach its service and then waits for the network for
// ever, so its turn is cancelled once the failure shows.
#include <future>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "host_process.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host_process::Event;

const fs::path PEERS = fs::path(test_paths::FAKES) / "../peers/agents/node_modules";

bool inside_namespace() {
  const char* v = std::getenv("VORNE_CLI_REAL_INNER");
  return v && std::string(v) == "1";
}

struct Outcome {
  json exit;
  std::string stderr_text;  // every "stderr" event, one per line
  host_process::Answer answer;
};

json turn_args(const std::string& engine, const std::string& chat, const json& grants) {
  json args = {{"engine", engine}, {"chatId", chat}, {"prompt", "Say hello."},
               {"model", engine == "codex_cli" ? "gpt-5" : "gemini-2.5-pro"}, {"systemAppend", "Be brief."},
               {"uiRunId", "run-" + chat}};
  if (!grants.is_null()) args["allowedTools"] = grants;
  return args;
}

// Every "stderr" event of the chat so far, one per line, and its exit payload once there is one.
Outcome outcome_of(host_process::HostProcess& host, const std::string& chat) {
  Outcome o;
  for (auto& e : host.events()) {
    if (e.payload.value("chatId", "") != chat) continue;
    if (e.name == "claude:exit") o.exit = e.payload;
    if (e.name == "claude:event" && e.payload["event"].value("type", "") == "stderr")
      o.stderr_text += e.payload["event"].value("text", "") + "\n";
  }
  return o;
}

bool is_exit_of(const Event& e, const std::string& chat) { return e.name == "claude:exit" && e.payload["chatId"] == chat; }

}  // namespace

TEST(CliRealTools, BothToolsAcceptWhatTheTurnGivesThemOffline) {
  if (inside_namespace()) GTEST_SKIP() << "runs the namespace part only";
  if (!fs::exists(PEERS / "@openai/codex-linux-x64") || !fs::exists(PEERS / "@google/gemini-cli"))
    GTEST_SKIP() << "scripts/bootstrap installs the agent peers";
  if (test_support::run({"unshare", "-rn", "true"}).exit_code != 0) GTEST_SKIP() << "no user and network namespaces here";
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto r = test_support::run({"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
                              "--gtest_filter=CliRealToolsInNamespace.*"},
                             "", {"VORNE_CLI_REAL_INNER=1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(CliRealToolsInNamespace, RestrictedAndUnrestrictedTurns) {
  if (!inside_namespace()) GTEST_SKIP() << "started by CliRealTools inside its network namespace";
  auto home = test_support::fresh_dir("real-cli-host");
  auto bin = home / ".local/bin";
  fs::create_directories(bin);
  fs::create_symlink(PEERS / ".bin/codex", bin / "codex");
  fs::create_symlink(PEERS / ".bin/gemini", bin / "gemini");
  fake_cli::write_chatgpt_login(home / ".codex");
  // Each tool starts once before the turns, so that the version checks of the restricted turns do
  // not pay a cold start of the tools' large scripts; on a busy machine even a warm start of
  // Gemini's takes longer than the app's ten seconds, so the host allows two minutes.
  for (auto tool : {"codex", "gemini"}) test_support::run({(bin / tool).string(), "--version"});
  host_process::HostProcess host(home, {}, {"--ui-bridge", "--probe-limit-ms", "120000"});
  ASSERT_GT(host.port(), 0);

  // All four turns at once: the tools are slow to start, and each turn has its own chat.
  const json restricted = {"Read", "Bash", "WebSearch", "vorne_read_note", "mcp__vorne__vorne_search_notes"};
  const json grant_sets[] = {json(nullptr), restricted};
  std::vector<std::future<host_process::Answer>> gemini, codex;
  // A failed check leaves early: the Codex turns, which never end by themselves, are cancelled
  // before their answers are waited for.
  struct CancelCodexOnExit {
    host_process::HostProcess& host;
    ~CancelCodexOnExit() {
      for (auto chat : {"c0", "c1"}) host.post("cli_cancel", {{"chatId", chat}});
    }
  } cancel_codex{host};
  // Codex: our MCP server starts (a required server that fails ends the tool at once), then
  // the service cannot be reached; it would wait for the network for ever, so it is cancelled.
  const auto codex_waits = [&](const std::string& chat) {
    return host.wait_events([&](const Event& e) {
      if (is_exit_of(e, chat)) return true;
      if (e.name != "claude:event" || e.payload["chatId"] != chat) return false;
      auto text = e.payload["event"].value("text", "");
      return text.find("failed to lookup address") != std::string::npos || text.find("Reconnecting") != std::string::npos;
    });
  };
  gemini.resize(2);
  codex.resize(2);
  const auto launch = [&](int n) {
    gemini[n] = std::async(std::launch::async, [&, n] {
      return host.post("cli_send", turn_args("gemini_cli", "g" + std::to_string(n), grant_sets[n]));
    });
    codex[n] = std::async(std::launch::async, [&, n] {
      return host.post("cli_send", turn_args("codex_cli", "c" + std::to_string(n), grant_sets[n]));
    });
  };
  // The restricted turns start first and on their own: their version checks have a time limit,
  // and the other turns' start-up would otherwise share the machine with them.
  launch(1);
  host.wait_events([&](const Event& e) { return is_exit_of(e, "g1"); });
  codex_waits("c1");
  launch(0);
  for (int n = 0; n < 2; ++n) {
    std::string tag = grant_sets[n].dump();
    // Gemini: its login error, code 41, quoted from standard error.
    std::string chat = "g" + std::to_string(n);
    auto answer = gemini[n].get();
    ASSERT_TRUE(host.wait_events([&](const Event& e) { return is_exit_of(e, chat); }))
        << answer.status << " " << answer.body << "\n" << outcome_of(host, chat).stderr_text;
    auto g = outcome_of(host, chat);
    EXPECT_EQ(g.exit["code"], 41) << tag << g.stderr_text;
    std::string gerror = g.exit["error"].is_string() ? g.exit["error"].get<std::string>() : "";
    EXPECT_TRUE(gerror.starts_with("Gemini CLI exited with code 41: ")) << gerror;
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, gerror);
    EXPECT_NE(g.stderr_text.find("Manual authorization is required"), std::string::npos) << g.stderr_text;
    for (auto refusal : {"Unknown argument", "Invalid configuration", "Invalid settings"})
      EXPECT_EQ(g.stderr_text.find(refusal), std::string::npos) << tag << g.stderr_text;

    chat = "c" + std::to_string(n);
    EXPECT_TRUE(codex_waits(chat));
    host.post("cli_cancel", {{"chatId", chat}});
    auto codex_answer = codex[n].get();
    ASSERT_TRUE(host.wait_events([&](const Event& e) { return is_exit_of(e, chat); }));
    auto c = outcome_of(host, chat);
    EXPECT_EQ(codex_answer.status, 200) << codex_answer.body << c.stderr_text;
    EXPECT_EQ(c.exit.dump(), json({{"chatId", chat}, {"code", nullptr}, {"error", nullptr}}).dump()) << c.stderr_text;
    for (auto refusal : {"unexpected argument", "Unknown feature flag", "required MCP servers failed to initialize",
                         "invalid value", "Error loading config"})
      EXPECT_EQ(c.stderr_text.find(refusal), std::string::npos) << tag << c.stderr_text;
  }
}
