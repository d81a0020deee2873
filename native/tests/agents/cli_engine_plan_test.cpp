// How Codex and Gemini turns start their tools: arguments, overrides, environment, standard
// input and the Gemini settings file.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "agents/cli_engine_codex.hpp"
#include "agents/cli_engine_gemini.hpp"
#include "core/app_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using V = std::vector<std::string>;
namespace codex = cli_engine::codex;
namespace gemini = cli_engine::gemini;

// Joins the parts in the order given, so an expected argument list can be written as literal
// pieces around the computed server overrides.
V concat(std::initializer_list<V> parts) {
  V out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the server entry that the expectations compare with, from the same grants and run id as
// the plan under test. The result is dereferenced unchecked, so pass only grants that scoping
// accepts.
mcp_config::VorneServer server(const mcp_grants::Grants& grants, const std::optional<std::string>& run) {
  return *mcp_config::scoped_server(nullptr, grants, run);
}

// Fixes the prompt and the model, so calls differ only in what a test is about. The session comes
// before the root here, while `prepare` takes the root first; both are optional strings, so a swap
// would still compile.
Result<cli_engine::LaunchPlan> codex_plan(const mcp_grants::Grants& grants, std::optional<std::string> session = {},
                                          std::optional<std::string> root = "/proj", std::string append = "",
                                          std::optional<std::string> run = {}) {
  return codex::prepare(nullptr, "do it", root, session, "gpt-5", append, grants, run);
}

// The feature switches expected in restricted turns, in the exact order, because whole argument
// lists are compared. "shell_tool" is left out: it depends on the grants and is expected as
// disabled only where "Bash" is not granted.
const V DISABLED = {"--disable", "apps", "--disable", "plugins", "--disable", "remote_plugin", "--disable",
                    "image_generation", "--disable", "multi_agent", "--disable", "view_image", "--disable",
                    "skill_search", "--disable", "sleep_tool", "--disable", "tool_suggest", "--disable",
                    "request_permissions_tool", "--disable", "code_mode", "--disable", "code_mode_only", "--disable",
                    "code_mode_prewarm", "--disable", "shell_snapshot", "--enable", "code_mode_host"};

// With the error code, a directory that does not exist yet gives an end iterator instead of an
// exception, so it counts as no files.
std::vector<fs::path> settings_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(app_paths::config_dir() / "cli-engines", ec)) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(CodexPlan, TheSixOverridesNameTheServerAndItsVariablesOnly) {
  auto entry = server(V{"Read"}, "run-7");
  auto o = codex::mcp_overrides(entry);
  // Each override is a "-c" followed by one key=value string, so six overrides make twelve
  // arguments. The command goes through a JSON dump, which adds the quotes and escapes that the
  // value needs.
  EXPECT_EQ(o, (V{"-c", "mcp_servers.vorne.command=" + json(entry.command).dump(), "-c",
                  R"(mcp_servers.vorne.args=["--mcp-serve"])", "-c",
                  R"(mcp_servers.vorne.env_vars=["VORNE_DB_PATH","VORNE_CONTEXT_PATH","VORNE_TOOL_GRANTS","VORNE_UI_RUN_ID"])",
                  "-c", R"(mcp_servers.vorne.default_tools_approval_mode="approve")", "-c",
                  "mcp_servers.vorne.required=true", "-c", "mcp_servers.vorne.startup_timeout_sec=10"}));
  auto without = codex::mcp_overrides(server(V{"Read"}, std::nullopt));
  // Index 5 is the value of the third pair: 0 and 1 hold the command, 2 and 3 the arguments, 4 and
  // 5 the variable names. Without a run id the name VORNE_UI_RUN_ID has to go as well.
  EXPECT_EQ(without[5], R"(mcp_servers.vorne.env_vars=["VORNE_DB_PATH","VORNE_CONTEXT_PATH","VORNE_TOOL_GRANTS"])");

  // The plan carries the values in its environment, never in its arguments.
  auto plan = codex_plan(V{"Read"}, {}, "/proj", "", "run-7");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->env, entry.env);
  for (auto& [name, value] : plan->env) {
    if (value.size() <= 3) continue;  // "[]" and the like occur anywhere
    // A substring search also finds a value embedded in a longer argument, such as an override.
    // "run-7" has five characters, so it is long enough to be checked.
    for (auto& arg : plan->args) EXPECT_EQ(arg.find(value), std::string::npos) << name;
  }
}

