/*
 * Builds everything a codex turn is launched with: arguments, environment, folder and
 * standard-input text. The prepare function refuses grant lists it cannot express, takes the base
 * arguments from codex_args and then inserts the override groups right after "exec". The closing
 * "-" thereby stays last, where codex takes it as the sign to read the prompt from standard input
 * and where the driver counts on it when it slips an image in front.
 */
#include "agents/cli_engine_codex.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace cli_engine {

std::string working_directory(const std::optional<std::string>& project_root) {
  if (project_root && !text::trim(*project_root).empty()) return *project_root;
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the test.
  if (const char* home = std::getenv("HOME")) return home;
  return ".";
}

}  // namespace cli_engine

namespace cli_engine::codex {

using json = nlohmann::json;

namespace {

bool has(const std::vector<std::string>& grants, const char* name) {
  return std::find(grants.begin(), grants.end(), name) != grants.end();
}

}  // namespace

std::vector<std::string> codex_args(const std::string& model, const std::string& cwd,
                                    const std::optional<std::string>& session_id) {
  // The resume form has neither -s nor -C, so a resumed turn gets its folder from the plan's cwd
  // alone and holds no sandbox word that prepare could rewrite.
  if (session_id && !session_id->empty())
    return {"exec", "resume", *session_id, "--json", "--ignore-user-config", "-m", model, "--skip-git-repo-check", "-"};
  return {"exec", "--json", "--ignore-user-config", "-m", model, "-s", "workspace-write", "--skip-git-repo-check",
          "-C", cwd, "-"};
}

std::vector<std::string> mcp_overrides(const config::VorneServer& server) {
  // JSON text doubles as the TOML value that -c expects: args of a and b become
  // mcp_servers.vorne.args=["a","b"]. Starting from an array makes a server without variables
  // yield env_vars=[] instead of null.
  json names = json::array();
  for (const auto& [name, value] : server.env) names.push_back(name);
  const std::pair<const char*, std::string> entries[] = {
      {"command", json(server.command).dump()},
      {"args", json(server.args).dump()},
      {"env_vars", names.dump()},
      {"default_tools_approval_mode", "\"approve\""},
      {"required", "true"},
      {"startup_timeout_sec", "10"},
  };
  std::vector<std::string> out;
  for (const auto& [key, value] : entries) {
    out.push_back("-c");
    out.push_back(std::string("mcp_servers.vorne.") + key + "=" + value);
  }
  return out;
}

std::vector<std::string> restricted_overrides(const std::vector<std::string>& grants) {
  std::vector<std::string> out = {"-c", "approval_policy=\"never\"", "-c",
                                  has(grants, "WebSearch") ? "web_search=\"live\"" : "web_search=\"disabled\""};
  for (const char* feature : {"apps", "plugins", "remote_plugin", "image_generation", "multi_agent", "view_image",
                              "skill_search", "sleep_tool", "tool_suggest", "request_permissions_tool", "code_mode",
                              "code_mode_only", "code_mode_prewarm", "shell_snapshot"}) {
    out.push_back("--disable");
    out.push_back(feature);
  }
  out.push_back("--enable");
  out.push_back("code_mode_host");
  if (!has(grants, "Bash")) {
    out.push_back("--disable");
    out.push_back("shell_tool");
  }
  return out;
}

std::string turn_text(const std::string& prompt, const std::string& system_append) {
  auto trimmed = text::trim(system_append);
  if (trimmed.empty()) return prompt;
  return "[System instructions]\n" + trimmed + "\n\n" + prompt;
}

Result<LaunchPlan> prepare(const app_handle::Handle& app, const std::string& prompt,
                           const std::optional<std::string>& project_root, const std::optional<std::string>& session_id,
                           const std::string& model, const std::string& system_append, const mcp_grants::Grants& grants,
                           const std::optional<std::string>& ui_run_id) {
  if (auto only = mcp_grants::vorne_only(grants); !only) return fail(only.error());
  bool resumed = session_id && !session_id->empty();
  // A list that is present but empty still restricts: it leads to a read-only sandbox, web search
  // disabled and no shell tool.
  if (grants) {
    if (resumed) return fail(NO_RESTRICTED_RESUME);
    // The restricted overrides have one web switch, and it follows WebSearch, so WebFetch alone
    // would be lost without a word.
    if (has(*grants, "WebFetch") && !has(*grants, "WebSearch")) return fail(NO_FETCH_ONLY);
  }
  std::string cwd = working_directory(project_root);
  auto args = codex_args(model, cwd, session_id);
  if (grants) {
    if (!has(*grants, "Bash"))
      if (auto it = std::find(args.begin(), args.end(), "workspace-write"); it != args.end()) *it = "read-only";
    auto restricted = restricted_overrides(*grants);
    args.insert(args.begin() + 1, restricted.begin(), restricted.end());
  }
  auto server = mcp_config::scoped_server(app, grants, ui_run_id);
  if (!server) return fail(server.error());
  auto overrides = mcp_overrides(*server);
  // Same insertion point as the restricted group, so these pairs land ahead of it: exec, server
  // pairs, restrictions, base flags.
  args.insert(args.begin() + 1, overrides.begin(), overrides.end());

  LaunchPlan plan;
  plan.program = "codex";
  plan.args = std::move(args);
  plan.env = server->env;
  plan.cwd = std::move(cwd);
  plan.stdin_payload = turn_text(prompt, system_append) + "\n";
  return plan;
}

}  // namespace cli_engine::codex
