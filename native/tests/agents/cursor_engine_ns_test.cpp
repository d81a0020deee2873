// Cursor status, install and turns with Node 22.13: a `node` wrapper and a fake `npm` bound over
// /usr/local/bin (ahead of Debian's /usr/bin on the children's search path) in a mount namespace
// of their own, the stand-in SDK in the managed runtime folder.
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/api_key.hpp"
#include "agents/cursor_engine.hpp"
#include "agents/cursor_engine_install.hpp"
#include "core/events.hpp"
#include "fake_claude.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;
using V = std::vector<std::string>;

const fs::path FAKES = fs::path(test_paths::FAKES);
const std::string KEY = "crsr-key-0123456789";

// CursorNode22 sets this variable when it starts the test binary again, so the same program can
// tell its outer run from the one that has the fake node and npm in place.
bool inside_namespace() {
  const char* v = std::getenv("VORNE_CURSOR_NS");
  return v && std::string(v) == "1";
}

// Turns success and failure into one string, so a single EXPECT_EQ covers both and prints the
// error text when a call fails unexpectedly.
std::string error_of(const Result<json>& r) { return r ? "resolved" : r.error(); }

// A complete set of arguments for cursor_send. Members of extra replace those of the same name as
// a whole, so a test names just what differs.
json turn(json extra = json::object()) {
  json args = {{"chatId", "k1"}, {"prompt", "hi"}, {"model", "composer-1"}, {"systemAppend", ""}, {"keyRef", "builtin:cursor-sdk"}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

struct Event {
  std::string name;
  json payload;
};

// Collects what the engine emits: the sink appends to events_ from whichever thread raises an
// event, and the helpers read copies or wait on cv_. The tests share the home and runtime folders,
// so SetUp clears what an earlier one left there.
class CursorNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip has to come before anything else, because the lines below delete the runtime
    // folder. GoogleTest still calls TearDown after a skip, so that must work without the rest of
    // SetUp.
    if (!inside_namespace()) GTEST_SKIP() << "started by CursorNode22 inside its mount namespace";
    record_ = test_support::fresh_dir("cursor-record");
    env_.push_back(std::make_unique<EnvVar>("FAKE_CURSOR_RECORD", record_.string()));
    root_ = *cursor_engine::runtime_root();
    fs::remove_all(root_);
    fs::remove_all(test_support::home() / ".fake-npm-record");
    fs::remove(test_support::home() / ".fake-npm");
    set_key(std::nullopt);
    // The lambda holds this, so the sink must be taken away before the fixture is destroyed.
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  // The sink goes first, so events raised by the killing no longer reach the fixture.
  void TearDown() override {
    events::set_sink(nullptr);
    cursor_engine::kill_all();
  }

  // Writes the key cache directly, under the lock that belongs to it; nullopt makes the status
  // report no saved key.
  static void set_key(std::optional<std::string> key) {
    std::lock_guard lock(api_key::CURSOR_KEY_CACHE().lock);
    api_key::CURSOR_KEY_CACHE().key = std::move(key);
  }
  // Links the fake SDK to where npm would have put it, without npm and without the .vorne-managed
  // marker. Call it once per test: creating a link that exists throws. Clearing root_ removes the
  // link and leaves the fake itself alone.
  void install_standin() {
    fs::create_directories(root_ / "node_modules/@cursor");
    fs::create_directory_symlink(FAKES / "cursor-sdk", root_ / "node_modules/@cursor/sdk");
  }
  // The value stays set until the fixture is destroyed; tests that need a shorter span use a local
  // EnvVar.
  void set_env(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<EnvVar>(name, std::move(value)));
  }
  // The fake npm gets its orders as NAME=value lines in a file, because the install hands npm just
  // four environment variables and orders set there would not arrive.
  static void npm_orders(const std::string& text) { test_support::write_file(test_support::home() / ".fake-npm", text); }
  static fs::path npm_record() { return test_support::home() / ".fake-npm-record"; }

  // Returns a copy, so callers can go through it while the sink appends.
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Events that came before the call count too. The predicate runs with m_ held and must not call
  // events() or the helpers built on it, which take the same lock. Returns false after 60 seconds
  // without a match.
  bool wait_event(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  // Splits the claude:event stream in two: true gives the stderr events, false the others. Stderr
  // comes through a pipe of its own, so its place among the other events is not fixed.
  std::vector<std::string> of_type(bool stderr_only) {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.name == "claude:event" && (e.payload["event"]["type"] == "stderr") == stderr_only)
        out.push_back(e.payload["event"].dump());
    return out;
  }
  std::vector<json> exits() {
    std::vector<json> out;
    for (auto& e : events())
      if (e.name == "claude:exit") out.push_back(e.payload);
    return out;
  }

  // record_ is where the fake SDK side leaves its files, such as env.json, options.json and
  // grandchild; root_ is the managed runtime folder.
  fs::path record_, root_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
  // Guards events_; cv_ is signalled after each append.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace

TEST(CursorNode22, StatusInstallAndTurnsRunWithTheWrapper) {
  if (inside_namespace()) GTEST_SKIP() << "runs the namespace part only";
  // A trial run, as a system may forbid unprivileged namespaces; the test is then skipped instead
  // of failing.
  if (test_support::run({"unshare", "-rm", "true"}).exit_code != 0) GTEST_SKIP() << "no user and mount namespaces here";
  // Resolved here, because inside the shell /proc/self/exe would name the shell.
  auto self = fs::read_symlink("/proc/self/exe").string();
  // In the script $0 is this binary and $1 the folder with the fakes. After the bind mount, shift
  // drops the folder, so exec runs the binary with just the filter. The mount exists in the new
  // namespace alone and ends with it; -r maps the user to root there, which mount needs.
  auto r = test_support::run({"unshare", "-rm", "sh", "-c", "mount --bind \"$1\" /usr/local/bin && shift && exec \"$0\" \"$@\"",
                              self, (FAKES / "cursor-bin").string(), "--gtest_filter=CursorNs.*"},
                             "", {"VORNE_CURSOR_NS=1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  // GoogleTest exits with 0 when tests are skipped, so without this search a namespace run that
  // checked nothing would pass.
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

TEST_F(CursorNs, StatusWithNode22) {
  EXPECT_EQ(*test_support::call_text("cursor_status"),
            R"({"installed":true,"keySaved":false,"sdkReady":false,"ready":false,"version":"v22.13.0","detail":"Install the optional Cursor SDK below. It uses a separate application-data directory, not the Vorne source checkout."})");
  install_standin();
  set_key(KEY);
  EXPECT_EQ(*test_support::call_text("cursor_status"),
            R"({"installed":true,"keySaved":true,"sdkReady":true,"ready":true,"version":"v22.13.0","detail":"Setup ready: SDK loaded and key saved. Live model access is checked when you send."})");
  // One step below the 22.13 limit. SDK and key are still in place, so the version alone takes
  // ready away.
  EnvVar old("FAKE_NODE_VERSION", "v22.12.9");
  auto s = json::parse(*test_support::call_text("cursor_status"));
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["detail"], cursor_engine::NODE_TOO_OLD);
}

TEST_F(CursorNs, InstallIntoAnEmptyOrManagedFolderOnly) {
  // A folder with content but no marker belongs to someone else: the install refuses before it
  // writes the marker or starts npm.
  fs::create_directories(root_ / "node_modules");
  EXPECT_EQ(error_of(test_support::call("cursor_install_sdk")), cursor_engine::install::UNMANAGED);
  EXPECT_FALSE(fs::exists(root_ / ".vorne-managed"));
  EXPECT_FALSE(fs::exists(npm_record()));

  fs::remove_all(root_);
  fs::create_directories(root_);  // an empty folder is adopted
  npm_orders("FAKE_NPM_SDK=" + (FAKES / "cursor-sdk").string() + "\n");
  // Must not reach npm; the exact list of names below would show it.
  set_env("CURSOR_API_KEY", "inherited");
  ASSERT_EQ(error_of(test_support::call("cursor_install_sdk")), "resolved");
  EXPECT_EQ(test_support::read_file(root_ / ".vorne-managed"), "vorne-cursor-runtime-v1\n");
  EXPECT_EQ(test_support::read_file(root_ / "package.json"), cursor_engine::install::package_json());
  EXPECT_EQ(test_support::read_file(root_ / "package-lock.json"), cursor_engine::install::package_lock());
  EXPECT_EQ(test_support::read_file(root_ / "npmrc.empty"), "");
  fake_claude::Record npm{npm_record()};
  // npm ci installs what the lock file says and fails without one, which is why both package files
  // are written first.
  EXPECT_EQ(npm.args(), (V{"ci", "--omit=dev", "--ignore-scripts", "--no-audit", "--no-fund",
                           "--registry=https://registry.npmjs.org/"}));
  auto env = npm.env();
  env.erase("PWD");  // the fake's own shell adds it
  V names;
  for (auto& [k, v] : env) names.push_back(k);
  EXPECT_EQ(names, (V{"HOME", "PATH", "TMPDIR", "npm_config_userconfig"}));
  // Pointing npm at an empty file keeps it from reading the user's own .npmrc.
  EXPECT_EQ(env["npm_config_userconfig"], (root_ / "npmrc.empty").string());
  EXPECT_EQ(env["HOME"], test_support::home().string());
  EXPECT_EQ(npm.text("cwd"), root_.string());

  // Again over the managed folder; npm failing by code and by signal.
  npm_orders("FAKE_NPM_EXIT=1\n");
  EXPECT_EQ(error_of(test_support::call("cursor_install_sdk")),
            "Cursor SDK installation failed (exit code 1); check network access and available disk space, then retry");
  npm_orders("FAKE_NPM_SIGNAL=1\n");
  EXPECT_EQ(error_of(test_support::call("cursor_install_sdk")),
            "Cursor SDK installation failed (ended by a signal); check network access and available disk space, then retry");
  npm_orders("");
  // npm now succeeds but leaves no SDK, so the check after the install has to notice it.
  fs::remove(root_ / "node_modules/@cursor/sdk");
  EXPECT_EQ(error_of(test_support::call("cursor_install_sdk")), cursor_engine::install::CHECK_FAILED);
}

TEST_F(CursorNs, WhileNpmRunsNothingElseUsesTheSdk) {
  set_key(KEY);
  auto release = test_support::home() / "npm-release";
  // A file left by an earlier run would let the fake npm go at once.
  fs::remove(release);
  npm_orders("FAKE_NPM_HOLD=" + release.string() + "\nFAKE_NPM_SDK=" + (FAKES / "cursor-sdk").string() + "\n");
  // The call returns when npm is done, so it needs a thread of its own while this one looks at the
  // state in between.
  auto install = std::async(std::launch::async, [] { return test_support::call("cursor_install_sdk"); });
  // The pid file shows that npm is running; 6000 waits of 10 ms allow it a minute.
  for (int i = 0; i < 6000 && !fs::exists(npm_record() / "pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(npm_record() / "pid"));
  EXPECT_EQ(*test_support::call_text("cursor_status"),
            R"({"installed":false,"keySaved":true,"sdkReady":false,"ready":false,"version":null,"detail":"Cursor SDK installation is in progress."})");
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn())), cursor_engine::INSTALLING);
  EXPECT_EQ(error_of(test_support::call("cursor_install_sdk")), cursor_engine::install::BUSY);
  test_support::write_file(release, "");
  EXPECT_EQ(error_of(install.get()), "resolved");
}

TEST_F(CursorNs, ATurnThroughTheBridge) {
  install_standin();
  set_key(KEY);
  // These three must be kept from the bridge, which is checked in its recorded environment further
  // down.
  set_env("CURSOR_API_KEY", "inherited-key");
  set_env("CURSOR_AGENT_API_KEY", "inherited-key");
  set_env("NODE_OPTIONS", "--no-warnings");
  auto stdin_copy = test_support::home() / "bridge-stdin";
  set_env("FAKE_NODE_STDIN", stdin_copy.string());
  // A blank project folder falls back to the home folder, and an empty session id becomes a null
  // agentId, so the SDK creates an agent instead of resuming one.
  ASSERT_EQ(error_of(test_support::call("cursor_send", turn({{"projectRoot", "  "}, {"sessionId", ""}, {"uiRunId", "run-5"}}))),
            "resolved");

  // The request: compact, sorted, no line end, the key only here.
  auto raw = test_support::read_file(stdin_copy);
  auto request = json::parse(raw);
  // Parsing and dumping gives the same bytes only if the text was already compact, sorted and
  // without a line end.
  EXPECT_EQ(request.dump(), raw);
  EXPECT_EQ(request["apiKey"], KEY);
  EXPECT_EQ(request["cwd"], test_support::home().string());
  EXPECT_EQ(request["agentId"], nullptr);
  EXPECT_EQ(request["allowedTools"], nullptr);
  EXPECT_EQ(request["mcpServers"]["vorne"]["env"]["VORNE_UI_RUN_ID"], "run-5");
  EXPECT_EQ(request["mcpServers"]["vorne"]["args"], json({"--mcp-serve"}));

  auto said = [](const std::string& id, const std::string& text) {
    return R"({"message":{"content":[{"text":")" + text + R"(","type":"text"}],"id":")" + id + R"("},"type":"assistant"})";
  };
  const std::string tool_use =
      R"({"message":{"content":[{"id":"call-1","input":{"command":"ls"},"name":"shell","type":"tool_use"}],"id":"call-1"},"type":"assistant"})";
  const std::string success = R"({"is_error":false,"subtype":"success","type":"result"})";
  // The repeated init, tool_use and success events are part of the expectation. Each snapshot
  // carries the whole text for run-1 and not just the new piece.
  EXPECT_EQ(of_type(false),
            (V{R"({"session_id":"agent-fake-1","subtype":"init","type":"system"})",
               R"({"session_id":"agent-fake-1","subtype":"init","type":"system"})", said("run-1", "Hel"),
               said("run-1", "Hello"), said("run-1", "Hellolo"), said("run-1", "Checking the folder."), tool_use, tool_use,
               R"({"message":{"content":[{"content":"\"README.md\"","is_error":false,"tool_use_id":"call-1","type":"tool_result"}]},"type":"user"})",
               success, success}));
  auto diagnostics = of_type(true);
  // Sorted, so the order of arrival does not count. The padding in one of the texts must survive.
  std::sort(diagnostics.begin(), diagnostics.end());
  EXPECT_EQ(diagnostics, (V{R"({"text":"  padded  ","type":"stderr"})", R"({"text":"sdk diagnostic","type":"stderr"})",
                            R"({"text":"sdk warning","type":"stderr"})"}));
  EXPECT_EQ(exits(), (std::vector<json>{{{"chatId", "k1"}, {"code", 0}, {"error", nullptr}}}));

  // The bridge's process: in the runtime folder, the key in neither its arguments nor environment.
  auto env = json::parse(test_support::read_file(record_ / "env.json"));
  EXPECT_EQ(env.value("CURSOR_API_KEY", "absent"), "absent");
  EXPECT_EQ(env.value("CURSOR_AGENT_API_KEY", "absent"), "absent");
  EXPECT_EQ(env.value("NODE_OPTIONS", "absent"), "absent");
  EXPECT_EQ(env["NODE_NO_WARNINGS"], "1");
  EXPECT_EQ(env["VORNE_CURSOR_SDK_ROOT"], root_.string());
  EXPECT_EQ(env.dump().find(KEY), std::string::npos);
  EXPECT_EQ(test_support::read_file(record_ / "argv.json").find(KEY), std::string::npos);
  EXPECT_EQ(test_support::read_file(record_ / "cwd"), root_.string());
  auto options = json::parse(test_support::read_file(record_ / "options.json"));
  EXPECT_EQ(options["how"], "create");
  // The key does reach the SDK, through the request on stdin.
  EXPECT_EQ(options["apiKey"], KEY);
  EXPECT_EQ(options["local"]["cwd"], test_support::home().string());
  EXPECT_FALSE(cursor_engine::CURSOR_CHILDREN.contains("k1"));
}

