/*
 * Writes exported bytes to a file and fetches web pages from hosts whose addresses are public. A
 * fetch normalises the given text with parse_target, has public_addrs look up and judge every
 * address of the host, and hands the request those same addresses as pinned ones. Redirects are
 * followed by hand: each Location goes through resolve_location and then the same checks as the
 * first address. The body is read piece by piece under a size limit and decoded leniently as
 * UTF-8.
 */
#include "canvas/canvix_web.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "accounts/codex_subscription.hpp"
#include "core/dispatcher.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace canvix_web {

Status save_bytes(const std::string& path, std::string_view bytes) {
  if (bytes.size() > EXPORT_LIMIT) return fail("Export exceeds the 256MB save limit.");
  // Exports read like any file the user saves: a new one is 0666 less the umask.
  return fs_ops::atomic_write_bytes(path, bytes, 0666);
}

// Tries IPv4 first, kept in the first four bytes; IPv6 fills all sixteen. The copy gives inet_pton
// the terminated string it needs. Host names and bracketed IPv6 yield nothing.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

namespace {

bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr Range refused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
  };
  for (auto r : refused)
    if ((a >> (32 - r.bits)) == (r.base >> (32 - r.bits))) return false;
  return true;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, int at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

std::uint16_t group(const std::array<std::uint8_t, 16>& b, int i) { return std::uint16_t(b[2 * i] << 8 | b[2 * i + 1]); }

}  // namespace

bool is_public_ip(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return public_v4(v4_at(b, 0));
  bool first_four_zero = true;
  for (int i = 0; i < 4; ++i) first_four_zero = first_four_zero && group(b, i) == 0;
  std::uint16_t g4 = group(b, 4), g5 = group(b, 5);
  // Compatible ::a.b.c.d, mapped ::ffff:a.b.c.d and translated ::ffff:0:a.b.c.d all carry
  // their IPv4 address in the last four bytes.
  if (first_four_zero && ((g4 == 0 && (g5 == 0 || g5 == 0xffff)) || (g4 == 0xffff && g5 == 0)))
    return public_v4(v4_at(b, 12));
  std::uint16_t g0 = group(b, 0), g1 = group(b, 1), g2 = group(b, 2);
  if (g0 == 0x0064 && g1 == 0xff9b) {
    if (g2 == 0x0001) return false;  // local-use NAT64: the network behind it is the user's own
    // The IPv4 address is taken from the last four bytes only when groups 2 to 5 are zero:
    // 64:ff9b::c0a8:105 is judged as 192.168.1.5.
    bool well_known = true;
    for (int i = 2; i < 6; ++i) well_known = well_known && group(b, i) == 0;
    if (well_known) return public_v4(v4_at(b, 12));
  }
  // 6to4 keeps the IPv4 address right after its prefix, in bytes 2 to 5: 2002:c0a8:105:: holds
  // 192.168.1.5.
  if (g0 == 0x2002) return public_v4(v4_at(b, 2));
  if (g0 == 0x2001 && (g1 == 0x0000 || g1 == 0x0db8)) return false;  // Teredo, documentation
  // The masks keep the prefix bits of link-local fe80::/10, multicast ff00::/8 and unique local
  // fc00::/7: febf & ffc0 is fe80, so febf:: is refused.
  if ((g0 & 0xffc0) == 0xfe80) return false;
  if ((g0 & 0xff00) == 0xff00) return false;
  if ((g0 & 0xfe00) == 0xfc00) return false;
  return true;
}

Result<url::Url> parse_target(std::string_view raw) {
  std::string text = text::trim(raw);
  if (text.empty()) return fail("empty url");
  if (text.find("://") == std::string::npos) {
    std::size_t slashes = text.find_first_not_of('/');
    text = "https://" + text.substr(slashes == std::string::npos ? text.size() : slashes);
  }
  if (text.size() > MAX_URL_BYTES) return fail("url is too long");
  auto u = url::parse(text);
  if (!u) return fail("invalid url: " + u.error());
  if (u->scheme != "http" && u->scheme != "https") return fail("only http and https URLs are allowed");
  if (!u->username.empty() || !u->password.empty()) return fail("URLs containing credentials are not allowed");
  // public_addrs dereferences the host without a check and relies on this test.
  if (!u->host || u->host->empty()) return fail("url has no host");
  return u;
}

