// The CLI accounts as the interface drives them: the version probe, the login check and the
// login script, the login terminal (xterm under Xvfb), sign-out and the Codex/Gemini status.
#include "agents/cli_engine_auth.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/cli_auth.hpp"
#include "accounts/codex_subscription.hpp"
#include "host_process.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/tasks.hpp"
#include "xvfb_child.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;

template <class T>
T block_on(asio::awaitable<T> op) {
  return asio::co_spawn(tasks::executor(), std::move(op), asio::use_future).get();
}

// Fake agent CLIs in a folder of their own at the front of PATH, logging to one file.
struct Tools {
  fs::path bin = test_support::fresh_dir("bin");
  fs::path log = bin.parent_path() / (bin.filename().string() + ".log");
  EnvVar path{"PATH", bin.string() + ":" + std::getenv("PATH")};
  EnvVar log_var{"FAKE_CLI_LOG", log.string()};
  EnvVar mode{"FAKE_CLI_MODE", std::nullopt};

  Tools& add(const std::string& name) {
    fs::create_symlink(std::string(test_paths::FAKES) + "/cli_auth/agent_cli", bin / name);
    return *this;
  }
  std::string read_log() const { return fs::exists(log) ? test_support::read_file(log) : ""; }
  // The "run ..." lines: who was started with what.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_log());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("run ")) out.push_back(line.substr(4));
    return out;
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits for a process to be gone (reaped), with a generous bound so a fault cannot hang the suite.
bool gone_within(pid_t pid, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string error_of(const Result<json>& r) { return r ? "answered " + r->dump() : r.error(); }

}  // namespace

TEST(ProbeVersion, TrimmedOutputOnlyOnExitZero) {
  Tools tools;
  tools.add("codex");
  EXPECT_EQ(block_on(cli_engine::probe_version("codex")), "codex 1.2.3");
  {
    EnvVar failing("FAKE_CLI_VERSION_EXIT", "1");
    EXPECT_EQ(block_on(cli_engine::probe_version("codex")), std::nullopt);
  }
  EXPECT_EQ(block_on(cli_engine::probe_version("vorne-no-such-tool")), std::nullopt);
  // Output that is not UTF-8 is decoded lossily.
  test_support::write_file(tools.bin / "odd", "#!/bin/sh\nprintf 'v\\377 '\n");
  ::chmod((tools.bin / "odd").c_str(), 0755);
  EXPECT_EQ(block_on(cli_engine::probe_version("odd")), "v\xEF\xBF\xBD");
}

TEST(LoginScript, ExactTextAndQuoting) {
  const cli_auth::Environment env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "a'b"}};
  const std::string_view removed[] = {"NODE_OPTIONS", "OPENAI_API_KEY"};
  EXPECT_EQ(cli_auth::posix_invocation(removed, env, "codex login"),
            "/usr/bin/env -u NODE_OPTIONS -u OPENAI_API_KEY PATH='/usr/bin:/bin' HOME='a'\\''b' codex login");

  EnvVar home("HOME", "/h");
  EnvVar codex("CODEX_HOME", std::nullopt), claude("CLAUDE_CONFIG_DIR", std::nullopt), gemini("GEMINI_CLI_HOME", "/g");
  EnvVar path("PATH", "/p");
  auto script = cli_auth::davaduru_script("gemini_cli");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "/usr/bin/env -u NODE_OPTIONS -u NODE_PATH -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN "
            "-u CLAUDE_CODE_OAUTH_TOKEN -u ANTHROPIC_BASE_URL -u CLAUDE_CODE_USE_BEDROCK -u CLAUDE_CODE_USE_VERTEX "
            "-u CLAUDE_CODE_USE_FOUNDRY -u OPENAI_API_KEY -u CODEX_API_KEY -u OPENAI_BASE_URL -u GEMINI_API_KEY "
            "-u GOOGLE_API_KEY -u GOOGLE_GENAI_USE_VERTEXAI "
            "PATH='/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/h/.local/bin:/h/.cargo/bin:/h/.claude/local:/p' "
            "HOME='/h' GEMINI_CLI_HOME='/g' gemini"
            "; VORNE_LOGIN_STATUS=$?"
            "; if [ \"$VORNE_LOGIN_STATUS\" -eq 0 ]; then printf '\\nLogin command completed. Return to Vorne and "
            "Re-check.'; else printf '\\nLogin failed (exit %s). See the error above; return to Vorne to retry.' "
            "\"$VORNE_LOGIN_STATUS\"; fi; printf '\\nPress Return to close...'; read -r VORNE_LOGIN_DONE");
  EXPECT_EQ(cli_auth::davaduru_script("Claude").error(), "Unknown subscription connector");
}