// These turns follow one another under chat k1, so each also shows that the one before gave up its
// entry. exits().back() is the newest ending.
TEST_F(CursorNs, EndingsOfATurn) {
  install_standin();
  set_key(KEY);
  // A non-zero exit is no failure of the command.
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn({{"prompt", "scenario=exit3"}}))), "resolved");
  EXPECT_EQ(exits().back(), (json{{"chatId", "k1"}, {"code", 3}, {"error", nullptr}}));
  // The SDK refuses: its text under "cursor-error", an error result, and the bridge's exit 1.
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn({{"prompt", "scenario=fatal"}, {"sessionId", "agent-7"}}))), "resolved");
  auto events = of_type(false);
  EXPECT_EQ(events.back(), R"({"errors":["Invalid API key"],"is_error":true,"subtype":"error","type":"result"})");
  EXPECT_EQ(exits().back()["code"], 1);
  // A session id that is not empty makes the bridge resume that agent.
  EXPECT_EQ(json::parse(test_support::read_file(record_ / "options.json"))["how"], "resume");

  // The bridge exits while its child keeps the pipes: the turn ends all the same.
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn({{"prompt", "scenario=linger"}}))), "resolved");
  EXPECT_EQ(exits().back(), (json{{"chatId", "k1"}, {"code", 0}, {"error", nullptr}}));
  ::kill(std::stoi(test_support::read_file(record_ / "grandchild")), SIGKILL);

  // Output that is not UTF-8 ends the turn with the read error and takes the group.
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn({{"prompt", "scenario=badstdout"}}))),
            "stream did not contain valid UTF-8");
  // With no exit code to report, code is null and error holds the reason; after a cancel, further
  // down, both are null.
  EXPECT_EQ(exits().back(), (json{{"chatId", "k1"}, {"code", nullptr}, {"error", "stream did not contain valid UTF-8"}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(test_support::read_file(record_ / "grandchild"))));
  // The next turn writes the same file, and the loop below must not take the old one for it.
  fs::remove(record_ / "grandchild");

  // A cancel while the bridge runs takes its whole group, the SDK's children included.
  auto pending = std::async(std::launch::async, [] { return test_support::call("cursor_send", turn({{"prompt", "scenario=hang"}})); });
  ASSERT_TRUE(wait_event([](const Event& e) { return e.name == "claude:event" && e.payload["event"]["type"] == "system"; }));
  for (int i = 0; i < 6000 && !fs::exists(record_ / "grandchild"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn())), cursor_engine::ALREADY_RUNNING);
  test_support::call("cursor_cancel", {{"chatId", "k1"}});
  EXPECT_EQ(error_of(pending.get()), "resolved");
  EXPECT_EQ(exits().back(), (json{{"chatId", "k1"}, {"code", nullptr}, {"error", nullptr}}));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(test_support::read_file(record_ / "grandchild"))));
  EXPECT_FALSE(cursor_engine::CURSOR_CHILDREN.contains("k1"));
  EXPECT_TRUE(cursor_engine::SDK_LIFECYCLE().try_exclusive()) << "no hold outlives a turn";
}

