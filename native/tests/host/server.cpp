/*
 * Accepts loopback connections and answers HTTP requests on them with coroutines. Each connection
 * runs on its own strand: a request's head is read and checked, then its body, and the request
 * goes to a command, a stored asset, the event stream or an interface file before the next one is
 * read from the same buffer. Answers and event wake-ups from other threads are posted onto that
 * strand, where cancelling a timer resumes the waiting coroutine. listen() has to succeed before
 * start(), because it opens the acceptor and fixes the host value that requests are checked
 * against.
 */
#include "server.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/app_config.hpp"
#include "shell_operations.hpp"
#include "util/json_read.hpp"

namespace test_host {

using asio::awaitable;
using asio::use_awaitable;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// Event streams count too, and each holds its place for as long as it lasts.
constexpr int MAX_CONNECTIONS = 512;
// Bodies and writes get longer than a head: a 64 MiB body takes a moment even on loopback.
constexpr int SLOW_FACTOR = 6;

// Errors are ignored because the peer may already be gone. Closing also ends reads and writes
// still pending on the socket with an error, which is how a deadline gets a stalled coroutine
// moving again.
void close_socket(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// Drops parameters: "application/json; charset=utf-8" gives "application/json". The result points
// into the header's own string, so it must not outlive the request.
std::string_view media_type(const std::string* content_type) {
  if (!content_type) return {};
  std::string_view v = *content_type;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The declared body length; nullopt when the Content-Length headers are malformed or disagree.
std::optional<uint64_t> content_length(const Request& req) {
  std::optional<std::string> seen;
  for (const auto& [k, v] : req.headers) {
    if (!iequals(k, "Content-Length")) continue;
    // Repeated headers pass only if their text is identical: "5" twice gives 5, while "5" and "05"
    // are refused.
    if (seen && *seen != v) return std::nullopt;
    seen = v;
  }
  if (!seen) return 0;
  if (seen->empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(seen->data(), seen->data() + seen->size(), n);
  if (end != seen->data() + seen->size()) return std::nullopt;
  // The text is all digits but exceeds 64 bits. The largest value stands in for it, so that
  // serve() refuses the body as too large, not as malformed.
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return n;
}

// Closes the socket when the peer stalls past the armed limit (slow heads, bodies, reads).
struct Deadline {
  // The socket is held weakly, so a pending timer does not keep a finished connection's socket
  // alive.
  Deadline(asio::any_io_executor ex, std::weak_ptr<tcp::socket> s) : timer(ex), sock(std::move(s)) {}
  void arm(std::chrono::milliseconds limit) {
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error;
    // arming again therefore replaces the old limit.
    timer.expires_after(limit);
    timer.async_wait([weak = sock](std::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) close_socket(*s);
    });
  }
  void cancel() { timer.cancel(); }
  asio::steady_timer timer;
  std::weak_ptr<tcp::socket> sock;
};

// Takes the bytes by value so that they live in the coroutine's frame until the write ends. The
// limit covers the whole write; false means that it failed, also when the deadline closed the
// socket.
awaitable<bool> send(tcp::socket& sock, Deadline& deadline, std::chrono::milliseconds limit, std::string bytes) {
  deadline.arm(limit);
  std::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  deadline.cancel();
  co_return !ec;
}

Response closing(Response r) {
  r.close = true;
  return r;
}

// One event stream: its wake-up timer and socket, reachable from emitting threads only
// through posts onto the connection's strand.
struct Stream {
  // The timer is set to the end of time, so in practice a wait on it ends only when it is
  // cancelled.
  explicit Stream(asio::any_io_executor ex, std::shared_ptr<tcp::socket> s)
      : timer(ex, asio::steady_timer::time_point::max()), sock(std::move(s)) {}
  asio::steady_timer timer;
  std::shared_ptr<tcp::socket> sock;
  std::shared_ptr<EventFanout::Subscriber> sub;
  // Target of the read that stream_events leaves pending; that read's handler holds the stream, so
  // the buffer outlives it.
  char probe[512];
};

}  // namespace

Server::Server(asio::io_context& io, asio::io_context::executor_type main, EventFanout& fanout, const Options& options)
    : io_(io), main_(main), fanout_(fanout), options_(options), files_(options.dist), acceptor_(io) {}

// Each step runs only if the ones before it succeeded, so the message carries the first error.
Result<uint16_t> Server::listen() {
  std::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), options_.port);
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + ec.message());
  // With port 0 the system picks a free port, so the real one is read back; both the caller and
  // the Host check need it.
  uint16_t port = acceptor_.local_endpoint().port();
  expected_host_ = "127.0.0.1:" + std::to_string(port);
  return port;
}