TEST(CodexPlan, ArgumentsOfEachKindOfTurn) {
  auto o = codex::mcp_overrides(server(std::nullopt, std::nullopt));
  auto ro = codex::mcp_overrides(server(V{}, std::nullopt));
  // The resumed case expects these four as well. A resume differs by "resume" and the session id
  // in front of them, and by having neither "-s" nor "-C" after them.
  const V tail_new = {"--json", "--ignore-user-config", "-m", "gpt-5"};
  struct Case {
    // No value means an unrestricted turn, while an empty list is a restriction that grants
    // nothing. That is why the first and the fourth case expect such different arguments.
    mcp_grants::Grants grants;
    // An empty session id counts as no session: the second case expects the same list as the
    // first, and the fifth is accepted although it is restricted.
    std::optional<std::string> session;
    V expected;
  } cases[] = {
      {std::nullopt, std::nullopt,
       concat({{"exec"}, o, tail_new, {"-s", "workspace-write", "--skip-git-repo-check", "-C", "/proj", "-"}})},
      {std::nullopt, "",
       concat({{"exec"}, o, tail_new, {"-s", "workspace-write", "--skip-git-repo-check", "-C", "/proj", "-"}})},
      {std::nullopt, "sess-1", concat({{"exec"}, o, {"resume", "sess-1"}, tail_new, {"--skip-git-repo-check", "-"}})},
      {V{}, std::nullopt,
       concat({{"exec"}, ro, {"-c", R"(approval_policy="never")", "-c", R"(web_search="disabled")"}, DISABLED,
               {"--disable", "shell_tool"}, tail_new, {"-s", "read-only", "--skip-git-repo-check", "-C", "/proj", "-"}})},
      {V{"Bash", "WebSearch"}, "",
       concat({{"exec"}, codex::mcp_overrides(server(V{"Bash", "WebSearch"}, std::nullopt)),
               {"-c", R"(approval_policy="never")", "-c", R"(web_search="live")"}, DISABLED, tail_new,
               {"-s", "workspace-write", "--skip-git-repo-check", "-C", "/proj", "-"}})},
  };
  for (auto& c : cases) {
    auto plan = codex_plan(c.grants, c.session);
    ASSERT_TRUE(plan) << plan.error();
    // Comparing the whole list also pins the order: the overrides follow "exec" directly, and the
    // final "-" stays last.
    EXPECT_EQ(plan->args, c.expected);
    EXPECT_EQ(plan->program, "codex");
    // This holds for the resumed turn too, whose arguments do not name the directory, so there the
    // working directory is the only place that carries the project root.
    EXPECT_EQ(plan->cwd, "/proj");
    EXPECT_TRUE(plan->files.empty());
  }
  // "WebFetch" is accepted here because "WebSearch" comes with it; the next test shows that
  // fetching without searching is refused.
  auto web = codex_plan(V{"WebFetch", "WebSearch"});
  ASSERT_TRUE(web);
  EXPECT_NE(std::find(web->args.begin(), web->args.end(), R"(web_search="live")"), web->args.end());
}

