#pragma once
// What the Canvix studio exchanges with the world beyond the canvas: exports of the bytes it made,
// saved to paths of the user's choosing, and public web pages read for their text. A page fetch
// must never reach this machine or the user's private network: only http(s) URLs without
// credentials, only hosts whose every address is public, connections pinned to the addresses
// tested, and redirects followed by hand with every hop tested again.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/http_client.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace canvix_web {

inline constexpr uint64_t EXPORT_LIMIT = 268'435'456;

// Replaces or creates exactly the file at `path`; its parent must exist. A replaced file keeps its
// permission bits, a new one is private.
Status save_bytes(const std::string& path, std::string_view bytes);

inline constexpr std::size_t MAX_URL_BYTES = 2048;
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr std::size_t MAX_PAGE_BYTES = 2'000'000;
inline constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(20);
inline constexpr auto RESOLVE_TIMEOUT = std::chrono::seconds(10);
inline constexpr const char* USER_AGENT = "Mozilla/5.0 (compatible; VorneDavaduru/1.0; +brand-extract)";
inline constexpr const char* NOT_PUBLIC = "private, loopback, link-local, and reserved hosts are not allowed";

// An IPv4 or IPv6 address in network order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  // Numeric text only ("10.0.0.1", "::1"; no brackets, no name); nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// True unless the address is in a range of this machine, a private or shared network, link-local,
// documentation, benchmarking, multicast or reserved. IPv4-compatible and -mapped, NAT64
// (64:ff9b::/96) and 6to4 (2002::/16) addresses are judged by the IPv4 address inside them;
// local-use NAT64 (64:ff9b:1::/48) and Teredo (2001::/32) are refused, as they hide it.
bool is_public_ip(const IpAddress& ip);

// Trimmed; "https://" for a bare host; at most MAX_URL_BYTES; http or https, no credentials.
Result<url::Url> parse_target(std::string_view text);

// A redirect's Location resolved against the URL that answered it.
Result<url::Url> resolve_location(std::string_view location, const url::Url& base);

struct PublicHost {
  std::string host;
  std::vector<IpAddress> addrs;  // every address of the host, all public
};
// A host written as an IP literal is taken as it is; a name goes to the system resolver (on the
// blocking pool, at most RESOLVE_TIMEOUT).
asio::awaitable<Result<PublicHost>> public_addrs(const url::Url& target);

// The page's body as text (invalid UTF-8 replaced), or the reason it was not fetched.
asio::awaitable<Result<std::string>> fetch_public_html(std::string text);

// The body of a response, refused with `too_large` when it declares or brings more than `limit`
// bytes; a failed read gives the client's text.
asio::awaitable<Result<std::string>> read_capped(http_client::Response& response, std::size_t limit,
                                                 std::string too_large);

void register_commands();

}  // namespace canvix_web
