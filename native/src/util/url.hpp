#pragma once
// URL parsing as browsers do it (the WHATWG URL standard), complete for the schemes with an
// authority (http, https, ws, wss, ftp); "file" and schemes without an authority are parsed
// only as far as their scheme, which is enough to refuse them. Also the loopback rule that
// decides where plain HTTP may go.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized: lower-case ASCII, "[v6]" or dotted IPv4
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;  // serialized, starting with "/" for authority schemes
  std::optional<std::string> query;  // without "?"; empty and none differ
  std::optional<std::string> fragment;  // without "#"
  // False for schemes parsed only as far as their scheme: then only `scheme` and href are set.
  bool has_authority = true;

  // The serialization (what a browser shows as href).
  std::string href() const;
  // Host and port the way a Host header carries them.
  std::string host_port() const;
  std::uint16_t port_or_default() const;

 private:
  friend Result<Url> parse(std::string_view);
  std::string raw_;  // the cleaned input of a scheme parsed only as far as its scheme
};

// An absolute URL or the error text "invalid URL".
Result<Url> parse(std::string_view input);

// The scheme's default port, or none for schemes without one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// "localhost" exactly, or (brackets removed) an IPv4 address 127.x.y.z or the IPv6 address ::1.
// A trailing dot, a sub-domain of localhost or any other name is not loopback.
bool is_loopback_host(std::string_view host);

// The refusal of a base URL for a model provider: user name, password, query or fragment, or
// any scheme but https unless http on a loopback host. Answers the refusal text or nothing.
inline constexpr std::string_view provider_url_refusal =
    "Provider URLs require HTTPS (HTTP is allowed only for loopback servers), without embedded "
    "credentials, query or fragment";
Status check_provider_url(const Url& u);

// A provider's base URL text: parsed ("Configure a valid provider URL" when it is not an
// absolute URL, the empty text included), then checked as above.
Result<Url> parse_provider_base(std::string_view text);

}  // namespace url