TEST(CodexPlan, RefusalsAndTheTurnText) {
  struct Case {
    mcp_grants::Grants grants;
    std::optional<std::string> session;
    // Empty for a case that must yield a plan; the check below turns success into an empty string
    // so that both kinds fit one comparison.
    std::string error;
  } cases[] = {
      {V{}, "sess-1", codex::NO_RESTRICTED_RESUME},
      {V{"Read", "WebFetch"}, std::nullopt, codex::NO_FETCH_ONLY},
      {V{"mcp__github__search"}, std::nullopt, codex::VORNE_ONLY},
      {std::nullopt, std::nullopt, ""},
      {V{"mcp__vorne__vorne_read_note", "mcp__vorne"}, std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto plan = codex_plan(c.grants, c.session);
    EXPECT_EQ(plan ? "" : plan.error(), c.error);
  }
  // The system text is trimmed and put under its heading, then a blank line, the prompt and a
  // closing newline.
  EXPECT_EQ(codex_plan(std::nullopt, {}, "/p", "  be brief \n")->stdin_payload,
            "[System instructions]\nbe brief\n\ndo it\n");
  // System text of nothing but white space drops the heading too, leaving the bare prompt.
  EXPECT_EQ(codex_plan(std::nullopt, {}, "/p", " \n ")->stdin_payload, "do it\n");
  // The prompt itself is not trimmed: its spaces on both sides survive and only the newline is
  // added.
  EXPECT_EQ(codex::prepare(nullptr, " keep  ", "/p", {}, " m ", "", std::nullopt, {})->stdin_payload, " keep  \n");

  // A blank project root falls back to HOME, which "-C" names.
  test_support::EnvVar home("HOME", "/home/someone");
  auto plan = codex_plan(std::nullopt, {}, "   ");
  EXPECT_EQ(plan->cwd, "/home/someone");
  // The last argument is the "-" for standard input, so the directory after "-C" is the last but
  // one.
  EXPECT_EQ(plan->args[plan->args.size() - 2], "/home/someone");
  test_support::EnvVar no_home("HOME", std::nullopt);
  // With neither a root nor HOME, the last resort is the current directory.
  EXPECT_EQ(codex_plan(std::nullopt, {}, std::nullopt)->cwd, ".");
}

TEST(GeminiPlan, ArgumentsTurnTextAndSettingsDocument) {
  EXPECT_EQ(gemini::gemini_args("M", "P", std::nullopt),
            (V{"-p", "P", "-o", "stream-json", "-m", "M", "--skip-trust", "--approval-mode", "default"}));
  // An empty session id is treated like a missing one, so no "--resume" with an empty value can
  // appear.
  EXPECT_EQ(gemini::gemini_args("M", "P", ""), gemini::gemini_args("M", "P", std::nullopt));
  EXPECT_EQ(gemini::gemini_args("M", "P", "S").back(), "S");
  // Same trimming as for Codex, but under another heading and without a newline at the end, since
  // this text becomes an argument and not standard input.
  EXPECT_EQ(gemini::turn_text("P", "  be brief \n"), "[Assistant instructions]\nbe brief\n\nP");
  EXPECT_EQ(gemini::turn_text(" P ", "  "), " P ");

  // The two variables are given in reverse alphabetical order on purpose of the comparison below:
  // JSON objects keep their keys sorted, so VORNE_DB_PATH comes out first.
  mcp_config::VorneServer entry{"/bin/vorne", {"--mcp-serve"}, {{"VORNE_TOOL_GRANTS", "null"}, {"VORNE_DB_PATH", "/d"}}};
  EXPECT_EQ(cli_engine::config::gemini_mcp_config(entry, std::nullopt), R"({
  "mcp": {
    "allowed": [
      "vorne"
    ]
  },
  "mcpServers": {
    "vorne": {
      "args": [
        "--mcp-serve"
      ],
      "command": "/bin/vorne",
      "env": {
        "VORNE_DB_PATH": "/d",
        "VORNE_TOOL_GRANTS": "null"
      },
      "trust": true
    }
  },
  "security": {
    "auth": {
      "enforcedType": "oauth-personal",
      "selectedType": "oauth-personal",
      "useExternal": false
    }
  },
  "tools": {
    "exclude": [
      "write_file",
      "replace",
      "edit"
    ]
  }
})");
  // Four grants give three built-in tools, since "Read" adds none to the core list. A restricted
  // document also switches hooks off, a key that the unrestricted document above does not have.
  auto restricted = json::parse(cli_engine::config::gemini_mcp_config(entry, V{"Read", "Bash", "WebSearch", "WebFetch"}));
  EXPECT_EQ(restricted["hooksConfig"].dump(), R"({"enabled":false})");
  EXPECT_EQ(restricted["tools"]["core"].dump(), R"(["run_shell_command","google_web_search","web_fetch"])");
  auto empty = cli_engine::config::gemini_mcp_config(entry, V{});
  // The empty list has to be written out. Without the key, the document would look like the
  // unrestricted one in this respect, which has no "core" at all.
  EXPECT_NE(empty.find("\"core\": []"), std::string::npos);
  EXPECT_NE(empty.find("\"hooksConfig\""), std::string::npos);
}

