// vorne-test-host: the dispatcher, the event stream and the interface's files over loopback
// HTTP, so that browser and native tests talk to the app exactly as the page does.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "accounts/connector_status.hpp"
#include "app/commands.hpp"
#include "app/modes.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "event_fanout.hpp"
#include "mcp/db_watch.hpp"
#include "mcp/ui_bridge.hpp"
#include "platform/http_client.hpp"
#include "server.hpp"
#include "store/sql_access.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: vorne-test-host [--port PORT] [--dist DIR] [--read-timeout-ms MS] [--ui-bridge]\n"
    "                       [--ui-bridge-wait-ms MS] [--probe-limit-ms MS]\n"
    "                       [--route HOST:PORT:127.0.0.1:PORT]... [--ca-file PATH]\n";

bool parse_uint(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::stoul(text);
  return out <= max;
}

void run_forever(asio::io_context& io, const char* what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[test-host] %s: %s\n", what, e.what());
    } catch (...) {
      std::fprintf(stderr, "[test-host] %s failed\n", what);
    }
  }
}

// Wakes the thread that takes batches from the event queue.
struct EventPump {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
};

}  // namespace

namespace test_host {
// The host's loops, event fan-out and server live until the process ends; held here, they stay
// reachable to the end rather than read as leaked. Outside the unnamed namespace, so that the
// compiler keeps these stores that nothing in this file reads.
struct Kept {
  asio::io_context* main_loop = nullptr;
  asio::io_context* io = nullptr;
  EventFanout* fanout = nullptr;
  Server* server = nullptr;
};
Kept KEPT;
}  // namespace test_host

int main(int argc, char** argv) {
  // The agent tools of a turn start this executable as their MCP server, as they would the app.
  if (argc >= 2 && std::strcmp(argv[1], "--mcp-serve") == 0) return modes::mcp_serve_main();
  std::signal(SIGPIPE, SIG_IGN);
  dispatcher::set_wiring(commands::register_all);

  test_host::Options options;
  std::string port_text;
  bool ui_bridge_wanted = false;
  ui_bridge::Options bridge_options;
  std::vector<std::string> routes;
  if (const char* p = std::getenv("VORNE_TEST_HOST_PORT"); p && *p) port_text = p;
  if (const char* d = std::getenv("VORNE_DIST_DIR"); d && *d) options.dist = d;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (arg == "--port" && value(v)) {
      port_text = v;
    } else if (arg == "--dist" && value(v)) {
      options.dist = v;
    } else if (arg == "--route" && value(v)) {
      // Outgoing HTTP for HOST:PORT goes to a loopback stand-in instead.
      routes.push_back(v);
    } else if (arg == "--ca-file" && value(v)) {
      http_client::set_ca_file(v);
    } else if (arg == "--ui-bridge") {
      ui_bridge_wanted = true;
    } else if (arg == "--ui-bridge-wait-ms" && value(v) && parse_uint(v, 3'600'000, n) && n > 0) {
      // How long the bridge waits for the page's answer; a slow test machine stretches it.
      bridge_options.answer_wait = std::chrono::milliseconds(n);
    } else if (arg == "--probe-limit-ms" && value(v) && parse_uint(v, 3'600'000, n) && n > 0) {
      // How long a tool may take to answer "--version" and the like (10 s in the app).
      connector_status::set_default_limit(std::chrono::milliseconds(n));
    } else if (arg == "--read-timeout-ms" && value(v) && parse_uint(v, 3'600'000, n) && n > 0) {
      options.read_timeout = std::chrono::milliseconds(n);
    } else {
      std::fputs(USAGE, stderr);
      return 2;
    }
  }
  if (auto r = http_client::set_routes(routes); !r) {
    std::fprintf(stderr, "[test-host] %s\n", r.error().c_str());
    return 2;
  }
  if (!port_text.empty()) {
    unsigned long n = 0;
    if (!parse_uint(port_text, 65535, n)) {
      std::fprintf(stderr, "[test-host] invalid port: %s\n", port_text.c_str());
      return 2;
    }
    options.port = static_cast<uint16_t>(n);
  }
  if (options.dist && !std::filesystem::is_directory(*options.dist))
    std::fprintf(stderr, "[test-host] no interface directory at %s; every file answers 404\n", options.dist->c_str());

  // Never destroyed: request and runtime threads may still touch them while the process exits.
  auto* main_loop = new asio::io_context(1);
  auto* io = new asio::io_context();
  auto* fanout = new test_host::EventFanout();
  auto* server = new test_host::Server(*io, main_loop->get_executor(), *fanout, options);
  test_host::KEPT = {main_loop, io, fanout, server};

  auto port = server->listen();
  if (!port) {
    std::fprintf(stderr, "[test-host] %s\n", port.error().c_str());
    return 1;
  }
  // Events reach the page as they do in the window: from the same queue, a batch within its
  // budget at a time, the next once the streams have written the last and a frame has passed.
  auto* queue = new events::Queue();
  auto* pump = new EventPump{};
  queue->set_wake([pump] {
    {
      std::lock_guard lock(pump->mutex);
      pump->woken = true;
    }
    pump->cv.notify_one();
  });
  events::set_queue(queue);
  std::thread([queue, pump, fanout] {
    for (;;) {
      {
        std::unique_lock lock(pump->mutex);
        pump->cv.wait(lock, [&] { return pump->woken; });
        pump->woken = false;
      }
      while (queue->size() > 0) {
        for (auto& e : queue->take_batch()) fanout->publish(e.name, e.payload);
        do std::this_thread::sleep_for(std::chrono::milliseconds(16));
        while (fanout->backlogged());
      }
    }
  }).detach();

  asio::signal_set signals(*main_loop, SIGINT, SIGTERM);
  signals.async_wait([main_loop](std::error_code ec, int) {
    if (!ec) main_loop->stop();
  });
  auto keep_main = asio::make_work_guard(*main_loop);

  // Agent children inherit the database and context paths, as the window's set-up exports them.
  if (auto config = app_paths::config_dir(); !config.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config, ec);
    ::setenv("VORNE_DB_PATH", (config / "vorne.db").c_str(), 1);
    ::setenv("VORNE_CONTEXT_PATH", (config / "vorne-context.json").c_str(), 1);
    // As in the window: writes of other processes to the database reach the page.
    db_watch::start(config / "vorne.db");
  }

  // The loopback bridge for MCP server children, announced before the listening line so that a
  // driver reading up to that line has both.
  if (ui_bridge_wanted) {
    auto bridge = ui_bridge::serve(nullptr, bridge_options);
    if (!bridge) {
      std::fprintf(stderr, "[test-host] ui bridge: %s\n", bridge.error().c_str());
      return 1;
    }
    ui_bridge::BRIDGE.set(*bridge);
    std::printf("ui bridge on 127.0.0.1:%u %s\n", unsigned(bridge->port), bridge->token.c_str());
  }

  server->start();
  std::vector<std::thread> threads;
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([io] { run_forever(*io, "request thread"); });

  std::printf("listening on 127.0.0.1:%u\n", unsigned(*port));
  std::fflush(stdout);

  // This thread is the host's main thread: synchronous commands run here, one at a time.
  run_forever(*main_loop, "main thread");

  events::set_queue(nullptr);
  io->stop();
  for (auto& t : threads) t.join();
  sql_access::close_all();
  return 0;
}