TEST(LoginScript, RunByTheShell) {
  Tools tools;
  tools.add("claude");
  EnvVar home("HOME", "/h/it's");
  EnvVar key("ANTHROPIC_API_KEY", "sk-secret"), oauth("CLAUDE_CODE_OAUTH_TOKEN", "tok");
  struct Case {
    const char* mode;
    std::string ending;
  };
  for (const Case& c : {Case{"ok", "\nLogin command completed. Return to Vorne and Re-check."},
                        Case{"exit:3", "\nLogin failed (exit 3). See the error above; return to Vorne to retry."}}) {
    EnvVar mode("FAKE_CLI_MODE", c.mode);
    auto script = cli_auth::davaduru_script("claude");
    ASSERT_TRUE(script);
    auto r = test_support::run({"/bin/sh", "-c", *script});
    EXPECT_EQ(r.out, "args: auth login\nHOME=/h/it's\n" + c.ending + "\nPress Return to close...") << c.mode;
  }
}

TEST(CliLogin, RefusedWhileARunHoldsTheAccountAndNothingStarts) {
  Tools tools;
  tools.add("claude");
  auto run = cli_auth::use_account("claude");
  ASSERT_TRUE(run);
  EXPECT_EQ(error_of(test_support::call("cli_login", {{"engine", "claude"}})),
            "Stop active requests for this subscription before changing its account.");
  EXPECT_TRUE(tools.runs().empty());
  EXPECT_EQ(error_of(test_support::call("cli_login", {{"engine", "gemini"}})), "Unknown subscription connector");
}

TEST(CliLogin, FailuresLeaveTheAccountFree) {
  Tools tools;
  tools.add("claude").add("gemini");
  struct Case {
    std::string engine;
    std::optional<std::string> mode;
    std::string error;
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"codex_cli", std::nullopt, "codex CLI not found. Install it before connecting.", {}},
      {"claude", "exit:2", "The installed provider CLI rejected the login command. No login terminal was opened.",
       {"claude [--version]", "claude [auth] [login] [--help]"}},
      // Checked and accepted, but no terminal program on the application's PATH.
      {"gemini_cli", std::nullopt, "Could not open the login terminal.", {"gemini [--version]", "gemini [--help]"}},
  };
  // The tools stay reachable on the augmented search path; the terminal program is looked up on
  // the application's own PATH only.
  EnvVar only_fakes("PATH", tools.bin.string());
  for (auto& c : cases) {
    fs::remove(tools.log);
    EnvVar mode("FAKE_CLI_MODE", c.mode);
    auto r = test_support::call("cli_login", {{"engine", c.engine}});
    EXPECT_EQ(error_of(r), c.error) << c.engine;
    EXPECT_EQ(tools.runs(), c.runs) << c.engine;
    EXPECT_TRUE(cli_auth::change_account(c.engine)) << c.engine;
  }
  // The login check runs with the augmented path and without the removed variables.
  EnvVar key("OPENAI_API_KEY", "sk"), node("NODE_OPTIONS", "--inspect"), kept("VORNE_KEPT", "1");
  fs::remove(tools.log);
  (void)test_support::call("cli_login", {{"engine", "claude"}});
  auto log = tools.read_log();
  auto check = log.substr(log.find("run claude [auth]"));
  EXPECT_EQ(check.find("env OPENAI_API_KEY="), std::string::npos);
  EXPECT_EQ(check.find("env NODE_OPTIONS="), std::string::npos);
  EXPECT_NE(check.find("env VORNE_KEPT=1"), std::string::npos);
  EXPECT_NE(check.find("env PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"), std::string::npos);
}

