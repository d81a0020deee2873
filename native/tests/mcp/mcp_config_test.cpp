/*
 * Checks how the MCP server entries are built and written to disk, for one run and for the shared
 * file. User servers are stored as a row in a database, read back through mcp_config, filtered by
 * the run's grants and joined with the app's own "vorne" entry. Several tests work in the one
 * config directory of the process, so the fixture removes its row afterwards, and expectations
 * allow for a bridge that another test has started. The later tests hold a file open across a
 * write to show that it is replaced and not overwritten.
 */
#include "mcp/mcp_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app_paths.hpp"
#include "mcp/ui_bridge.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::call;
using test_support::fresh_dir;
using test_support::read_file;
using test_support::write_file;

namespace {

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the result
// compares directly with 0600. When stat fails the test is marked failed and 0 is returned.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Everything in `dir` except the given names: temporaries must not be left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  // A directory is listed in no particular order, so the names are sorted before tests compare
  // them.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the mcp.servers row, creating and migrating the database first if need be. A null value
// removes the row. A failed ASSERT returns from this helper only, not from the test that called
// it.
void store_user_servers(const fs::path& db_path, const json& servers) {
  auto conn = db::open(db_path, db::OpenMode::CreateOrOpen);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(migrations::apply(*conn));
  if (servers.is_null()) {
    ASSERT_TRUE(db::execute(*conn, "DELETE FROM app_state WHERE key = 'mcp.servers'"));
    return;
  }
  // A string is stored as it stands, not as a quoted JSON string, so that tests can put unreadable
  // text in the row. Other values are serialized.
  std::string text = servers.is_string() ? servers.get<std::string>() : servers.dump();
  ASSERT_TRUE(db::execute(*conn, "INSERT OR REPLACE INTO app_state(key, value) VALUES('mcp.servers', ?1)", {text}));
}

// The user's servers of the application database for one test, removed again afterwards.
class UserServers : public ::testing::Test {
 protected:
  // The five entries each serve a rule: github is an ordinary server, "vorne" tries to take the
  // app's own name, "off" is disabled, and "notes" comes twice so that the later one must win.
  void SetUp() override {
    fs::create_directories(app_paths::config_dir());
    store_user_servers(app_paths::config_dir() / "vorne.db",
                       json::array({
                           {{"name", "github"}, {"enabled", true}, {"config", {{"command", "gh-mcp"}, {"args", {"-q"}}}}},
                           {{"name", "vorne"}, {"enabled", true}, {"config", {{"command", "impostor"}}}},
                           {{"name", "off"}, {"enabled", false}, {"config", {}}},
                           {{"name", "notes"}, {"enabled", true}, {"config", {{"url", "http://127.0.0.1:1/a"}}}},
                           {{"name", "notes"}, {"enabled", true}, {"config", {{"url", "http://127.0.0.1:1/b"}}}},
                       }));
  }
  void TearDown() override { store_user_servers(app_paths::config_dir() / "vorne.db", nullptr); }
};

// The server's command is the running program itself, which in these tests is the test binary.
std::string exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The environment is compared as a list, so order counts: database path, context path, the
// bridge's port and token when it runs, then the entries in `tail`.
std::vector<std::pair<std::string, std::string>> expected_env(std::vector<std::pair<std::string, std::string>> tail) {
  auto config = app_paths::config_dir();
  std::vector<std::pair<std::string, std::string>> env = {
      {"VORNE_DB_PATH", (config / "vorne.db").string()},
      {"VORNE_CONTEXT_PATH", (config / "vorne-context.json").string()},
  };
  // The bridge may have been started by another test of this process.
  if (auto bridge = ui_bridge::BRIDGE.get()) {
    env.emplace_back("VORNE_BRIDGE_PORT", std::to_string(bridge->port));
    env.emplace_back("VORNE_BRIDGE_TOKEN", bridge->token);
  }
  env.insert(env.end(), tail.begin(), tail.end());
  return env;
}

}  // namespace

