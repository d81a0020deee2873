// Starting and continuing website rips. The pieces are checked directly; whole rips run with
// `node`, `npm` and `npx` stand-ins and the fake `claude` and `codex` bound over /usr/local/bin
// (ahead of the system's tools on the children's search path) in a user and mount namespace of
// their own, while git and sqlite3 stay the real ones.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/fake_claude.hpp"
#include "core/app_paths.hpp"
#include "host_process.hpp"
#include "store/migrations.hpp"
#include "rip_support.hpp"
#include "scanlark/scanlark_website.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace sw = scanlark_website;
using nlohmann::json;
using rip_support::Event;
using rip_support::RipDb;
using test_support::EnvVar;
using V = std::vector<std::string>;

const fs::path FAKES = fs::path(test_paths::FAKES);
// The claude tests compare this id with the events' sessionId, the stored session_id and the
// argument after --resume, so it must equal the id the replayed agent lines carry.
const std::string SESSION = "7a1d3c2e-5b4f-4e6a-9c8d-1f2e3d4c5b6a";  // the rip lines' session

// One test binary plays two roles. RipNamespace starts it again with this variable set to 1, and
// there the RipNs tests run; in an ordinary run they skip themselves. A value other than "1"
// counts as outside.
bool inside_namespace() {
  const char* v = std::getenv("VORNE_RIP_NS");
  return v && std::string(v) == "1";
}

// A call that unexpectedly succeeds becomes "resolved: ..." with its value, so the comparison with
// an expected error text fails and prints what came back, and error() is not read from a success.
std::string error_of(const Result<json>& r) { return r ? "resolved: " + r->dump() : r.error(); }

// ---------------------------------------------------------------------------------------------
// The pieces

TEST(RipPieces, HostNamesAndNodeVersions) {
  std::pair<const char*, const char*> hosts[] = {
      {"https://www.example.com/a/b", "example.com"},
      {"example.com/path", "example.com"},
      {"HTTPS://Example.com/x", "HTTPS:"},
      {"http://www.www.shop.test", "shop.test"},
      {"", ""},
      {"https://user.www.test/", "user.www.test"},
  };
  for (auto& [url, host] : hosts) EXPECT_EQ(sw::host_name(url), host) << url;

  // Outer whitespace, leading v's and one plus sign are accepted before the digits, and the number
  // ends at the dot: "vv+25.0" gives 25. 4294967296 is one more than a uint32_t holds, so it
  // yields no version instead of wrapping to 0. A minus sign or a space within the number is
  // refused too.
  std::pair<const char*, std::optional<uint32_t>> versions[] = {
      {"v24.1.0\n", 24}, {"24", 24},      {"vv+25.0", 25},          {" v22.11.0 ", 22},
      {"node", std::nullopt}, {"", std::nullopt}, {"v+", std::nullopt}, {"v4294967296.0", std::nullopt},
      {"v-1.0", std::nullopt}, {"v2 4.0", std::nullopt},
  };
  for (auto& [text, major] : versions) EXPECT_EQ(sw::parse_node_major(text), major) << text;
}

