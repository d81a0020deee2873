// The Cursor engine's checks, carried runtime files and turn request, and what Debian's own Node
// (older than the SDK needs) makes of status, install and send.
#include "agents/cursor_engine.hpp"

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/cursor_engine_install.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using V = std::vector<std::string>;

// The expected package.json and package-lock.json live here, and this folder also serves as the
// SDK root in the bridge test once its packages are installed.
const fs::path PEER = fs::path(test_paths::FAKES) / "../peers/cursor";

// Runs a coroutine on the shared task executor and blocks the test's own thread until it is done.
// Some other thread has to be running that executor, or get would never return. An exception
// thrown inside the coroutine comes out of get and fails the test.
template <class T>
T wait(asio::awaitable<T> op) {
  return asio::co_spawn(tasks::executor(), std::move(op), asio::use_future).get();
}

// A success turns into the word "resolved", so a call that should have been refused shows up as a
// plain text mismatch and error() is not asked of a successful result.
std::string error_of(const Result<json>& r) { return r ? "resolved" : r.error(); }

// Arguments for cursor_send that pass the checks made before Node is looked at. Each key in extra
// replaces the default value whole or adds a new one, so a refusal case names just the argument it
// spoils.
json turn(json extra = json::object()) {
  json args = {{"chatId", "k1"}, {"prompt", "hi"}, {"model", "composer-1"}, {"systemAppend", ""}, {"keyRef", "builtin:cursor-sdk"}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

}  // namespace

TEST(CursorChecks, SupportedNodeVersions) {
  // The lowest accepted version is 22.13. The reading is lenient: repeated v's, plus signs, outer
  // white space and a missing patch number all pass, and a major above 22 needs no minor, as
  // "vv23" shows.
  for (auto v : {"v22.13.0", "v24.1.0", "vv23", "v22.13", "v23.0.0", " v22.13.1\n", "+22.+13"})
    EXPECT_TRUE(cursor_engine::supported_node(v)) << v;
  // A bare "22" fails because no minor shows it reaches 13. 4294967296 is 2^32, one more than an
  // unsigned 32-bit number holds, and is refused although it is larger than 22.
  for (auto v : {"v22.12.9", "22", "", "x", "v22.x.1", "v4294967296.0", "-23.0"})
    EXPECT_FALSE(cursor_engine::supported_node(v)) << v;
}

// Earlier output is ignored and one line end, "\n" or "\r\n", may follow the answer. A second "\n"
// makes the last line empty, so the check says no. The flag must be the boolean true, not the
// string, and the version must be exactly 1.0.31.
TEST(CursorChecks, TheLastLineOfTheSdkCheck) {
  struct Case {
    std::string out;
    bool ready;
  } cases[] = {
      {R"({"ready":true,"version":"1.0.31"})", true},
      {"loading\nwarning: x\n{\"ready\":true,\"version\":\"1.0.31\"}\n", true},
      {"{\"ready\":true,\"version\":\"1.0.31\"}\r\n", true},
      {R"({"ready":true,"version":"1.0.30"})", false},
      {R"({"ready":"true","version":"1.0.31"})", false},
      {"{\"ready\":true,\"version\":\"1.0.31\"}\n\n", false},
      {"{\"ready\":true,\"version\":\"1.0.31\"}\nlater", false},
      {R"({"ready":false,"version":"1.0.31"})", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(cursor_engine::check_output_ready(c.out), c.ready) << c.out;
}

TEST(CursorChecks, DetailSentences) {
  EXPECT_EQ(cursor_engine::detail(true, true, true),
            "Setup ready: SDK loaded and key saved. Live model access is checked when you send.");
  EXPECT_EQ(cursor_engine::detail(true, true, false), "Add your Cursor API key below (cursor.com/dashboard \u2192 Integrations).");
  // While the SDK is missing, the sentence is the same whether or not a key is saved, because
  // installing comes first.
  EXPECT_EQ(cursor_engine::detail(true, false, true), cursor_engine::detail(true, false, false));
  EXPECT_EQ(cursor_engine::detail(true, false, false),
            "Install the optional Cursor SDK below. It uses a separate application-data directory, not the Vorne source "
            "checkout.");
  EXPECT_EQ(cursor_engine::detail(false, true, true), "API key saved. Install Node 22.13+ and npm, then use Install SDK below.");
  EXPECT_EQ(cursor_engine::detail(false, false, false),
            "Node.js or the bridge is unavailable. Install Node 22.13+ and npm, restart the app, then install the SDK and "
            "add your key.");
}

TEST(CursorRuntime, TheCarriedManifestAndLockAreTheOnesNpmMade) {
  auto manifest = cursor_engine::install::package_json();
  auto lock = cursor_engine::install::package_lock();
  // The size and line count are fixed numbers, so regenerating the peer files means updating them
  // here together with the carried copies.
  EXPECT_EQ(manifest.size(), 325u);
  EXPECT_EQ(std::count(lock.begin(), lock.end(), '\n'), 196);
  EXPECT_EQ(std::string(manifest), test_support::read_file(PEER / "package.json"));
  EXPECT_EQ(std::string(lock), test_support::read_file(PEER / "package-lock.json"));
  auto packages = json::parse(lock)["packages"];
  EXPECT_EQ(packages.size(), 15u) << "the root and fourteen pinned packages";
  for (auto& [path, entry] : packages.items()) {
    // The lock file lists the root project under an empty path. It was not downloaded, so it has
    // no address or hash to check.
    if (path.empty()) continue;
    EXPECT_TRUE(entry["resolved"].get<std::string>().starts_with("https://registry.npmjs.org/")) << path;
    EXPECT_TRUE(entry["integrity"].get<std::string>().starts_with("sha512-")) << path;
  }
  // This has to stay the version that check_output_ready accepts, or a freshly installed SDK would
  // be reported as not ready.
  EXPECT_EQ(packages["node_modules/@cursor/sdk"]["version"], "1.0.31");
  EXPECT_EQ(packages["node_modules/undici"]["version"], "6.28.1");
}

TEST(CursorRuntime, TheBridgeTypeChecksAndLoadsTheRealSdk) {
  auto tsc = PEER / "../agents/node_modules/typescript/bin/tsc";
  if (!fs::exists(tsc) || !fs::exists(PEER / "node_modules/@cursor/sdk"))
    GTEST_SKIP() << "scripts/bootstrap installs the agent and Cursor peers";
  auto typed = test_support::run({"node", tsc.string(), "-p", PEER.string()});
  EXPECT_EQ(typed.exit_code, 0) << typed.out << typed.err;
  auto script = cursor_engine::resolve_script();
  // An ASSERT, because the path is dereferenced in the lines below.
  ASSERT_TRUE(script) << "the build places the bridge beside the executable";
  EXPECT_TRUE(wait(cursor_engine::check_sdk(*script, PEER)));
  // Runs the same check by hand to pin the exact bytes the bridge prints; the environment variable
  // tells it which folder to load the SDK from.
  auto r = test_support::run({"node", script->string(), "--check-sdk"}, "", {"VORNE_CURSOR_SDK_ROOT=" + PEER.string()});
  EXPECT_EQ(r.out, "{\"ready\":true,\"version\":\"1.0.31\"}\n");
  // No SDK at all: the check answers, and says no.
  auto empty = test_support::fresh_dir("no-sdk");
  EXPECT_FALSE(wait(cursor_engine::check_sdk(*script, empty)));
  r = test_support::run({"node", script->string(), "--check-sdk"}, "", {"VORNE_CURSOR_SDK_ROOT=" + empty.string()});
  // A missing SDK still exits with 0, so the exit code cannot tell the two cases apart and the
  // last line has to be read.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.ends_with("{\"ready\":false,\"version\":null}\n")) << r.out;
}

TEST(CursorTurn, TheRequestIsCompactSortedAndUnterminated) {
  cursor_engine::TurnArgs a;
  a.prompt = "p";
  a.model = "m";
  a.systemAppend = " s ";
  a.sessionId = "";
  json server = {{"command", "/x"}, {"args", {"--mcp-serve"}}, {"env", {{"B", "2"}, {"A", "1"}}}};
  // An empty session id and an absent tool list both become null, while the spaces around
  // systemAppend are kept. B was given before A in env but comes out after it.
  EXPECT_EQ(cursor_engine::turn_request(a, std::nullopt, "k", "/c", server),
            R"({"agentId":null,"allowedTools":null,"apiKey":"k","cwd":"/c","mcpServers":{"vorne":{"args":["--mcp-serve"],"command":"/x","env":{"A":"1","B":"2"}}},"model":"m","prompt":"p","systemAppend":" s "})");
  a.sessionId = "agent-9";
  auto text = cursor_engine::turn_request(a, V{"Read"}, "k", "/c", server);
  EXPECT_NE(text.find(R"("agentId":"agent-9","allowedTools":["Read"])"), std::string::npos);
}

TEST(CursorTurn, RefusalsBeforeTheBridgeStarts) {
  std::string too_old = cursor_engine::NODE_TOO_OLD;
  // The key reference must match exactly, so one trailing space is enough to refuse it. An empty
  // tool list still counts as a restriction, which is why it cannot be combined with resuming a
  // session.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {turn({{"keyRef", "builtin:cursor-sdk "}}), cursor_engine::BAD_KEY_REF},
      {turn({{"uiRunId", std::string(129, 'a')}}), "Invalid UI run identity"},
      {turn({{"uiRunId", "a_b"}}), "Invalid UI run identity"},
      {turn({{"allowedTools", V{}}, {"sessionId", "agent-1"}}), cursor_engine::NO_RESTRICTED_RESUME},
      {turn({{"allowedTools", V{"Nope"}}}), "Unsupported tool grant"},
      {turn({{"allowedTools", V{"mcp__github__x"}}}), "This connector supports Vorne MCP only, not the selected external MCP server."},
  };
  for (auto& c : cases) {
    EXPECT_EQ(error_of(test_support::call("cursor_send", c.args)), c.error) << c.args.dump().substr(0, 100);
    // "k1" is the chat id that turn() fills in; a refused turn must not leave a child registered
    // under it.
    EXPECT_FALSE(cursor_engine::CURSOR_CHILDREN.contains("k1"));
  }
  // Cancelling a chat that has no turn is not an error. The "x" makes a failed call differ from
  // the expected null.
  EXPECT_EQ(test_support::call("cursor_cancel", {{"chatId", "nobody"}}).value_or("x"), json(nullptr));
}

TEST(CursorTurn, DebiansNodeIsTooOldForTheSdk) {
  auto version = wait(cursor_engine::probe_node_version());
  if (!version) GTEST_SKIP() << "no node on the search path";
  if (cursor_engine::supported_node(*version)) GTEST_SKIP() << "this machine's node is new enough";
  auto status = test_support::call_text("cursor_status");
  ASSERT_TRUE(status) << status.error();
  auto s = json::parse(*status);
  EXPECT_EQ(s["version"], *version);
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["detail"], cursor_engine::NODE_TOO_OLD);
  // Looked for in the raw text, since parsing into json sorts the keys and would put "detail"
  // first.
  EXPECT_TRUE(status->starts_with(R"({"installed":)")) << "fields in their declared order";
  EXPECT_EQ(error_of(test_support::call("cursor_send", turn())), cursor_engine::NODE_TOO_OLD);
  EXPECT_EQ(error_of(test_support::call("cursor_install_sdk")), cursor_engine::install::NEED_NODE);
  // Checked after the refused install, so this also shows that the install stopped before creating
  // its folder.
  EXPECT_FALSE(fs::exists(*cursor_engine::runtime_root())) << "nothing is written before Node passes";
}