TEST(McpConfig, ScopedServerEntry) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    mcp_grants::Grants grants;
    std::optional<std::string> run;
    Env tail;
  };
  // No grants at all is written as null, which differs from an empty list. Grants are trimmed and
  // repeats dropped, so " Read " and "Read" become one entry. The run id variable appears only
  // when a run is given.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {{"VORNE_TOOL_GRANTS", "null"}}},
      {std::vector<std::string>{}, std::nullopt, {{"VORNE_TOOL_GRANTS", "[]"}}},
      {std::vector<std::string>{" Read ", "Read", "mcp__github"}, "run-1",
       {{"VORNE_TOOL_GRANTS", R"(["Read","mcp__github"])"}, {"VORNE_UI_RUN_ID", "run-1"}}},
  };
  for (const auto& c : cases) {
    auto server = mcp_config::scoped_server(nullptr, c.grants, c.run);
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(server->command, exe());
    EXPECT_EQ(server->args, std::vector<std::string>{"--mcp-serve"});
    EXPECT_EQ(server->env, expected_env(c.tail));
  }
}

TEST(McpConfig, ScopedServerRefusals) {
  struct Case {
    mcp_grants::Grants grants;
    std::optional<std::string> run;
    std::string error;
  };
  // A run id may be neither empty nor longer than 128 characters, and an underscore is refused.
  // The 1000 grants are all the same, yet still too many, so the limit applies before repeats are
  // dropped.
  std::vector<Case> cases = {
      {std::nullopt, std::string(), "Invalid UI run identity"},
      {std::nullopt, std::string(129, 'a'), "Invalid UI run identity"},
      {std::nullopt, std::string("run_1"), "Invalid UI run identity"},
      {std::vector<std::string>{"rm -rf"}, std::nullopt, "Unsupported tool grant"},
      {std::vector<std::string>(1000, "Read"), std::nullopt, "Too many tool grants"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_config::scoped_server(nullptr, c.grants, c.run), fail(c.error));
    auto scoped = mcp_config::write_scoped(nullptr, c.grants, c.run);
    ASSERT_FALSE(scoped);
    EXPECT_EQ(scoped.error(), c.error);
  }
  // 128 characters is the longest id accepted; the case above with 129 is just past the limit.
  EXPECT_TRUE(mcp_config::scoped_server(nullptr, std::nullopt, std::string(128, 'a')));
}