TEST(RipPieces, ClonePromptAndCodexArguments) {
  // The Claude prompt is compared whole, so a change of wording, spacing or line breaks in
  // clone_prompt has to be repeated here.
  EXPECT_EQ(sw::clone_prompt("https://a.test", sw::RipEngine::Claude),
            "You are cloning a website into THIS Next.js project (your current working directory).\n"
            "\n"
            "Target URL: https://a.test\n"
            "\n"
            "Follow the clone-website skill verbatim. Read the full instructions at "
            "`.claude/skills/clone-website/SKILL.md` in this project and execute every phase (recon, foundation, "
            "component specs, construction, assembly, visual QA).\n"
            "\n"
            "Browser automation: a headless Playwright MCP server named `playwright` is attached. Use its browser "
            "tools for all navigation, screenshots, and DOM/CSS extraction.\n"
            "\n"
            "IMPORTANT for progress reporting:\n"
            "- Very early in recon, save a full-page desktop screenshot (1440px) into `docs/design-references/` "
            "(e.g. `home-desktop.png`). This is used as the rip's preview thumbnail, so do it before deep "
            "extraction.\n"
            "- This project is already a git repository with an initial commit. Create worktrees for parallel "
            "builders and merge them back as instructed.\n"
            "- Verify `npm run build` passes before you finish.\n");
  // An empty URL still leaves its "Target URL: " line in place, trailing space included. Beyond
  // that, the checks cover what differs for Codex: the skill path under .codex and the extra
  // sentences about subagents and permissions.
  auto codex = sw::clone_prompt("", sw::RipEngine::Codex);
  EXPECT_NE(codex.find("\nTarget URL: \n"), std::string::npos);
  EXPECT_NE(codex.find("at `.codex/skills/clone-website/SKILL.md` in"), std::string::npos);
  EXPECT_TRUE(codex.ends_with(
      "initial commit. If subagents are unavailable, build the extracted sections sequentially in this workspace. "
      "Respect permission denials and report blocked actions; never bypass restrictions.\n- Verify `npm run build` "
      "passes before you finish.\n"));

  // Each setting is a "-c" followed by key=value, and Codex reads the value as TOML, so the quotes
  // inside the strings are part of the argument.
  V servers = {"-c", R"(mcp_servers.playwright.command="npx")", "-c",
               R"(mcp_servers.playwright.args=["-y","@playwright/mcp@0.0.80","--headless","--isolated"])", "-c",
               R"(mcp_servers.playwright.default_tools_approval_mode="approve")"};
  // Puts the server settings between head and tail. For a continued run this means they stand
  // after "exec" but before "resume", and the comparisons hold that order fixed.
  auto with = [&](V head, V tail) {
    head.insert(head.end(), servers.begin(), servers.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A first run names its sandbox with -s and its folder with -C; the resume form expected below
  // has neither. The final "-" makes Codex read the prompt from standard input, which CodexRuns
  // checks from the other side.
  V first = with({"exec"}, {"--json", "--ignore-user-config", "-m", "gpt-x", "-s", "workspace-write",
                            "--skip-git-repo-check", "-C", "/p", "-"});
  EXPECT_EQ(sw::rip_codex_args("gpt-x", "/p", std::nullopt), first);
  // An empty thread id has to count as no id. Otherwise the command would become "resume" followed
  // by an empty argument.
  EXPECT_EQ(sw::rip_codex_args("gpt-x", "/p", ""), first);
  EXPECT_EQ(sw::rip_codex_args("gpt-x", "/p", "th-1"),
            with({"exec"}, {"resume", "th-1", "--json", "--ignore-user-config", "-m", "gpt-x", "--skip-git-repo-check", "-"}));
}

TEST(RipPieces, McpFileScaffoldAndCopy) {
  auto project = test_support::fresh_dir("mcp");
  auto written = sw::write_rip_mcp(project.string());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (project / ".rip-mcp.json").string());
  // nlohmann::json keeps object keys sorted, so "args" comes before "command" whatever order the
  // writer sets them in, and dump() without an indent adds no spaces.
  EXPECT_EQ(test_support::read_file(*written),
            R"({"mcpServers":{"playwright":{"args":["-y","@playwright/mcp@0.0.80","--headless","--isolated"],"command":"npx"}}})");
  struct stat st{};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The writer does not create a missing project folder; it reports an error, so the project has
  // to be in place first.
  EXPECT_FALSE(sw::write_rip_mcp((project / "gone").string()));

  auto scaffold = sw::scaffold_dir();
  ASSERT_TRUE(scaffold) << scaffold.error();
  // Both skill files are needed because clone_prompt sends each engine to its own copy. The lock
  // file is what "npm ci" in RipScaffold installs from.
  for (auto file : {"package.json", "package-lock.json", ".gitignore", ".claude/skills/clone-website/SKILL.md",
                    ".codex/skills/clone-website/SKILL.md", "src/app/globals.css"})
    EXPECT_TRUE(fs::is_regular_file(*scaffold / file)) << file;
  auto package = json::parse(test_support::read_file(*scaffold / "package.json"));
  EXPECT_EQ(package["engines"]["node"], ">=24");
  // A version has to begin with a digit, so a range such as "^1.2.3" or "~1.2.3" fails here. The
  // cast keeps std::isdigit defined for characters that are negative as plain char.
  for (auto& [name, version] : package["dependencies"].items())
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(version.get<std::string>()[0]))) << name << " is pinned";

  // Links are copied as what they point to; a link to a folder stops the copy.
  auto from = test_support::fresh_dir("copy-from");
  test_support::write_file(from / "a/b/c.txt", "c");
  test_support::write_file(from / "real.txt", "r");
  ::chmod((from / "real.txt").c_str(), 0640);
  fs::create_symlink(from / "real.txt", from / "a/link.txt");
  // Only the outer folder exists at this point. The copy has to create "deep" and "dest" itself.
  auto to = test_support::fresh_dir("copy-to") / "deep/dest";
  ASSERT_TRUE(sw::copy_dir_all(from, to));
  EXPECT_EQ(test_support::read_file(to / "a/b/c.txt"), "c");
  EXPECT_FALSE(fs::is_symlink(to / "a/link.txt"));
  EXPECT_EQ(test_support::read_file(to / "a/link.txt"), "r");
  ASSERT_EQ(::stat((to / "real.txt").c_str(), &st), 0);
  // The source was set to 0640 above, so this shows that the copy carries permissions over and
  // does not fall back to the defaults for new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The folder link is added only now because the first copy from the same source had to succeed.
  // The second copy goes to a fresh target, so the link is the one thing that changed.
  fs::create_directory_symlink(from / "a", from / "dirlink");
  EXPECT_FALSE(sw::copy_dir_all(from, test_support::fresh_dir("copy-to2")));
}

