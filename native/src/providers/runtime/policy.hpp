#pragma once
// Which provider a turn talks to and where: the provider row, the model catalogue and the URL
// rules. Read afresh before every request and every tool call; nothing is cached.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/runtime/provider.hpp"
#include "util/result.hpp"

namespace runtime::policy {

inline constexpr const char* NOUS_BASE = "https://inference-api.nousresearch.com/v1";
inline constexpr std::size_t CATALOG_LIMIT = 1'000'000;
inline constexpr std::size_t ARGUMENTS_LIMIT = 512 * 1024;

struct RuntimeConfig {
  std::string kind;
  std::string key_ref;
  std::string endpoint;
  bool operator==(const RuntimeConfig&) const = default;
};

// The request URL for a kind, base URL and model, or the refusal text.
Result<std::string> endpoint(const std::string& kind, const std::string& base_url, const std::string& model);

// The configuration of an enabled provider and one of its catalogue's models, read from the
// database in `config_dir`.
Result<RuntimeConfig> load_from(const std::filesystem::path& config_dir, const std::string& provider_id,
                                const std::string& model);
// The same in the application's configuration directory.
Result<RuntimeConfig> load(const std::string& provider_id, const std::string& model);

// The adapter of a kind: Gemini for "google", the OpenAI-compatible one for every other.
std::unique_ptr<provider::Provider> adapter_for(const std::string& kind);

using Dispatcher = std::function<Result<std::string>(std::string_view name, const nlohmann::json& arguments)>;
// A call runs only when the turn offered its tool and its arguments are a JSON object of at
// most 512 KiB.
Result<std::string> dispatch_authorized(const provider::ToolCall& call, const std::vector<tools::ToolDef>& tools,
                                        const Dispatcher& dispatch);

}  // namespace runtime::policy