TEST_F(UserServers, PerRunFileTakesTheGrantedServers) {
  struct Case {
    mcp_grants::Grants grants;
    std::vector<std::string> servers;
  };
  // Without grants every enabled server is included; with a list, only the servers it names. A
  // grant for a single tool, mcp__github__create_issue, brings in its whole server. Names must
  // match in full: neither mcp__githubx nor mcp__git reaches github. The app's own entry is there
  // in every case.
  std::vector<Case> cases = {
      {std::nullopt, {"github", "notes", "vorne"}},
      {std::vector<std::string>{}, {"vorne"}},
      {std::vector<std::string>{"mcp__github"}, {"github", "vorne"}},
      {std::vector<std::string>{"mcp__github__create_issue", "Read"}, {"github", "vorne"}},
      {std::vector<std::string>{"mcp__githubx", "mcp__git"}, {"vorne"}},
  };
  for (const auto& c : cases) {
    auto scoped = mcp_config::write_scoped(nullptr, c.grants, std::nullopt);
    ASSERT_TRUE(scoped) << scoped.error();
    // A copy of the path, since it is still needed after the handles are gone.
    fs::path path = scoped->path();
    EXPECT_EQ(path.parent_path(), app_paths::config_dir());
    std::string name = path.filename();
    // The name is the 10 characters of the prefix, a 26-character ULID and the 5 of ".json", 41 in
    // all. The size is asserted first because substr(10, 26) below depends on it.
    ASSERT_EQ(name.size(), std::string("vorne-mcp-.json").size() + 26) << name;
    EXPECT_TRUE(name.starts_with("vorne-mcp-") && name.ends_with(".json"));
    EXPECT_TRUE(ulid::is_canonical(name.substr(10, 26))) << name;
    EXPECT_EQ(mode_of(path), 0600u);

    std::string text = read_file(path);
    json doc = json::parse(text);
    EXPECT_EQ(text, doc.dump());  // compact, keys sorted
    std::vector<std::string> names;
    for (const auto& [k, v] : doc["mcpServers"].items()) names.push_back(k);
    EXPECT_EQ(names, c.servers);
    const json& vorne = doc["mcpServers"]["vorne"];
    // The user's own "vorne" entry has the command "impostor", so this also shows that it cannot
    // replace the app's.
    EXPECT_EQ(vorne["command"], exe());
    EXPECT_EQ(vorne["args"], json({"--mcp-serve"}));
    auto server = mcp_config::scoped_server(nullptr, c.grants, std::nullopt);
    EXPECT_EQ(vorne, mcp_config::to_json(*server));
    if (doc["mcpServers"].contains("github")) {
      EXPECT_EQ(doc["mcpServers"]["github"], json({{"args", {"-q"}}, {"command", "gh-mcp"}}));
    }
    if (doc["mcpServers"].contains("notes")) {
      // Of the two servers called notes, the one stored later is kept.
      EXPECT_EQ(doc["mcpServers"]["notes"]["url"], "http://127.0.0.1:1/b");
    }

    // The file lives exactly as long as its last handle.
    std::optional<mcp_config::ScopedConfig> copy = *scoped;
    // Assigning an error destroys the handle inside `scoped`, which leaves `copy` as the last one.
    scoped = fail("dropped");
    EXPECT_TRUE(fs::exists(path));
    copy.reset();
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(UserServers, SharedFileIsPrivateEvenWhenItWasNot) {
  // The file exists beforehand and is readable by others, so a write that kept the old mode would
  // leave 0644.
  fs::path shared = app_paths::config_dir() / "vorne-mcp.json";
  write_file(shared, "old");
  fs::permissions(shared, fs::perms(0644));
  auto written = mcp_config::write(nullptr);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, shared.string());
  EXPECT_EQ(mode_of(shared), 0600u);
  json doc = json::parse(read_file(shared));
  // Two paths, plus the bridge's port and token when it runs. The shared file belongs to no single
  // run and so carries no grants.
  EXPECT_EQ(doc["mcpServers"]["vorne"]["env"].size(), ui_bridge::BRIDGE.get() ? 4u : 2u);
  EXPECT_FALSE(doc["mcpServers"]["vorne"]["env"].contains("VORNE_TOOL_GRANTS"));
  EXPECT_EQ(doc["mcpServers"]["vorne"]["command"], exe());
  EXPECT_EQ(doc["mcpServers"].size(), 3u);  // vorne, github, notes
  for (const auto& n : names_in(app_paths::config_dir())) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

TEST(McpConfig, UserServerRules) {
  fs::path db_path = fresh_dir() / "vorne.db";
  struct Case {
    json stored;  // null: no row
    std::vector<std::string> names;
  };
  // One bad entry is skipped without losing the others, whereas a value that is not a list gives
  // no servers. An entry needs a name that is a non-empty string, enabled as a real true and not
  // "true", and a config member, which may be null. Unknown members such as "other" do no harm.
  // The NUL case gives its length, 2, because the literal would otherwise end at the NUL.
  std::vector<Case> cases = {
      {nullptr, {}},
      {"not json", {}},
      {json{{"name", "a"}}, {}},
      // Text after the list, a NUL as much as anything else, leaves the whole value unread.
      {R"([{"name":"a","enabled":true,"config":1}] x)", {}},
      {std::string(R"([{"name":"a","enabled":true,"config":1}])") + std::string("\0x", 2), {}},
      {json::array({{{"name", "a"}, {"enabled", "true"}, {"config", 1}},
                    {{"name", ""}, {"enabled", true}, {"config", 1}},
                    {{"name", "b"}, {"enabled", true}},
                    {{"name", 5}, {"enabled", true}, {"config", 1}},
                    7,
                    {{"name", "c"}, {"enabled", true}, {"config", nullptr}},
                    {{"name", "d"}, {"enabled", true}, {"config", {{"k", "v"}}}, {"other", 1}}}),
       {"c", "d"}},
  };
  for (const auto& c : cases) {
    store_user_servers(db_path, c.stored);
    auto servers = mcp_config::read_user_mcp_servers(db_path);
    std::vector<std::string> names;
    for (const auto& s : servers) names.push_back(s.first);
    EXPECT_EQ(names, c.names) << c.stored;
  }
  // Reads the row that the last case left behind, so that case has to stay last: c has a null
  // config and d an object.
  auto servers = mcp_config::read_user_mcp_servers(db_path);
  EXPECT_EQ(servers[0].second, nullptr);
  EXPECT_EQ(servers[1].second, json({{"k", "v"}}));
  // A missing database is simply no servers, and is not created by looking.
  fs::path missing = fresh_dir() / "vorne.db";
  EXPECT_TRUE(mcp_config::read_user_mcp_servers(missing).empty());
  // Opening with CreateOrOpen, as the helper above does, would leave a file here.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(McpConfig, PrivateWriteReplacesAtomically) {
  fs::path dir = fresh_dir();
  fs::path target = dir / "conf.json";
  write_file(target, "old contents");
  fs::permissions(target, fs::perms(0666));
  // A reader that opened the old file keeps reading the old file: nothing is written in place.
  int old_fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  // The name now leads to a new file, while old_fd still holds the earlier one.
  ASSERT_TRUE(mcp_config::write_private(target, "new"));
  char buf[32] = {};
  // "old contents" is 12 bytes long. The buffer starts zeroed, so the text read into it is
  // terminated.
  EXPECT_EQ(::read(old_fd, buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf), "old contents");
  ::close(old_fd);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"conf.json"});

  // write_private does not create missing parent directories; error 2 is ENOENT.
  auto missing = mcp_config::write_private(dir / "no" / "such.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();

  // ScopedConfig::write, in contrast, creates the directories it needs. Two files with the same
  // prefix get different paths, and both handles must live until the reads below, since the files
  // go with them.
  auto a = mcp_config::ScopedConfig::write(dir / "made" / "here", "p", "1");
  auto b = mcp_config::ScopedConfig::write(dir / "made" / "here", "p", "2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(read_file(a->path()), "1");
  EXPECT_EQ(read_file(b->path()), "2");
  // `target` is a regular file, so no directory can be made beneath it.
  auto blocked = mcp_config::ScopedConfig::write(target / "sub", "p", "1");
  EXPECT_FALSE(blocked);
}

TEST(McpConfig, ContextSnapshotStoredByteForByteThroughARename) {
  fs::path snapshot = app_paths::config_dir() / "vorne-context.json";
  ASSERT_TRUE(call("context_snapshot_write", {{"json", R"({"openFile":"a.ts"})"}}));
  EXPECT_EQ(read_file(snapshot), R"({"openFile":"a.ts"})");

  int old_fd = ::open(snapshot.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  // The text is neither JSON nor plain ASCII (the three bytes are a euro sign) and ends in a
  // newline: it must be stored without being parsed, trimmed or re-encoded.
  std::string text = "not json at all \xe2\x82\xac\n";
  ASSERT_TRUE(call("context_snapshot_write", {{"json", text}}));
  EXPECT_EQ(read_file(snapshot), text);
  char buf[64] = {};
  // The descriptor opened before the second write still gives the first snapshot in full, so a
  // reader never meets a half-written one.
  ASSERT_GT(::read(old_fd, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), R"({"openFile":"a.ts"})");
  ::close(old_fd);
  for (const auto& n : names_in(app_paths::config_dir())) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}
