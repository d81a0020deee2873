#pragma once
// The loopback HTTP server of the test host: command calls, the event stream and the
// interface's files, for requests addressed to exactly 127.0.0.1:PORT.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/dispatcher.hpp"
#include "event_fanout.hpp"
#include "http_message.hpp"
#include "static_files.hpp"
#include "util/result.hpp"

namespace test_host {

struct Options {
  uint16_t port = 0;
  std::optional<std::filesystem::path> dist;
  // How long a request head may take to arrive (also the idle limit between requests).
  std::chrono::milliseconds read_timeout{10000};
};

class Server {
 public:
  // Synchronous commands are posted to `main`, whose one thread runs them in arrival order.
  Server(asio::io_context& io, asio::io_context::executor_type main, EventFanout& fanout, const Options& options);

  // Binds 127.0.0.1 and returns the bound port.
  Result<uint16_t> listen();
  void start();

 private:
  using Socket = asio::ip::tcp::socket;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Socket> sock);
  asio::awaitable<Response> route(const Request& req);
  asio::awaitable<Result<std::string>> call(std::string name, dispatcher::Payload payload,
                                            std::vector<std::string> too_deep = {});
  asio::awaitable<void> stream_events(std::shared_ptr<Socket> sock);

  asio::io_context& io_;
  asio::io_context::executor_type main_;
  EventFanout& fanout_;
  Options options_;
  StaticFiles files_;
  asio::ip::tcp::acceptor acceptor_;
  std::string expected_host_;
  std::atomic<int> connections_{0};
};

}  // namespace test_host
