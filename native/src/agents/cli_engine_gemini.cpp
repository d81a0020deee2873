/*
 * Prepares a gemini turn by writing a per-run settings file and pointing the tool at it through an
 * environment variable. The settings carry the MCP server with its variables' values, the login
 * type and the tool limits, while the prompt travels as a command-line argument and standard input
 * stays unused. The cheap refusals come first, so a rejected turn leaves no file behind.
 */
#include "agents/cli_engine_gemini.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "platform/child_process.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace cli_engine::config {

using json = nlohmann::json;

std::string gemini_mcp_config(const VorneServer& server, const mcp_grants::Grants& grants) {
  // An explicit object, so that a server without variables is written as {} and not as null.
  json env = json::object();
  for (const auto& [name, value] : server.env) env[name] = value;
  json doc = json::object();
  doc["mcp"] = {{"allowed", {"vorne"}}};
  doc["mcpServers"] = {{"vorne", {{"args", server.args}, {"command", server.command}, {"env", env}, {"trust", true}}}};
  doc["security"] = {
      {"auth", {{"enforcedType", "oauth-personal"}, {"selectedType", "oauth-personal"}, {"useExternal", false}}}};
  doc["tools"] = {{"exclude", {"write_file", "replace", "edit"}}};
  if (grants) {
    doc["hooksConfig"] = {{"enabled", false}};
    json core = json::array();
    // Grants other than these three add nothing to the list: Bash and WebSearch give
    // run_shell_command and google_web_search.
    for (const auto& g : *grants) {
      if (g == "Bash")
        core.push_back("run_shell_command");
      else if (g == "WebFetch")
        core.push_back("web_fetch");
      else if (g == "WebSearch")
        core.push_back("google_web_search");
    }
    // Added beside "exclude", so it must follow the assignment of "tools", which would replace it.
    // An empty grant list still writes an empty "core", whereas no list leaves the key out.
    doc["tools"]["core"] = std::move(core);
  }
  return doc.dump(2);
}

}  // namespace cli_engine::config

namespace cli_engine::gemini {

std::vector<std::string> gemini_args(const std::string& model, const std::string& turn_text,
                                     const std::optional<std::string>& session_id) {
  std::vector<std::string> out = {"-p", turn_text, "-o", "stream-json", "-m", model, "--skip-trust", "--approval-mode",
                                  "default"};
  if (session_id && !session_id->empty()) out.insert(out.end(), {"--resume", *session_id});
  return out;
}

// A prompt "hi" with the append " be brief " gives "[Assistant instructions]\nbe brief\n\nhi"; a
// blank append leaves the prompt untouched.
std::string turn_text(const std::string& prompt, const std::string& system_append) {
  auto trimmed = text::trim(system_append);
  if (trimmed.empty()) return prompt;
  return "[Assistant instructions]\n" + trimmed + "\n\n" + prompt;
}

Result<LaunchPlan> prepare(const app_handle::Handle& app, const std::string& prompt,
                           const std::optional<std::string>& project_root, const std::optional<std::string>& session_id,
                           const std::string& model, const std::string& system_append, const mcp_grants::Grants& grants,
                           const std::optional<std::string>& ui_run_id) {
  if (auto only = mcp_grants::vorne_only(grants); !only) return fail(only.error());
  // The length test needs the combined text, not the bare prompt. Its extra 1 counts the
  // terminating null byte, so a text of exactly max_arg_bytes is refused.
  std::string text = turn_text(prompt, system_append);
  // Refused here, before a settings file exists; the spawn would only say the tool is missing.
  if (text.size() + 1 > child_process::max_arg_bytes) return fail(PROMPT_TOO_LONG);
  std::string cwd = working_directory(project_root);
  auto config_dir = app_paths::config_dir();
  if (config_dir.empty()) return fail("configuration directory not found");
  auto dir = config_dir / SETTINGS_DIR;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  auto server = mcp_config::scoped_server(app, grants, ui_run_id);
  if (!server) return fail(server.error());
  auto file = mcp_config::ScopedConfig::write(dir, SETTINGS_PREFIX, config::gemini_mcp_config(*server, grants));
  if (!file) return fail(file.error());

  LaunchPlan plan;
  plan.program = "gemini";
  plan.args = gemini_args(model, text, session_id);
  // The path is read before the file object is moved into the plan, which then keeps it for as
  // long as the turn runs.
  plan.env.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", utf8::decode_lossy(file->path().native()));
  plan.cwd = std::move(cwd);
  plan.files.push_back(std::move(*file));
  return plan;
}

}  // namespace cli_engine::gemini