TEST(GeminiPlan, TheSettingsFileLivesAsLongAsThePlan) {
  // Declared outside the block, so the path can still be checked after the plan and its copy are
  // gone.
  std::string path;
  {
    auto plan = gemini::prepare(nullptr, "P", "/proj", "s1", "M", "", V{"Bash"}, "run-3");
    ASSERT_TRUE(plan) << plan.error();
    // The path of the settings file is the one variable the tool gets from the plan; the server's
    // own variables, such as the run id, travel inside that file.
    ASSERT_EQ(plan->env.size(), 1u);
    EXPECT_EQ(plan->env[0].first, "GEMINI_CLI_SYSTEM_SETTINGS_PATH");
    path = plan->env[0].second;
    EXPECT_TRUE(std::regex_match(path, std::regex(".*/cli-engines/gemini-settings-[0-9A-Z]{26}\\.json")));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits. Only the owner may read or write the file, which holds
    // the server's environment.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto doc = json::parse(test_support::read_file(path));
    EXPECT_EQ(doc["mcpServers"]["vorne"]["env"]["VORNE_UI_RUN_ID"], "run-3");
    EXPECT_FALSE(test_support::read_file(path).ends_with("\n"));
    EXPECT_EQ(plan->args, (V{"-p", "P", "-o", "stream-json", "-m", "M", "--skip-trust", "--approval-mode", "default",
                             "--resume", "s1"}));
    // The prompt is already in the arguments after "-p", so there is nothing to feed to standard
    // input.
    EXPECT_FALSE(plan->stdin_payload);
    auto copy = *plan;  // a copy shares the file
    // Assigning an error destroys the plan held here. The file must survive that, because the copy
    // still shares it, and go when the copy ends with the block.
    plan = fail("dropped");
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));

  // Refusals write nothing: another server's grant, a turn text past one argument.
  EXPECT_EQ(gemini::prepare(nullptr, "P", {}, {}, "M", "", V{"mcp__other"}, {}).error(), codex::VORNE_ONLY);
  // 131,072 bytes are 128 KiB, the Linux limit for one argument with 4 KiB pages. That limit
  // includes the closing null byte, so 131,071 on the next line is the longest text that passes.
  EXPECT_EQ(gemini::prepare(nullptr, std::string(131072, 'p'), {}, {}, "M", "", {}, {}).error(), gemini::PROMPT_TOO_LONG);
  EXPECT_TRUE(gemini::prepare(nullptr, std::string(131071, 'p'), {}, {}, "M", "", {}, {}));
  // The limit applies to the assembled text. The prompt alone would fit, but 131,000 + 100 plus 27
  // bytes of heading and line breaks make 131,127.
  EXPECT_EQ(gemini::prepare(nullptr, std::string(131000, 'p'), {}, {}, "M", std::string(100, 's'), {}, {}).error(),
            gemini::PROMPT_TOO_LONG);
  // The accepted plan above was a temporary, so its file went at the end of that statement and
  // does not disturb this check.
  EXPECT_TRUE(settings_files().empty());
}