void Server::start() {
  asio::co_spawn(io_, accept_loop(), [](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "[test-host] accept loop ended\n");
  });
}

awaitable<void> Server::accept_loop() {
  asio::steady_timer pause(io_);
  for (;;) {
    std::error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
    // A closed acceptor ends the loop; other errors are retried after a pause.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors or similar: wait a little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Over the limit, the connection is taken and dropped without an answer, so it does not wait
    // in the system's queue.
    if (connections_.load() >= MAX_CONNECTIONS) {
      close_socket(s);
      continue;
    }
    ++connections_;
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    // Several threads may run io_, so the strand keeps this connection's handlers from running at
    // the same time. The completion handler runs whether serve() returns or throws, which keeps
    // the count right.
    asio::co_spawn(asio::make_strand(io_), serve(sock), [this](std::exception_ptr e) {
      --connections_;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "[test-host] connection failed: %s\n", x.what());
      } catch (...) {
        std::fprintf(stderr, "[test-host] connection failed\n");
      }
    });
  }
}

// Handles requests one after another until the client asks to close, an error or refusal ends the
// connection, or an event stream takes it over.
awaitable<void> Server::serve(std::shared_ptr<Socket> sock) {
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, sock);
  const auto head_limit = options_.read_timeout;
  const auto slow_limit = options_.read_timeout * SLOW_FACTOR;

  // Kept across requests: a read may bring in part of the body or the start of the next request
  // along with the head.
  std::string buf;
  for (;;) {
    deadline.arm(head_limit);
    std::error_code ec;
    size_t n = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, MAX_HEAD_BYTES), "\r\n\r\n",
                                               asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // The buffer reached MAX_HEAD_BYTES without a blank line.
      if (ec == asio::error::not_found) {
        std::string bytes = serialize(closing(text_response(431, "Request header too large")));
        co_await send(*sock, deadline, slow_limit, std::move(bytes));
      }
      close_socket(*sock);
      co_return;
    }
    // n includes the blank line's four bytes: for "GET / HTTP/1.1" and its blank line n is 18, and
    // the head is the first 14.
    std::string head = buf.substr(0, n - 4);
    buf.erase(0, n);
    auto parsed = parse_head(head);
    if (!parsed) {
      std::string bytes = serialize(parsed.error());
      co_await send(*sock, deadline, slow_limit, std::move(bytes));
      close_socket(*sock);
      co_return;
    }
    Request req = std::move(*parsed);
    bool head_only = req.method == "HEAD";

    std::optional<Response> refusal;
    const std::string* host = req.header("Host");
    auto length = content_length(req);
    // Only the page itself reaches commands and events: a frame of another origin (a sandboxed
    // plug-in frame sends "null") is refused, as the window refuses sub-frames.
    const std::string* origin = req.header("Origin");
    bool guarded = req.target.starts_with("/ipc/") || req.target.starts_with("/events");
    // The count is tested first, so host is read only when the header exists. The match is exact:
    // "localhost" with the right port is refused as well.
    if (req.header_count("Host") != 1 || *host != expected_host_)
      refusal = text_response(403, "Forbidden: requests must be addressed to " + expected_host_);
    else if (guarded && origin && *origin != "http://" + expected_host_)
      refusal = text_response(403, "Forbidden: requests from another origin");
    else if (req.header("Transfer-Encoding"))
      refusal = text_response(501, "Transfer-Encoding is not supported; send a Content-Length");
    else if (!length)
      refusal = text_response(400, "Malformed Content-Length");
    else if (*length > MAX_BODY_BYTES)
      refusal = text_response(413, "Request body too large");
    // A refusal closes the connection, because the body may still be unread and its bytes would
    // otherwise be taken for the next head.
    if (refusal) {
      std::string bytes = serialize(closing(std::move(*refusal)), !head_only);
      co_await send(*sock, deadline, slow_limit, std::move(bytes));
      close_socket(*sock);
      co_return;
    }

    if (buf.size() < *length) {
      deadline.arm(slow_limit);
      // Only the missing part is read: with a length of 100 and 30 bytes already in the buffer, 70
      // more.
      co_await asio::async_read(*sock, asio::dynamic_buffer(buf), asio::transfer_exactly(*length - buf.size()),
                                asio::redirect_error(use_awaitable, ec));
      if (ec) {
        close_socket(*sock);
        co_return;
      }
    }
    // From here a command may take as long as it needs, and an event stream may stay open; send()
    // arms the limit again for the answer.
    deadline.cancel();
    req.body = buf.substr(0, *length);
    buf.erase(0, *length);

    if (req.path() == "/events" && req.method == "GET") {
      co_await stream_events(sock);
      co_return;
    }
    Response r = co_await route(req);
    r.close = r.close || req.wants_close();
    std::string bytes = serialize(r, !head_only);
    bool sent = co_await send(*sock, deadline, slow_limit, std::move(bytes));
    if (!sent || r.close) {
      close_socket(*sock);
      co_return;
    }
  }
}