// xterm as the login terminal: the login runs in it, the command answers at once with the
// account free again, and the window stays until Return is pressed.
TEST(CliLogin, OpensTheLoginInATerminalWindow) {
  if (!xvfb_child::on_path("xterm") || !xvfb_child::on_path("Xvfb")) GTEST_SKIP() << "xterm and Xvfb are needed";
  xvfb_child::Xvfb x;
  ASSERT_FALSE(x.display.empty());
  Tools tools;
  tools.add("claude");
  auto xterm = test_support::run({"sh", "-c", "command -v xterm"}).out;
  fs::create_symlink(xterm.substr(0, xterm.find('\n')), tools.bin / "x-terminal-emulator");
  EnvVar display("DISPLAY", x.display);
  EnvVar key("ANTHROPIC_API_KEY", "sk-secret");

  auto r = test_support::call("cli_login", {{"engine", "claude"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_TRUE(cli_auth::use_account("claude"));

  // The login command runs inside the window, under the script's shell, which the window started.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The fake writes its lines one after another: the block is whole once its closing line is there.
  auto logged = [&] {
    auto log = tools.read_log();
    auto at = log.find("run claude [auth] [login]\n");
    return at != std::string::npos && log.find("\nlogged\n", at) != std::string::npos;
  };
  while (std::chrono::steady_clock::now() < until && !logged()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto log = tools.read_log();
  auto at = log.find("run claude [auth] [login]\n");
  ASSERT_NE(at, std::string::npos) << log;
  auto login = log.substr(at);
  EXPECT_EQ(login.find("env ANTHROPIC_API_KEY="), std::string::npos);
  EXPECT_NE(login.find(std::string("env HOME=") + std::getenv("HOME") + "\n"), std::string::npos) << login;
  pid_t shell = std::stoi(login.substr(login.find("parent ") + 7));
  // /proc/PID/stat: pid (comm) state ppid pgrp session ...
  auto stat_fields = [](pid_t pid) {
    std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(text.substr(text.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    in >> state >> ppid >> pgrp >> session;
    return std::array<long, 2>{ppid, session};
  };
  pid_t terminal = pid_t(stat_fields(shell)[0]);
  EXPECT_EQ(stat_fields(terminal)[0], ::getpid());
  EXPECT_EQ(stat_fields(terminal)[1], terminal) << "the terminal leads a session of its own";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(terminal) + "/exe").filename(), "xterm");

  // Return closes the window; nobody waited for it, yet it is reaped.
  ASSERT_TRUE(xvfb_child::press_until(x.display, {"Return"}, [&] {
    (void)x11_shortcuts::focus_for_test(x.display, "sh");
    return !alive(shell) || gone_within(shell, std::chrono::seconds(1));
  }));
  EXPECT_TRUE(gone_within(terminal, std::chrono::seconds(30)));
}

TEST(CliLogout, RunsTheToolsSignOut) {
  Tools tools;
  tools.add("claude").add("gemini");
  const std::string gemini_text =
      "Use /auth signout inside Gemini CLI to clear its Google session. Disconnect from Vorne does not remove shared "
      "credentials.";
  {
    // Refused before any permit: even a held account answers with the Gemini text.
    auto held = cli_auth::use_account("gemini_cli");
    for (auto engine : {"gemini_cli", "gemini", "Claude"})
      EXPECT_EQ(error_of(test_support::call("cli_logout", {{"engine", engine}})), gemini_text) << engine;
  }
  EXPECT_TRUE(tools.runs().empty());

  struct Case {
    std::string engine;
    std::optional<std::string> mode;
    std::string answer;
  };
  const Case cases[] = {
      {"claude", std::nullopt, "answered null"},
      {"claude", "exit:1", "The provider CLI could not complete sign-out. Re-check its account status."},
      {"codex_cli", std::nullopt, "Could not launch the provider's sign-out command."},
  };
  for (auto& c : cases) {
    EnvVar mode("FAKE_CLI_MODE", c.mode);
    EXPECT_EQ(error_of(test_support::call("cli_logout", {{"engine", c.engine}})), c.answer) << c.engine;
    EXPECT_TRUE(cli_auth::use_account(c.engine)) << c.engine;
  }
  EXPECT_EQ(tools.runs(), (std::vector<std::string>{"claude [auth] [logout]", "claude [auth] [logout]"}));
  auto held = cli_auth::use_account("codex_cli");
  EXPECT_EQ(error_of(test_support::call("cli_logout", {{"engine", "codex_cli"}})),
            "Stop active requests for this subscription before changing its account.");
}

// A sign-out and a login check that never end: each is stopped at its limit with everything it
// started, and the account is usable again at once. Both run at the same time (15 s in all).
TEST(CliLogout, HangingToolsAreStoppedWithTheirChildren) {
  Tools tools;
  tools.add("codex").add("claude");
  EnvVar mode("FAKE_CLI_MODE", "hang");
  auto logout = std::async(std::launch::async, [] { return test_support::call("cli_logout", {{"engine", "codex_cli"}}); });
  auto login = std::async(std::launch::async, [] { return test_support::call("cli_login", {{"engine", "claude"}}); });
  EXPECT_EQ(error_of(logout.get()), "Sign-out timed out. Re-check the account before retrying.");
  EXPECT_TRUE(cli_auth::use_account("codex_cli"));
  EXPECT_EQ(error_of(login.get()), "Login command compatibility check timed out.");
  EXPECT_TRUE(cli_auth::use_account("claude"));
  std::istringstream in(tools.read_log());
  int hung = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("hang ")) continue;
    ++hung;
    pid_t tool = 0, child = 0;
    std::sscanf(line.c_str(), "hang %d %d", &tool, &child);
    EXPECT_TRUE(gone_within(tool, std::chrono::seconds(10))) << line;
    EXPECT_TRUE(gone_within(child, std::chrono::seconds(10))) << line;
  }
  EXPECT_EQ(hung, 2) << tools.read_log();
}

// A caller that stops waiting (an outer limit, a cancelled task) takes the login check down
// with everything it started, and the account is free again.
TEST(CliLogin, AnAbandonedCheckStopsItsTool) {
  Tools tools;
  tools.add("claude");
  EnvVar mode("FAKE_CLI_MODE", "hang");
  auto abandon = []() -> asio::awaitable<bool> {
    auto permit = cli_auth::change_account("claude");
    auto checked = co_await tasks::with_timeout(cli_auth::validate_login("claude"), std::chrono::milliseconds(500));
    co_return permit.has_value() && !checked.has_value();
  };
  // Until the fake has logged its ids, the wait may have ended before the tool even started.
  for (int tries = 0; tries < 20 && tools.read_log().find("hang ") == std::string::npos; ++tries)
    EXPECT_TRUE(block_on(abandon()));
  pid_t tool = 0, child = 0;
  auto log = tools.read_log();
  ASSERT_EQ(std::sscanf(log.c_str() + log.find("hang "), "hang %d %d", &tool, &child), 2) << log;
  EXPECT_TRUE(gone_within(tool, std::chrono::seconds(10)));
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(10)));
  EXPECT_TRUE(cli_auth::use_account("claude"));
}

