/*
 * Turns the text of an HTTP request head into a checked Request, and a Response back into the
 * bytes to send. parse_head splits and validates the head, then either copies the pieces into a
 * Request, leaving its body empty, or returns a ready error Response with close set, which
 * serialize can write like any other. The lookups on Request work on the headers it stored. Text
 * bodies pass through lossy_utf8 on their way into a Response. Nothing here does I/O or keeps
 * state between calls.
 */
#include "http_message.hpp"

#include <cctype>

namespace test_host {
namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can be.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Strips only spaces and tabs; the result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

Response bad_request(std::string text) {
  auto r = text_response(400, std::move(text));
  r.close = true;
  return r;
}

}  // namespace

// The casts keep bytes above 0x7F from reaching std::tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The pointer leads into `headers`, so it lasts only until that vector changes. Null means the
// header is absent, while a header with no value gives an empty string.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// Reveals repeated headers, which header() hides by returning the first match.
size_t Request::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name);
  return n;
}

// Without a '?', find gives npos and the whole target is returned. The view points into `target`
// and is not percent-decoded: "/a%20b?x=1" gives "/a%20b".
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// The default depends on the version: HTTP/1.0 closes unless told "keep-alive", HTTP/1.1 stays
// open unless told "close".
bool Request::wants_close() const {
  const std::string* c = header("Connection");
  if (version == "HTTP/1.0") return !(c && iequals(*c, "keep-alive"));
  return c && iequals(*c, "close");
}

Response text_response(int status, std::string text) {
  Response r;
  r.status = status;
  r.body = lossy_utf8(text);
  return r;
}

std::expected<Request, Response> parse_head(std::string_view head) {
  Request req;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so "GET  / HTTP/1.1" with a doubled space is refused rather
  // than read with an empty target.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(bad_request("Malformed request line"));
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // Only targets starting with '/' pass; "*" and full URLs get a 400.
  if (!is_token(method) || target.empty() || target.front() != '/')
    return std::unexpected(bad_request("Malformed request line"));
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return std::unexpected(bad_request("Malformed request line"));
  // The comparison is case-sensitive: "HTTP/2.0" gets a 505, but "http/1.1" gets a 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (version.starts_with("HTTP/")) {
      auto r = text_response(505, "HTTP version not supported");
      r.close = true;
      return std::unexpected(r);
    }
    return std::unexpected(bad_request("Malformed request line"));
  }
  req.method = method;
  req.target = target;
  req.version = version;

  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // Only the first colon splits, so "Host: localhost:8080" keeps its port in the value.
    size_t colon = h.find(':');
    // Folded continuation lines and names with spaces are refused, as they can smuggle headers.
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon)))
      return std::unexpected(bad_request("Malformed header line"));
    std::string_view value = trim(h.substr(colon + 1));
    // A lone CR or LF within the line is caught here, since only the pair ends a line. Tabs inside
    // a value are allowed.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected(bad_request("Malformed header line"));
    // Checked before adding, so the 100th header is accepted and the 101st gets a 431.
    if (req.headers.size() >= MAX_HEADER_COUNT) {
      auto r = text_response(431, "Too many header fields");
      r.close = true;
      return std::unexpected(r);
    }
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  return req;
}

std::string serialize(const Response& response, bool with_body) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  // Counts the body even when `with_body` is false, so a reply sent without its body still states
  // the full length.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  out += response.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (with_body) out += response.body;
  return out;
}

// '+' is left as it is, and the decoded bytes may be anything, including NUL or invalid UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: in "%4", 0 + 2 reaches the size 2 and fails, while "%41" passes and
    // gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds for the second byte only. The lead bytes that narrow them rule out overlong forms
    // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // Stray continuation bytes and leads that can never be valid (C0, C1, F5 to FF) are replaced
    // one by one.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Consume the longest valid prefix of the sequence; one replacement for it when it breaks off.
    size_t j = 1;
    while (j < len && i + j < n) {
      unsigned char b = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++j;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The byte that broke the sequence is not consumed, so it is examined afresh: E2 82 41 stops
    // at j = 2 and becomes one U+FFFD followed by 'A'. As j starts at 1, the loop always advances.
    i += j;
  }
  return out;
}

}  // namespace test_host
