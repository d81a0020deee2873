/*
 * Stateless translation between the shared chat types and Gemini's wire format: three methods
 * build the request and one reads the stream.
 */
#pragma once
// The adapter for the Google Generative Language streaming API (kind "google").
#include "providers/runtime/provider.hpp"

namespace runtime::gemini {

// Includes the version path, since endpoint() appends just "/models/…" to whichever base is used.
inline constexpr const char* DEFAULT_BASE = "https://generativelanguage.googleapis.com/v1beta";

class Gemini final : public provider::Provider {
 public:
  std::string endpoint(const std::string& base, const std::string& model) const override;
  std::vector<std::pair<std::string, std::string>> headers(const std::string& key) const override;
  nlohmann::json body(const provider::ChatRequest& request) const override;
  using Provider::parse_sse_line;
  std::vector<provider::StreamItem> parse_sse_line(std::string_view line) const override;
};

}  // namespace runtime::gemini