TEST(CliStatus, RecordsInFieldOrder) {
  Tools tools;
  auto scope = test_support::fresh_dir("gemini-scope");
  EnvVar gemini_home("GEMINI_CLI_HOME", scope.string());
  fs::create_directories(scope / ".gemini");
  auto status = [](const std::string& engine) {
    auto r = test_support::call_text("cli_status", {{"engine", engine}});
    return r ? *r : "error " + r.error();
  };
  const std::string unknown =
      R"({"installed":false,"loggedIn":false,"version":null,"detail":"unknown engine","authMode":null,"subscriptionReady":false,"imageReady":false})";
  EXPECT_EQ(status("claude"), unknown);
  EXPECT_EQ(status("Gemini_cli"), unknown);

  // Gemini's login file without the tool, then with the tool but no file, then a link to one.
  test_support::write_file(scope / "creds.json", "{}");
  fs::create_symlink(scope / "creds.json", scope / ".gemini/oauth_creds.json");
  EXPECT_EQ(status("gemini_cli"),
            R"({"installed":false,"loggedIn":false,"version":null,"detail":"Gemini CLI not found. Install: npm i -g @google/gemini-cli","authMode":null,"subscriptionReady":false,"imageReady":false})");
  tools.add("gemini");
  EXPECT_EQ(status("gemini_cli"),
            R"({"installed":true,"loggedIn":true,"version":"gemini 1.2.3","detail":"Ready.","authMode":null,"subscriptionReady":false,"imageReady":false})");
  fs::remove(scope / "creds.json");  // a dangling link is no login
  EXPECT_EQ(status("gemini_cli"),
            R"({"installed":true,"loggedIn":false,"version":"gemini 1.2.3","detail":"Installed. Run `gemini` once and choose Login with Google.","authMode":null,"subscriptionReady":false,"imageReady":false})");
  fs::remove(scope / ".gemini/oauth_creds.json");
  fs::create_directory(scope / ".gemini/oauth_creds.json");  // nor is a directory
  EXPECT_NE(status("gemini_cli").find(R"("loggedIn":false)"), std::string::npos);

  EXPECT_EQ(status("codex_cli"),
            R"({"installed":false,"loggedIn":false,"version":null,"detail":"Codex CLI not found. Install: npm i -g @openai/codex","authMode":null,"subscriptionReady":false,"imageReady":false})");
  tools.add("codex");
  EnvVar failing("FAKE_CLI_MODE", "exit:1");
  EXPECT_EQ(status("codex_cli"),
            R"({"installed":true,"loggedIn":false,"version":"codex 1.2.3","detail":"Installed. Run `codex login` to sign in to ChatGPT.","authMode":null,"subscriptionReady":false,"imageReady":false})");
}

