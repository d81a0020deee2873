#pragma once
// The adapter for OpenAI-compatible Chat Completions streams (kinds "openai", "custom",
// "openai_compat" and "nous_oauth").
#include "providers/runtime/provider.hpp"

namespace runtime::openai {

inline constexpr const char* DEFAULT_BASE = "https://api.openai.com/v1";

class OpenAi final : public provider::Provider {
 public:
  std::string endpoint(const std::string& base, const std::string& model) const override;
  std::vector<std::pair<std::string, std::string>> headers(const std::string& key) const override;
  nlohmann::json body(const provider::ChatRequest& request) const override;
  std::vector<provider::StreamItem> parse_sse_line(std::string_view line) const override;
  void parse_sse_line(std::string_view line, std::vector<provider::StreamItem>& out) const override;
};

// A base URL without white space around it and without trailing slashes; `fallback` when empty.
std::string trim_base(const std::string& base, const char* fallback);

}  // namespace runtime::openai
