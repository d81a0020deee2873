#include "mcp/ui_bridge_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/app_handle.hpp"
#include "mcp/mcp_tools_common.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kWriteLimit = std::chrono::seconds(2);
// The bridge always answers: within its five seconds, or, for a request the page has taken up and
// is acting on, with the page's result up to a minute later. Reading less would report a failure
// for an action that is being carried out.
constexpr auto kReadLimit = std::chrono::seconds(70);

std::atomic<InProcessRoad> in_process_road{nullptr};

// A variable that is absent or not valid Unicode counts as not set.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket within the deadline; an error number, or 0 when it is ready.
int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return 0;
    if (n == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

Status write_line(int fd, std::string_view bytes) {
  auto deadline = Clock::now() + kWriteLimit;
  while (!bytes.empty()) {
    if (int err = wait_ready(fd, POLLOUT, deadline)) return fail("write: " + os_error_text(err));
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("write: " + os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The reply's limit. A test machine too slow for the page's five seconds stretches the bridge's wait
// and, through VORNE_BRIDGE_READ_LIMIT_MS, this one beside it; the app sets neither.
Clock::duration read_limit() {
  const char* v = std::getenv("VORNE_BRIDGE_READ_LIMIT_MS");
  unsigned ms = 0;
  if (!v || !*v) return kReadLimit;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0' || ms == 0 || ms > 3'600'000) return kReadLimit;
  return std::chrono::milliseconds(ms);
}

Result<std::string> read_line(int fd) {
  auto deadline = Clock::now() + read_limit();
  std::string line;
  char buffer[8192];
  for (;;) {
    if (int err = wait_ready(fd, POLLIN, deadline)) return fail("read: " + os_error_text(err));
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("read: " + os_error_text(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  if (!utf8::is_valid(line)) return fail("read: stream did not contain valid UTF-8");
  return line;
}

Result<json> over_tcp(std::string_view kind, const json& payload) {
  auto port = env_text("VORNE_BRIDGE_PORT");
  if (!port) return fail("VORNE_BRIDGE_PORT not set — UI bridge unavailable");
  auto token = env_text("VORNE_BRIDGE_TOKEN");
  if (!token) return fail("VORNE_BRIDGE_TOKEN not set — UI bridge unavailable");

  auto port_number = parse_port(*port);
  if (!port_number) return fail("UI bridge unavailable: VORNE_BRIDGE_PORT is not a port number (" + *port + ")");
  const std::string at = "127.0.0.1:" + std::to_string(*port_number);
  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return fail("connect: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port_number);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  // The port and token come from a configuration written by one start of the desktop; after it
  // quits they name nothing, or another start's bridge.
  if (rc < 0 && errno == ECONNREFUSED) {
    return fail("UI bridge unavailable: nothing listens on " + at +
                " — the desktop that wrote this server's configuration has quit, or listens elsewhere now");
  }
  if (rc < 0) return fail("UI bridge unavailable: connect to " + at + ": " + os_error_text(errno));

  json run_id = nullptr;
  if (auto id = env_text("VORNE_UI_RUN_ID")) run_id = *id;
  json request{{"kind", std::string(kind)}, {"payload", payload}, {"runId", run_id}, {"token", *token}};
  std::string line = compact(request);
  line.push_back('\n');
  if (auto written = write_line(sock.fd, line); !written) return fail(written.error());

  auto reply_line = read_line(sock.fd);
  if (!reply_line) return fail(reply_line.error());
  json reply;
  try {
    reply = json_read::parse(text::trim(*reply_line));
  } catch (const json::exception& e) {
    return fail(std::string("bad bridge response: ") + e.what());
  }
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = reply.find("data");
      return data == reply.end() ? json::object() : *data;
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) {
      if (*error == "bad token") {
        return fail("UI bridge unavailable: the desktop on " + at +
                    " refused this server's token (bad token) — it is not the desktop that wrote this server's configuration");
      }
      return fail(error->get<std::string>());
    }
  }
  return fail("ui action failed");
}

}  // namespace

void set_in_process_road(InProcessRoad road) { in_process_road.store(road); }

Result<json> send_ui_action(std::string_view kind, const json& payload) {
  if (app_handle::APP.get()) {
    // Inside the desktop process: the page is ours to reach without the network.
    if (auto road = in_process_road.load()) return road(kind, payload);
    return fail("UI bridge unavailable");
  }
  return over_tcp(kind, payload);
}

}  // namespace mcp_server