namespace {

std::string jwt_expiring(std::uint64_t exp) {
  json claims = {{codex_subscription::AUTH_CLAIM, {{"chatgpt_account_id", "acct-1"}}}, {"exp", exp}};
  return base64::encode_url(std::string(R"({"alg":"none"})")) + "." + base64::encode_url(claims.dump()) + ".sig";
}

}  // namespace

// The real Codex tool answers "codex --version" and "codex login status"; the ChatGPT login
// file supplies the rest.
TEST(CliStatus, TheCodexToolLoggedOutAndIn) {
  const fs::path codex = fs::path(test_paths::FAKES) / "../peers/codex/node_modules/.bin/codex";
  if (!fs::exists(codex)) GTEST_SKIP() << "the Codex peer is not installed (scripts/bootstrap)";
  Tools tools;
  fs::create_symlink(fs::canonical(codex), tools.bin / "codex");
  auto home = test_support::fresh_dir("codex-home");
  EnvVar codex_home("CODEX_HOME", home.string());
  auto status = [] {
    auto r = test_support::call("cli_status", {{"engine", "codex_cli"}});
    return r ? *r : json{{"error", r.error()}};
  };

  auto out = status();
  EXPECT_EQ(out["installed"], true) << out;
  EXPECT_TRUE(out["version"].is_string() && out["version"].get<std::string>().find("0.154.0") != std::string::npos)
      << out;
  EXPECT_EQ(out["loggedIn"], false) << out;
  EXPECT_EQ(out["detail"], "Installed. Run `codex login` to sign in to ChatGPT.");

  // Logged in, but the session expired and there is no refresh token to renew it (the tool
  // itself insists on the member, so it is blank).
  json login = {{"auth_mode", "chatgpt"},
                {"OPENAI_API_KEY", nullptr},
                {"last_refresh", "2026-01-01T00:00:00Z"},
                {"tokens",
                 {{"access_token", jwt_expiring(codex_subscription::now_secs() - 10)},
                  {"id_token", jwt_expiring(codex_subscription::now_secs() + 3600)},
                  {"refresh_token", ""},
                  {"account_id", "acct-1"}}}};
  test_support::write_file(home / "auth.json", login.dump());
  out = status();
  EXPECT_EQ(out["loggedIn"], true) << out;
  EXPECT_EQ(out["detail"], "ChatGPT session expired and cannot be refreshed. Reconnect with ChatGPT.");
  EXPECT_EQ(out["authMode"], "chatgpt");
  EXPECT_EQ(out["subscriptionReady"], false);
  EXPECT_EQ(out["imageReady"], false);

  login["tokens"]["access_token"] = jwt_expiring(codex_subscription::now_secs() + 3600);
  login["tokens"]["refresh_token"] = "rt-1";
  test_support::write_file(home / "auth.json", login.dump());
  out = status();
  EXPECT_EQ(out["detail"], codex_subscription::READY) << out;
  EXPECT_EQ(out["subscriptionReady"], true);
  EXPECT_EQ(out["imageReady"], true);
}

// The commands as the page reaches them through the test host, with fake tools on its PATH.
TEST(CliAccountsHost, CommandsAnswerThroughTheTestHost) {
  Tools tools;
  tools.add("gemini").add("claude");
  auto home = test_support::fresh_dir("host-home");
  fs::create_directories(home / ".gemini");
  test_support::write_file(home / ".gemini/oauth_creds.json", "{}");
  host_process::HostProcess host(home, {"PATH=" + tools.bin.string() + ":" + std::getenv("PATH"),
                                        "FAKE_CLI_LOG=" + tools.log.string()});
  ASSERT_GT(host.port(), 0);
  auto status = host.post("cli_status", {{"engine", "gemini_cli"}});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"installed":true,"loggedIn":true,"version":"gemini 1.2.3","detail":"Ready.","authMode":null,"subscriptionReady":false,"imageReady":false})");
  auto logout = host.post("cli_logout", {{"engine", "claude"}});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "null");
  auto login = host.post("cli_login", {{"engine", "codex_cli"}});
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.body, "codex CLI not found. Install it before connecting.");
  auto usage = host.post("claude_usage", json::object());
  EXPECT_EQ(usage.status, 200);
  EXPECT_EQ(json::parse(usage.body)["last_24h"]["messages"], 0);
}
