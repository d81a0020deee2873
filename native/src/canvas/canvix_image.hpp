#pragma once
// Image generation for the Canvix design canvas: one image from a text prompt through an
// OpenAI-compatible images endpoint or Google's image prediction (each with a key from the
// keychain), or through the ChatGPT subscription that the Codex tool is logged in with.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "util/result.hpp"

namespace canvix_image {

inline constexpr const char* OPENAI_ROOT = "https://api.openai.com/v1";
inline constexpr const char* GOOGLE_ROOT = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr const char* NO_KEY = "no API key configured for this provider";
// Both key paths hold a reply to what the subscription path allows.
inline constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(180);
inline constexpr std::size_t REPLY_LIMIT = 67'108'864;
inline constexpr const char* REPLY_TOO_LARGE = "image provider response exceeded 64 MB";

struct GeneratedImage {
  std::string b64;   // base64 text exactly as the provider sent it
  std::string mime;  // its media type
  bool operator==(const GeneratedImage&) const = default;
};
nlohmann::ordered_json to_json(const GeneratedImage& image);

// The command's arguments, all required.
struct ImageRequest {
  std::string provider_kind;  // "codex_cli", "google", or anything else for OpenAI-compatible
  std::string base_url;
  std::string key_ref;
  std::string model;
  std::string prompt;
  std::string size;
};

// The request bodies (keys sorted, as they are sent) and the OpenAI-compatible headers.
nlohmann::json openai_image_body(const std::string& model, const std::string& prompt, const std::string& size);
std::vector<http_client::Header> openai_image_headers(std::string_view key);
nlohmann::json imagen_body(const std::string& prompt, const std::string& aspect_ratio);

// "1:1", "3:4", "4:3", "9:16" or "16:9": the nearest to WIDTHxHEIGHT ("x", "X" or "×"), the
// earlier on a tie; "1:1" for anything unreadable.
std::string size_to_aspect(std::string_view size);

// The API root of a key path: `base_url` trimmed, without trailing "/", else `fallback`.
std::string api_base(std::string_view base_url, const char* fallback);

// The reply's own error message first, then data[0].b64_json; an image URL or a reply without
// image data is an error. Looks at no status code and neither decodes nor checks the base64.
Result<GeneratedImage> parse_openai_image(const nlohmann::json& reply);
// The same for a Google prediction reply; its own mimeType wins over "image/png".
Result<GeneratedImage> parse_imagen(const nlohmann::json& reply);

asio::awaitable<Result<GeneratedImage>> generate(ImageRequest request);

void register_commands();

}  // namespace canvix_image