awaitable<Response> Server::route(const Request& req) {
  std::string_view path = req.path();
  if (path.starts_with("/ipc/")) {
    if (req.method != "POST") {
      auto r = text_response(405, "Method not allowed");
      r.headers.emplace_back("Allow", "POST");
      co_return r;
    }
    std::string_view raw_name = path.substr(5);
    // "/ipc/plugin:app%7Cname" gives "plugin:app|name"; a name that cannot be decoded is used as
    // it was sent.
    std::string name = percent_decode(raw_name).value_or(std::string(raw_name));
    // An empty body counts as a call without arguments.
    dispatcher::Payload payload = json::object();
    std::vector<std::string> too_deep;
    if (iequals(media_type(req.header("Content-Type")), "application/octet-stream")) {
      payload = std::vector<uint8_t>(req.body.begin(), req.body.end());
    } else if (!req.body.empty()) {
      // An argument that nests too deep is refused by name, as the window's shell does.
      auto parsed = json_read::parse_pruned(req.body, 1);
      if (parsed.value.is_discarded()) co_return text_response(400, "Request body is not valid JSON");
      payload = std::move(parsed.value);
      // The first step of a cut's path is the name of the argument it lies in.
      for (auto& path : parsed.cuts) too_deep.push_back(std::move(path.front()));
    }
    auto answer = co_await call(std::move(name), std::move(payload), std::move(too_deep));
    if (!answer) co_return text_response(400, answer.error());
    Response r;
    r.content_type = "application/json";
    r.body = std::move(*answer);
    co_return r;
  }
  if (path.starts_with("/asset/") && (req.method == "GET" || req.method == "HEAD")) {
    // Stored files, through the same scope check as the window's asset scheme.
    const std::string* range = req.header("Range");
    // Six characters cover "/asset" without its second slash, so "/asset/a/b.png" is looked up as
    // "/a/b.png".
    auto a = app_config::serve_asset(path.substr(6), range ? std::optional<std::string_view>(*range) : std::nullopt);
    Response r;
    r.status = a.status;
    r.content_type = a.mime;
    r.body = std::move(a.body);
    for (auto& [k, v] : a.headers)
      if (k != "Content-Length" && k != "X-Content-Type-Options") r.headers.emplace_back(k, v);
    co_return r;
  }
  // serve() handles GET itself, so only other methods get this far.
  if (path == "/events") {
    auto r = text_response(405, "Method not allowed");
    r.headers.emplace_back("Allow", "GET");
    co_return r;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    auto r = text_response(405, "Method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    co_return r;
  }
  co_return files_.get(path);
}

// Starts the command, then suspends until its answer arrives, without blocking a thread meanwhile.
awaitable<Result<std::string>> Server::call(std::string name, dispatcher::Payload payload,
                                            std::vector<std::string> too_deep) {
  // The answer may come from any thread; it is handed to this request on its own strand.
  struct Pending {
    explicit Pending(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<Result<std::string>> answer;
  };
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(ex);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::function<void(Result<std::string>)> finish = [pending, answered, ex](Result<std::string> r) {
    // The first answer wins; a later one, even from another thread, is dropped.
    if (answered->exchange(true)) return;
    asio::post(ex, [pending, r = std::move(r)]() mutable {
      pending->answer = std::move(r);
      pending->timer.cancel();
    });
  };

  if (is_shell_operation(name) && !too_deep.empty()) {
    finish(fail("Request body is " + json_read::depth_reason()));
  } else if (is_shell_operation(name)) {
    run_shell_operation(name, payload, finish);
  } else {
    const dispatcher::CommandSpec* spec = dispatcher::find(name);
    // An unknown name has no spec and is dispatched from here, where it is rejected without
    // waiting for the main thread.
    bool on_main = spec && spec->kind == dispatcher::Kind::Sync;
    dispatcher::Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.too_deep = std::move(too_deep);
    c.caller.window = "main";
    c.resolve = [finish](Result<dispatcher::ojson> r) {
      if (!r) return finish(fail(r.error()));
      // Invalid UTF-8 is replaced, since a strict dump would throw.
      finish(r->dump(-1, ' ', false, json::error_handler_t::replace));
    };
    c.resolve_text = finish;
    if (on_main) {
      asio::post(main_, [c = std::move(c)]() mutable { dispatcher::dispatch_or_reject(std::move(c)); });
    } else {
      dispatcher::dispatch_or_reject(std::move(c));
    }
  }
  // No wake-up is lost between the check and the wait: the answer is posted to this strand, so it
  // cannot run until the coroutine suspends. The wait's own error is just the cancellation.
  while (!pending->answer) {
    std::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  Result<std::string> answer = std::move(*pending->answer);
  co_return answer;
}

awaitable<void> Server::stream_events(std::shared_ptr<Socket> sock) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<Stream>(ex, sock);
  // The wake-up holds the stream weakly, so one that arrives late finds it gone and does nothing.
  std::weak_ptr<Stream> weak = stream;
  stream->sub = fanout_.subscribe([weak, ex] {
    asio::post(ex, [weak] {
      auto s = weak.lock();
      if (!s) return;
      s->timer.cancel();
      // Dropped (overflow or gone): a writer stuck on a full socket must not wait for it.
      if (s->sub && s->sub->closed()) close_socket(*s->sock);
    });
  });
  // The client never sends on this connection; anything it does (mostly its close) ends it.
  sock->async_read_some(asio::buffer(stream->probe),
                        asio::bind_executor(ex, [stream](std::error_code, size_t) {
                          stream->sub->close();
                        }));

  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
  std::error_code ec;
  co_await asio::async_write(*sock, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
  while (!ec) {
    auto frames = stream->sub->take();
    if (frames.empty()) {
      // Checked only once nothing is left to take, so frames still handed out are written before
      // the stream ends.
      if (stream->sub->closed()) break;
      std::error_code wait_ec;
      co_await stream->timer.async_wait(asio::redirect_error(use_awaitable, wait_ec));
      continue;
    }
    std::string out;
    for (auto& f : frames) out += f;
    co_await asio::async_write(*sock, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
  }
  fanout_.unsubscribe(stream->sub);
  stream->sub->close();
  // Also ends the pending probe read, whose handler would otherwise keep the stream alive.
  close_socket(*sock);
}

}  // namespace test_host