Result<url::Url> resolve_location(std::string_view location, const url::Url& base) {
  std::string loc = text::trim(location);
  // A scheme of its own makes the Location absolute, except the base's own special scheme
  // followed by something other than a slash ("http:page"), which is relative.
  std::size_t p = 0;
  if (!loc.empty() && std::isalpha((unsigned char)loc[0]))
    while (p < loc.size() && (std::isalnum((unsigned char)loc[p]) || loc[p] == '+' || loc[p] == '-' || loc[p] == '.'))
      ++p;
  if (p > 0 && p < loc.size() && loc[p] == ':') {
    std::string scheme = loc.substr(0, p);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    bool relative = scheme == base.scheme && (p + 1 == loc.size() || (loc[p + 1] != '/' && loc[p + 1] != '\\'));
    if (!relative) return url::parse(loc);
    loc.erase(0, p + 1);
  }
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // With a base of /a/b?q, "c" gives /a/c, "?r" gives /a/b?r, "#f" gives /a/b?q#f, "/d" replaces
  // path and query, and "//h/d" keeps only the scheme. An empty Location means the base without
  // its fragment.
  std::string origin = base.scheme + "://" + base.host_port();
  std::string joined;
  if (loc.size() >= 2 && slash(loc[0]) && slash(loc[1])) joined = base.scheme + ":" + loc;
  else if (!loc.empty() && slash(loc[0])) joined = origin + loc;
  else if (loc.empty()) joined = origin + base.path + (base.query ? "?" + *base.query : "");
  else if (loc[0] == '?') joined = origin + base.path + loc;
  else if (loc[0] == '#') joined = origin + base.path + (base.query ? "?" + *base.query : "") + loc;
  else joined = origin + base.path.substr(0, base.path.rfind('/') + 1) + loc;
  return url::parse(joined);
}

namespace {

std::optional<IpAddress> literal_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return IpAddress::parse(host.substr(1, host.size() - 2));
  return IpAddress::parse(host);
}

// getaddrinfo on the blocking pool; a resolver that does not answer in time is left to finish
// on its own while the caller goes on.
asio::awaitable<Result<std::vector<IpAddress>>> resolve(std::string host, std::uint16_t port) {
  tasks::OneShot<Result<std::vector<IpAddress>>> answer;
  // Captures by value, because after a timeout the task can outlive this coroutine's frame.
  asio::post(tasks::blocking_pool(), [host, port, answer]() mutable {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
      answer.send(fail(std::string("could not resolve host: ") + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc))));
      return;
    }
    std::vector<IpAddress> out;
    for (auto* a = list; a; a = a->ai_next) {
      IpAddress ip;
      if (a->ai_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      } else if (a->ai_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    freeaddrinfo(list);
    answer.send(std::move(out));
  });
  auto got = co_await tasks::with_timeout(answer.receive(), RESOLVE_TIMEOUT);
  if (!got || !*got) co_return fail("could not resolve host: timed out");
  co_return std::move(**got);
}

}  // namespace

// One non-public address refuses the whole host, since a connection could go to any in the list. A
// literal address skips the lookup but not the test.
asio::awaitable<Result<PublicHost>> public_addrs(const url::Url& target) {
  PublicHost out{*target.host, {}};
  if (auto ip = literal_host(out.host)) {
    out.addrs.push_back(*ip);
  } else {
    auto addrs = co_await resolve(out.host, target.port_or_default());
    if (!addrs) co_return fail(addrs.error());
    out.addrs = std::move(*addrs);
  }
  if (out.addrs.empty()) co_return fail("host resolved to no addresses");
  for (const auto& ip : out.addrs)
    if (!is_public_ip(ip)) co_return fail(NOT_PUBLIC);
  co_return out;
}