// Each step meets one condition and runs into the next, which fixes the order: SDK first, then the
// key, then the Node version.
TEST_F(CursorNs, ChecksThatStopATurnBeforeTheBridge) {
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn())), cursor_engine::SDK_UNAVAILABLE);
  install_standin();
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn())), cursor_engine::NO_KEY);
  set_key(KEY);
  {
    EnvVar old("FAKE_NODE_VERSION", "v22.12.9");
    EXPECT_EQ(error_of(test_support::call("cursor_send", turn())), cursor_engine::NODE_TOO_OLD);
  }
  {
    // The slow version check leaves time to cancel. The chat is already listed in CURSOR_CHILDREN
    // by then, so the cancel finds it before a bridge exists.
    EnvVar slow("FAKE_NODE_VERSION_DELAY", "30");
    auto pending = std::async(std::launch::async, [] { return test_support::call("cursor_send", turn()); });
    while (!cursor_engine::CURSOR_CHILDREN.contains("k1")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test_support::call("cursor_cancel", {{"chatId", "k1"}});
    EXPECT_EQ(error_of(pending.get()), cursor_engine::CANCELLED_BEFORE_START);
  }
  EXPECT_TRUE(exits().empty()) << "no bridge was started";
  EXPECT_FALSE(fs::exists(record_ / "pid"));
}

TEST_F(CursorNs, AHangingSdkCheckIsKilledAtItsLimit) {
  install_standin();
  EnvVar hang("FAKE_CURSOR_IMPORT", "hang");
  auto script = cursor_engine::resolve_script();
  ASSERT_TRUE(script);
  // The check is a coroutine on the shared executor; get() blocks this thread until the check
  // gives up by itself.
  auto checked = asio::co_spawn(tasks::executor(), cursor_engine::check_sdk(*script, root_), asio::use_future).get();
  EXPECT_FALSE(checked);
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(test_support::read_file(record_ / "grandchild"))))
      << "the check's whole group is killed";
}