// Both commands must refuse before they write or announce anything. The rip leaves the table and
// the event list empty, and the refused continue leaves the seeded row as it was: "done|old|",
// with nothing after the last bar because no model is stored.
TEST_F(RipDb, StartAndContinueRefuseBadInputWithoutARow) {
  sql("INSERT INTO providers (id, name, kind, models_json, enabled, created_at) VALUES "
      "('anth', 'Claude', 'anthropic', '[{\"id\":\"claude-x\"}]', 1, 1)");
  EXPECT_EQ(error_of(test_support::call("scanlark_website_rip", {{"url", "https://a.test"}, {"model", nullptr}})),
            "Choose a website agent model");
  // "nope" appears in no provider's models_json, so this reaches the lookup, whereas the null
  // model above is refused as no choice at all.
  EXPECT_EQ(error_of(test_support::call("scanlark_website_rip", {{"url", "https://a.test"}, {"model", "nope"}})),
            "The selected provider/model is unavailable. Enable it or choose another model.");
  EXPECT_EQ(query("SELECT count(*) FROM scanlark_websites"), "0");
  EXPECT_TRUE(events().empty());

  seed_rip("rip_E", "done", "/nowhere/rip_E/project", "'old'", "NULL", "''");
  EXPECT_EQ(error_of(test_support::call("scanlark_website_continue", {{"id", "rip_none"}})), "Query returned no rows");
  EXPECT_EQ(error_of(test_support::call("scanlark_website_continue", {{"id", "rip_E"}})),
            "Choose an available provider and model");
  EXPECT_EQ(row("rip_E", "status, error, model"), "done|old|");
}