asio::awaitable<Result<std::string>> read_capped(http_client::Response& response, std::size_t limit,
                                                 std::string too_large) {
  if (auto declared = response.head().header("Content-Length")) {
    std::string_view v = *declared;
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    // Leading zeros go first so that they do not count as digits; the 18-digit bound then keeps
    // stoull within 64 bits. A header that is not all digits is ignored, as the loop below
    // enforces the limit on its own.
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
    // Past 18 significant digits a length is over any limit whatever they say.
    if (digits && (v.size() > 18 || (!v.empty() && std::stoull(std::string(v)) > limit))) co_return fail(too_large);
  }
  std::string body;
  body.reserve(std::min<std::size_t>(limit, 65'536));
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) co_return body;
    // Tested before appending, so the body never grows past the limit; exactly `limit` bytes pass.
    if (body.size() + (*piece)->size() > limit) co_return fail(too_large);
    body += **piece;
  }
}

asio::awaitable<Result<std::string>> fetch_public_html(std::string text) {
  auto target = parse_target(text);
  if (!target) co_return fail(target.error());
  // `hop` counts the redirects already followed, so up to MAX_REDIRECTS + 1 requests go out, each
  // with a REQUEST_TIMEOUT of its own.
  for (int hop = 0;; ++hop) {
    auto host = co_await public_addrs(*target);
    if (!host) co_return fail(host.error());
    http_client::Request req;
    url::Url sent = *target;
    // A fragment is no part of an HTTP request, so it is cut from the copy that is sent.
    sent.fragment.reset();
    req.url = sent.href();
    req.headers = {{"User-Agent", USER_AGENT}};
    req.options.overall_timeout = REQUEST_TIMEOUT;
    // Passes on exactly the addresses just judged, as a fresh lookup could give a different
    // answer.
    req.options.pinned_addresses.emplace();
    for (const auto& ip : host->addrs) req.options.pinned_addresses->push_back(ip.text());
    auto response = co_await http_client::send(std::move(req));
    if (!response) co_return fail(response.error());
    int status = response->status();
    if (status >= 300 && status <= 399) {
      if (hop == MAX_REDIRECTS) co_return fail("too many redirects");
      auto location = response->head().header("Location");
      if (!location) co_return fail("redirect had no Location header");
      // Refuses control characters other than tab, DEL and non-ASCII bytes before the value is
      // read as a URL.
      for (unsigned char c : *location)
        if ((c < 0x20 && c != '\t') || c >= 0x7f) co_return fail("redirect Location was not valid text");
      auto next = resolve_location(*location, *target);
      if (!next) co_return fail("invalid redirect target: " + next.error());
      // Going back through parse_target makes a redirect to another scheme, or one with
      // credentials, fail like a typed address; the next turn then checks its host.
      target = parse_target(next->href());
      if (!target) co_return fail(target.error());
      continue;
    }
    if (status < 200 || status > 299) co_return fail("HTTP " + codex_subscription::status_text(status));
    std::string too_large = "response exceeds " + std::to_string(MAX_PAGE_BYTES) + " bytes";
    auto body = co_await read_capped(*response, MAX_PAGE_BYTES, std::move(too_large));
    if (!body) co_return fail(body.error());
    co_return utf8::decode_lossy(*body);
  }
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  dispatcher::register_sync("canvix_save_bytes", [](const Args& a, const Caller&) {
    // `raw` must stay alive through the call, since save_bytes gets only a view of it.
    auto raw = a.bytes("bytes");
    return dispatcher::null_or_error(
        save_bytes(a.str("path"), std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
  });
  dispatcher::register_async("canvix_fetch_url", [](Args a, Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    auto page = co_await fetch_public_html(a.str("url"));
    if (!page) co_return fail(page.error());
    co_return dispatcher::ojson(std::move(*page));
  });
}

}  // namespace canvix_web
