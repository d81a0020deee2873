#pragma once
// The HTTP client on libcurl. One driver thread runs every transfer on curl's multi interface;
// callers on the task runtime await the response head, then each piece of the body, and never
// block a thread. Each wait is cancellable, so a caller can race it against its own cancel
// signal; dropping a Response closes its connection at once.
//
// Every request: https with certificate and host-name checks, plain http only for a loopback
// host (or a request pinned to tested addresses, see Options); no other scheme, no redirects, no content coding asked for, no "Expect: 100-continue".
// Proxies come from the environment (either case of the names); loopback is never proxied.
// Failure texts never hold the URL's path or query or a header value.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/result.hpp"

namespace http_client {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  // The head, and then each piece of the body, must arrive within this of the previous one.
  std::chrono::milliseconds idle_timeout{120'000};
  // From the start of the request to the end of its body; none by default.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // For fetching pages of public hosts only, whose addresses the caller has resolved and tested:
  // the URL's host is resolved to exactly these numeric addresses (IPv6 without brackets), a
  // socket to any other address is refused as it opens, and plain http goes to any host. Such a
  // request uses no proxy, no test route and no connection of another request.
  std::optional<std::vector<std::string>> pinned_addresses;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name given twice is sent once, with the later value.
  std::vector<Header> headers;
  std::string body;
  Options options;
};

struct Head {
  int status = 0;
  std::optional<std::string> reason;  // the standard phrase of the status, if it has one
  std::vector<Header> headers;        // as received, in order
  // The first value of a header, by name in any case.
  std::optional<std::string> header(std::string_view name) const;
};

// The texts of the failures that the client reports.
inline constexpr const char* loopback_only = "HTTP without TLS is allowed only for loopback servers";

// The standard reason phrase of a status code, if it has one.
std::optional<std::string> reason_phrase(int status);

struct Transfer;

class Response {
 public:
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const Head& head() const { return head_; }
  int status() const { return head_.status; }

  // The next piece of the body; nothing at its end. After an error every call fails alike.
  asio::awaitable<Result<std::optional<std::string>>> next();
  // The rest of the body, refused once it would pass `max_bytes`.
  asio::awaitable<Result<std::string>> read_all(std::size_t max_bytes);

 private:
  friend asio::awaitable<Result<Response>> send(Request request);
  Response(Head head, std::shared_ptr<Transfer> t) : head_(std::move(head)), t_(std::move(t)) {}
  void close();

  Head head_;
  std::shared_ptr<Transfer> t_;
};

// Sends the request and resolves with the response head (the body is read from the Response).
// Pass a named Request (moved in): g++ 12 frees a temporary in a co_await expression twice.
asio::awaitable<Result<Response>> send(Request request);

// Checks the request before anything is sent: scheme, the loopback rule, headers.
Status check(const Request& request);

// Test seams, set only by tests and the test host, never from the environment.
// A route "HOST:PORT:ADDR:PORT" sends connections for HOST:PORT to a loopback ADDR:PORT
// (the name still goes into TLS and the Host header).
Status set_routes(const std::vector<std::string>& routes);
// A CA file that replaces the system's certificate store; none restores the store.
void set_ca_file(std::optional<std::string> path);

}  // namespace http_client