// Through the test host, as the page sees it: a continued rip whose agent reports no session
// ends "done" with the stored session kept, the old error cleared, and an event of three keys.
TEST(RipHost, ADoneWithoutSessionKeepsItAndClearsTheError) {
  auto home = test_support::fresh_dir("rip-host");
  fake_claude::install(home);
  fs::path db = home / ".local/share" / app_paths::IDENTIFIER / "vorne.db";
  fs::create_directories(db.parent_path());
  {
    // The tables must exist before the seed statements below and before the host starts. The inner
    // scope closes this connection, so sqlite3 and the host open the file afresh.
    auto conn = db::open(db, db::OpenMode::CreateOrOpen);
    ASSERT_TRUE(conn && migrations::apply(*conn));
  }
  auto project = home / ".local/share" / app_paths::IDENTIFIER / "scanlark/websites/rip_H/project";
  fs::create_directories(project);
  // Runs each statement in a sqlite3 process of its own. The host may be writing at the same
  // moment, so the command waits up to 5000 ms for a lock. The final newline is removed so that
  // results compare as plain text.
  auto sql = [&](const std::string& statement) {
    auto r = test_support::run({"sqlite3", "-cmd", ".timeout 5000", db.string(), statement});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  };
  // The model is stored in its full "provider:anth/claude-x" form, which lets the continue keep
  // "sess-1". With a bare "claude-x" the stored session would not be resumed, as the namespace
  // test for continues shows.
  sql("INSERT INTO providers (id, name, kind, models_json, enabled, created_at) VALUES "
      "('anth', 'Claude', 'anthropic', '[{\"id\":\"claude-x\"}]', 1, 1);"
      "INSERT INTO scanlark_websites (id, url, hostname, status, phase, project_path, error, session_id, model, "
      "created_at, updated_at) VALUES ('rip_H', 'https://h.test', 'h.test', 'error', 'recon', '" + project.string() +
      "', 'old failure', 'sess-1', 'provider:anth/claude-x', 1, 1)");
  // Replaying /dev/null gives an agent that prints nothing and so never names a session. That is
  // the case under test.
  host_process::HostProcess host(home, {"FAKE_CLAUDE_SCENARIO=replay", "FAKE_CLAUDE_STDOUT_FILE=/dev/null"});
  ASSERT_GT(host.port(), 0);
  auto answer = host.post("scanlark_website_continue", {{"id", "rip_H"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The command answers null once the run is started, not when it has ended. The result has to be
  // awaited through the events.
  EXPECT_EQ(answer.body, "null");
  auto done = [](const host_process::Event& e) { return e.name == "scanlark:website" && e.payload["status"] == "done"; };
  ASSERT_TRUE(host.wait_events(done));
  std::vector<json> payloads;
  for (auto& e : host.events())
    if (e.name == "scanlark:website") payloads.push_back(e.payload);
  // The running event carries the stored session, while the done event has no sessionId key at
  // all. Comparing the whole list also fixes the order and rules out extra website events in
  // between.
  EXPECT_EQ(payloads, (std::vector<json>{{{"id", "rip_H"}, {"status", "running"}, {"phase", "building"}, {"sessionId", "sess-1"}},
                                         {{"id", "rip_H"}, {"status", "done"}, {"phase", ""}}}));
  // The stored phase stays "building" although the final event sent an empty one. "error IS NULL"
  // prints 1 when the old failure has been removed, which an empty string would not satisfy.
  EXPECT_EQ(sql("SELECT status, error IS NULL, session_id, phase FROM scanlark_websites WHERE id = 'rip_H'"),
            "done|1|sess-1|building");
}

// The scaffold installs from its lock file and builds with the real tools. It needs the npm
// registry and takes minutes, beyond a test's time limit here, so it runs only when asked
// (VORNE_SCAFFOLD_BUILD=1).
TEST(RipScaffold, InstallsAndBuilds) {
  const char* asked = std::getenv("VORNE_SCAFFOLD_BUILD");
  if (!asked || std::string(asked) != "1") GTEST_SKIP() << "set VORNE_SCAFFOLD_BUILD=1 to install and build the scaffold";
  if (test_support::run({"npm", "ping"}).exit_code != 0) GTEST_SKIP() << "no npm registry";
  auto project = test_support::fresh_dir("scaffold") / "project";
  // Installing and building happen in a copy, so node_modules and .next do not end up in the
  // scaffold that rips are copied from.
  ASSERT_TRUE(sw::copy_dir_all(*sw::scaffold_dir(), project));
  auto ci = test_support::run({"npm", "ci", "--no-audit", "--no-fund", "--prefix", project.string()});
  ASSERT_EQ(ci.exit_code, 0) << ci.err;
  auto build = test_support::run({"npm", "run", "build", "--prefix", project.string()});
  EXPECT_EQ(build.exit_code, 0) << build.out << build.err;
  EXPECT_TRUE(fs::exists(project / ".next/BUILD_ID"));
}

// ---------------------------------------------------------------------------------------------
// Whole rips inside the namespace

TEST(RipNamespace, RunsTheRipsWithTheStandIns) {
  if (inside_namespace()) GTEST_SKIP() << "runs the namespace part only";
  // Tries the same unshare options with a command that does nothing. Some systems forbid
  // unprivileged user namespaces, and there the test is skipped instead of failing.
  if (test_support::run({"unshare", "-rm", "true"}).exit_code != 0) GTEST_SKIP() << "no user and mount namespaces here";
  auto bin = test_support::fresh_dir("rip-bin");
  for (auto tool : {"node", "npm", "npx"}) fs::create_symlink(FAKES / "rip-bin" / tool, bin / tool);
  for (auto tool : {"claude", "codex"}) fs::create_symlink(FAKES / tool, bin / tool);
  auto self = fs::read_symlink("/proc/self/exe").string();
  // In the shell, $0 is this binary and $1 the folder to mount; after the shift, "$@" holds just
  // the test filter. The && chain keeps the tests from running without the mount, and exec makes
  // their exit code the one checked below. The mount lives in the new namespace and disappears
  // with it.
  auto r = test_support::run({"unshare", "-rm", "sh", "-c", "mount --bind \"$1\" /usr/local/bin && shift && exec \"$0\" \"$@\"",
                              self, bin.string(), "--gtest_filter=RipNs.*"},
                             "", {"VORNE_RIP_NS=1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  // Skipped tests still give exit code 0, so an inner run that tested nothing would otherwise
  // pass.
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

class RipNs : public RipDb {
 protected:
  void SetUp() override {
    // The skip returns at once, so RipDb::SetUp has not run. TearDown is still called after a skip
    // and therefore makes the same check before it undoes anything.
    if (!inside_namespace()) GTEST_SKIP() << "started by RipNamespace inside its mount namespace";
    RipDb::SetUp();
    sw::set_poll_interval_for_tests(std::chrono::milliseconds(20));
    record_ = test_support::fresh_dir("rip-record");
    claude_record_ = test_support::fresh_dir("claude-record");
    codex_record_ = test_support::fresh_dir("codex-record");
    // The fakes are child processes and learn their settings from the environment, so these must
    // be set before a test starts its first rip.
    set_env("FAKE_RIP_RECORD", record_.string());
    set_env("FAKE_CLAUDE_RECORD", claude_record_.string());
    set_env("FAKE_CLI_RECORD", codex_record_.string());
    set_env("FAKE_RIP_DB", db_.string());
    // The model passed to start() decides the engine: "claude-x" belongs to the anthropic provider
    // and "gpt-x" to the codex_cli one.
    sql("INSERT INTO providers (id, name, kind, models_json, enabled, created_at) VALUES "
        "('anth', 'Claude', 'anthropic', '[{\"id\":\"claude-x\"}]', 1, 1),"
        "('cx', 'Codex', 'codex_cli', '[{\"id\":\"gpt-x\"}]', 1, 1)");
  }
  void TearDown() override {
    if (!inside_namespace()) return;
    // Rips still going, for example after a failed assertion, are stopped before the base fixture
    // is torn down beneath them.
    sw::kill_all();
    RipDb::TearDown();
  }

  // The EnvVar objects are held by the fixture, so a value lasts for the rest of the test and
  // reaches later rips too. Tests that need a value for one case use a local EnvVar instead.
  void set_env(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<EnvVar>(name, std::move(value)));
  }
  // Returns the new rip's id while the rip is still running, or an empty string if the call
  // failed. The spaces around the default URL are deliberate: the stored address and the prompt
  // are later expected without them.
  std::string start(const std::string& model = "claude-x", const std::string& url = "  https://www.example.com/a  ") {
    auto r = test_support::call("scanlark_website_rip", {{"url", url}, {"model", model}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : std::string();
  }
  // The final event of the rip (its status is not "running").
  json end_of(const std::string& id) {
    // Waits for the ending and then returns the first one recorded for this id. After a continue
    // that would still be the old ending, so tests that continue a rip wait for a particular event
    // themselves.
    auto ended = [&](const Event& e) { return e.payload["id"] == id && e.payload["status"] != "running"; };
    EXPECT_TRUE(wait_event(ended)) << "the rip did not end";
    for (auto& e : events())
      if (ended(e)) return e.payload;
    return json();
  }
  std::string project_of(const std::string& id) { return row(id, "project_path"); }

  fs::path record_, claude_record_, codex_record_;

 private:
  std::vector<std::unique_ptr<EnvVar>> env_;
};

TEST_F(RipNs, PreparationFailuresEndTheRipWithTheirText) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string model, error;
  };
  // Each case breaks one step. The API-key login is refused by its text, not by an exit code, and
  // a failing login command gives the same message. The npm case has to stay last, because the
  // checks after the loop look at the folder of the newest rip.
  std::vector<Case> cases = {
      {{{"FAKE_NODE_VERSION", "v22.11.0"}},
       "claude-x",
       "Node 22 found, but the cloner scaffold needs Node 24+. Upgrade Node (e.g. `nvm install 24`)."},
      {{{"FAKE_NODE_VERSION", "node"}}, "claude-x", "Could not determine the Node.js version."},
      {{{"FAKE_NODE_EXIT", "1"}}, "claude-x", "Node.js probe failed or timed out. Install Node 24+ to use the website ripper."},
      {{{"FAKE_CLAUDE_VERSION_EXIT", "1"}},
       "claude-x",
       "claude is unavailable or timed out. Connect it in Control Panel → Providers."},
      {{{"FAKE_CODEX_LOGIN", "Logged in using an API key"}},
       "gpt-x",
       "ChatGPT subscription login required. API-key auth is not used for website reconstruction."},
      {{{"FAKE_CODEX_LOGIN_EXIT", "1"}},
       "gpt-x",
       "ChatGPT subscription login required. API-key auth is not used for website reconstruction."},
      {{{"FAKE_NPM_MODE", "fail"}}, "claude-x", "npm failed: E404"},
  };
  for (auto& c : cases) {
    // These settings end with the loop body, so one broken tool does not carry over into the next
    // case. The rip must have ended by then, which end_of ensures.
    std::vector<std::unique_ptr<EnvVar>> scoped;
    for (auto& [k, v] : c.env) scoped.push_back(std::make_unique<EnvVar>(k, v));
    auto id = start(c.model);
    // The mark "✗ " belongs to the log line in the event; the stored error is the bare text. The
    // whole payload is compared, so a sessionId would fail here.
    EXPECT_EQ(end_of(id), json({{"id", id}, {"status", "error"}, {"phase", ""}, {"logDelta", "✗ " + c.error}})) << c.error;
    EXPECT_EQ(row(id, "status, error"), "error|" + c.error);
  }
  // A failing install stops before git; the rip's folder stays.
  auto last = query("SELECT id FROM scanlark_websites ORDER BY created_at DESC, rowid DESC LIMIT 1");
  EXPECT_TRUE(fs::exists(fs::path(project_of(last)) / "package.json"));
  EXPECT_FALSE(fs::exists(fs::path(project_of(last)) / ".git"));
}

TEST_F(RipNs, AClaudeRipFromStartToDoneAndItsContinues) {
  set_env("FAKE_CLAUDE_SCENARIO", "rip-rip");
  set_env("FAKE_NPX_EXIT", "1");  // a failed browser download does not stop the rip
  auto id = start();
  // The prefix "rip_" takes 4 of the 30 characters, leaving 26 for the rest of the id.
  EXPECT_TRUE(id.starts_with("rip_") && id.size() == 30) << id;
  EXPECT_EQ(end_of(id), json({{"id", id}, {"status", "done"}, {"phase", ""}, {"sessionId", SESSION}}));
  auto project = project_of(id);
  EXPECT_EQ(project, (app_paths::config_dir() / "scanlark/websites" / id / "project").string());
  // Three values differ from what was passed or sent: the URL is trimmed, the bare "claude-x" is
  // stored with its provider, and the phase stays "recon" although the done event carried an empty
  // one.
  EXPECT_EQ(row(id, "url, hostname, status, phase, session_id, error IS NULL, model"),
            "https://www.example.com/a|example.com|done|recon|" + SESSION + "|1|provider:anth/claude-x");
  EXPECT_EQ(row(id, "thumbnail_path"), project + "/docs/design-references/home-desktop.png");
  // The added "$" marks the end of the log, so the check below also proves that its last line is
  // closed by a newline.
  auto log = row(id, "log || '$'");
  EXPECT_TRUE(log.ends_with("\nCreating a worktree for the hero builder.\n$")) << log;
  EXPECT_TRUE(log.starts_with("▸ browser_navigate  https://example.com/\nStarting recon of the target.\n▸ Bash  mkdir")) << log;

  // The events: the insert, the checks passed, feed lines, the thumbnail, the end.
  auto all = events();
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(all[0].payload, json({{"id", id}, {"status", "running"}, {"phase", "recon"}}));
  EXPECT_EQ(all[1].payload, json({{"id", id}, {"status", "running"}, {"phase", "recon"}}));
  // A feed event shows "running" as its phase until the worktree line switches it to "building".
  // The log checked above has at least four lines but three deltas are expected, so one delta can
  // bring several lines.
  std::vector<std::string> deltas;
  for (auto& e : all)
    if (e.payload.contains("logDelta")) {
      deltas.push_back(e.payload["logDelta"]);
      EXPECT_EQ(e.payload["sessionId"], SESSION);
      EXPECT_EQ(e.payload["phase"], deltas.back().starts_with("Creating a worktree") ? "building" : "running");
    }
  EXPECT_EQ(deltas.size(), 3u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Event& e) { return e.payload.contains("thumbnailPath"); }), 1);

  // What the tools saw.
  fake_claude::Record claude{claude_record_};
  auto args = claude.args();
  // The "--" ends the options, so the prompt is taken as text whatever it starts with.
  // --strict-mcp-config limits the agent to the servers in the project's own .rip-mcp.json.
  EXPECT_EQ(args, (V{"--print", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits", "--model",
                     "claude-x", "--mcp-config", project + "/.rip-mcp.json", "--strict-mcp-config", "--max-turns", "50",
                     "--", sw::clone_prompt("https://www.example.com/a", sw::RipEngine::Claude)}));
  EXPECT_EQ(claude.text("cwd"), project);
  EXPECT_EQ(test_support::read_file(record_ / "npm-args"), std::string("install") + '\0');
  // The recorded arguments each end in a zero byte, so the length is given explicitly; without it
  // the string would stop after "-y". It adds up as 3 + 11 + 8 + 9 = 31, zero bytes included.
  EXPECT_EQ(test_support::read_file(record_ / "npx-args"), std::string("-y\0playwright\0install\0chromium\0", 31));
  EXPECT_TRUE(test_support::read_file(record_ / "npm-path").starts_with("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"));
  auto git_log = test_support::run({"git", "-C", project, "log", "--format=%s|%ae|%an"});
  // Exactly one commit is expected, under a fixed name and address, so the result does not depend
  // on the git settings of the user who runs it.
  EXPECT_EQ(git_log.out, "scaffold|ripper@vorne.invalid|Vorne Ripper\n");
  auto tracked = test_support::run({"git", "-C", project, "ls-files"}).out;
  EXPECT_NE(tracked.find(".claude/skills/clone-website/SKILL.md\n"), std::string::npos);
  EXPECT_EQ(tracked.find("node_modules"), std::string::npos);
  EXPECT_EQ(tracked.find(".rip-mcp.json"), std::string::npos);

  // Continue: the stored session goes back with "--resume" and the run starts a new log.
  size_t before = events().size();
  ASSERT_EQ(*test_support::call("scanlark_website_continue", {{"id", id}}), json(nullptr));
  auto second = [&](const Event& e) { return e.payload["status"] == "done"; };
  // The first run's "done" is still in the event list, so a second match is needed to know that
  // the continue has ended.
  ASSERT_TRUE(wait_event(second, 2));
  EXPECT_EQ(events()[before].payload, json({{"id", id}, {"status", "running"}, {"phase", "building"}, {"sessionId", SESSION}}));
  args = claude.args();
  V resume = {"--resume", SESSION};
  // Searches for the two arguments side by side, so the session must directly follow "--resume".
  EXPECT_NE(std::search(args.begin(), args.end(), resume.begin(), resume.end()), args.end());
  // The same scenario is replayed, so an equal log means the old one was replaced; appending would
  // have doubled it.
  EXPECT_EQ(row(id, "log || '$'"), log);
  EXPECT_EQ(row(id, "status, phase"), "done|building");

  // A continue while the agent runs is refused; a stop keeps the session.
  set_env("FAKE_CLAUDE_SCENARIO", "rip-hang");
  ASSERT_EQ(*test_support::call("scanlark_website_continue", {{"id", id}}), json(nullptr));
  // This line proves that the agent itself is up, so the refusal and the stop that follow meet a
  // running process and not the preparation.
  ASSERT_TRUE(wait_event([](const Event& e) { return e.payload.value("logDelta", "") == "Waiting on the browser."; }));
  EXPECT_EQ(error_of(test_support::call("scanlark_website_continue", {{"id", id}})), sw::ALREADY_RUNNING);
  auto pid = std::stoi(claude.text("pid")), sleeper = std::stoi(claude.text("sleeper"));
  ASSERT_EQ(*test_support::call("scanlark_website_cancel", {{"id", id}}), json(nullptr));
  ASSERT_TRUE(wait_event([](const Event& e) { return e.payload["status"] == "cancelled"; }));
  EXPECT_EQ(row(id, "status, session_id"), "cancelled|" + SESSION);
  // The agent must already be gone when the cancelled event arrives, as this check does not wait.
  // The second process it recorded gets some time to disappear.
  EXPECT_TRUE(fake_claude::process_gone(pid));
  EXPECT_TRUE(fake_claude::wait_gone(sleeper));

  // A bare stored model: a new session, and the canonical selection is stored.
  set_env("FAKE_CLAUDE_SCENARIO", "rip-maxturns");
  // "older" must not be resumed with a bare model. The session found at the end is the one the new
  // run reported.
  sql("UPDATE scanlark_websites SET model = 'claude-x', session_id = 'older' WHERE id = '" + id + "'");
  ASSERT_EQ(*test_support::call("scanlark_website_continue", {{"id", id}}), json(nullptr));
  ASSERT_TRUE(wait_event([](const Event& e) { return e.payload["status"] == "paused"; }));
  args = claude.args();
  EXPECT_EQ(std::find(args.begin(), args.end(), "--resume"), args.end());
  EXPECT_EQ(row(id, "status, model, session_id"), "paused|provider:anth/claude-x|" + SESSION);
}

TEST_F(RipNs, ClaudeEndings) {
  struct Case {
    const char* scenario;
    std::string status, error;
  };
  Case cases[] = {
      {"rip-crash", "error", "Claude exited exit status: 7: something broke\n  second line"},
      {"rip-successexit", "done", ""},
      {"rip-apierror", "error", "agent error (error_during_execution)"},
      {"rip-failed", "error", "Rate limit reached"},
      {"rip-garbage", "done", ""},
  };
  // Each case starts a rip of its own, so end_of cannot pick up the ending of an earlier one.
  // coalesce turns the NULL error of a "done" row into the empty text in the table.
  for (auto& c : cases) {
    EnvVar scenario("FAKE_CLAUDE_SCENARIO", c.scenario);
    auto id = start();
    EXPECT_EQ(end_of(id)["status"], c.status) << c.scenario;
    EXPECT_EQ(row(id, "status, coalesce(error, '')"), c.status + "|" + c.error) << c.scenario;
    if (std::string(c.scenario) == "rip-garbage") {
      EXPECT_EQ(row(id, "log"), "Still here.\n");
    }
  }
}

TEST_F(RipNs, StopsDuringTheInstallAndLeavesNoProcess) {
  set_env("FAKE_NPM_MODE", "hang");
  auto id = start();
  // Waits up to 600 x 50 ms, or 30 seconds, for npm to record its pid. The stop has to arrive
  // during the install, not before it.
  for (int i = 0; i < 600 && !fs::exists(record_ / "npm-pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(record_ / "npm-pid"));
  auto npm = std::stoi(test_support::read_file(record_ / "npm-pid"));
  auto sleeper = std::stoi(test_support::read_file(record_ / "npm-sleeper"));
  ASSERT_EQ(*test_support::call("scanlark_website_cancel", {{"id", id}}), json(nullptr));
  // A stop is not a failure: the event has no logDelta, and the row's error stays NULL.
  EXPECT_EQ(end_of(id), json({{"id", id}, {"status", "cancelled"}, {"phase", ""}}));
  EXPECT_EQ(row(id, "status, error IS NULL"), "cancelled|1");
  EXPECT_TRUE(fake_claude::wait_gone(npm));
  EXPECT_TRUE(fake_claude::wait_gone(sleeper));
  // The git repository is made after the install, so its absence shows that preparation did not go
  // on after the stop.
  EXPECT_FALSE(fs::exists(fs::path(project_of(id)) / ".git"));
}

TEST_F(RipNs, CodexRuns) {
  // A clean run: the prompt on standard input, the thread id as session.
  auto id = start("gpt-x", "https://b.test");
  auto end = end_of(id);
  EXPECT_EQ(end["status"], "done");
  EXPECT_EQ(end["sessionId"], "0199a213-81c0-7800-8aa1-bbab2a035a53");
  fake_claude::Record codex{codex_record_};
  auto project = project_of(id);
  EXPECT_EQ(codex.args(), sw::rip_codex_args("gpt-x", project, std::nullopt));
  EXPECT_EQ(codex.stdin_text(), sw::clone_prompt("https://b.test", sw::RipEngine::Codex));
  auto env = codex.env();
  EXPECT_EQ(env.count("NODE_OPTIONS"), 0u);
  EXPECT_EQ(row(id, "session_id"), "0199a213-81c0-7800-8aa1-bbab2a035a53");

  struct Case {
    const char* scenario;
    std::optional<const char*> exit;
    std::string error;
  };
  // The first case exits with 0 and must still end as an error, with the message the agent
  // reported. The second leaves FAKE_CLI_EXIT unset, and its text is built from the exit status,
  // 2, and the output "bad".
  Case cases[] = {
      {"failed", "0", "stream disconnected before completion"},
      {"bad", std::nullopt, "Codex exited exit status: 2: bad"},
  };
  for (auto& c : cases) {
    EnvVar scenario("FAKE_CLI_SCENARIO", c.scenario);
    EnvVar exit("FAKE_CLI_EXIT", c.exit ? std::optional<std::string>(*c.exit) : std::nullopt);
    auto failed = start("gpt-x");
    EXPECT_EQ(end_of(failed)["status"], "error") << c.scenario;
    EXPECT_EQ(row(failed, "error"), c.error);
  }
}

}  // namespace
