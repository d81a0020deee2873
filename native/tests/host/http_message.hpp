#pragma once
// The small part of HTTP/1.1 the test host speaks: request heads in, whole responses out.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_host {

inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr size_t MAX_HEADER_COUNT = 100;
inline constexpr size_t MAX_BODY_BYTES = size_t(64) << 20;

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
  // The target's path, without the query.
  std::string_view path() const;
  bool wants_close() const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
};

Response text_response(int status, std::string text);

// Parses a request head given without its final empty line. A malformed head yields the
// response to send before closing the connection.
std::expected<Request, Response> parse_head(std::string_view head);

std::string serialize(const Response& response, bool with_body = true);

// Decodes %XX escapes; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view s);

// Replaces each invalid UTF-8 sequence by U+FFFD, so text bodies are always UTF-8.
std::string lossy_utf8(std::string_view s);

bool iequals(std::string_view a, std::string_view b);

}  // namespace test_host
