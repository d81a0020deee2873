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
#include <optional>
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
// The bridge takes a connection and tells whether it accepts the request at once; a listener that
// does neither within this is some other program.
constexpr auto kAcceptLimit = std::chrono::seconds(15);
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

std::string seconds(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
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

// The limits. A test machine too slow for the page's five seconds stretches the bridge's wait and,
// through VORNE_BRIDGE_READ_LIMIT_MS, the reply's limit beside it; a test of a stranger on the port
// shortens VORNE_BRIDGE_ACCEPT_LIMIT_MS. The app sets neither.
Clock::duration limit_from_env(const char* name, Clock::duration fallback) {
  const char* v = std::getenv(name);
  unsigned ms = 0;
  if (!v || !*v) return fallback;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  if (ec != std::errc() || *end != '\0' || ms == 0 || ms > 3'600'000) return fallback;
  return std::chrono::milliseconds(ms);
}
Clock::duration read_limit() { return limit_from_env("VORNE_BRIDGE_READ_LIMIT_MS", kReadLimit); }
Clock::duration accept_limit() { return limit_from_env("VORNE_BRIDGE_ACCEPT_LIMIT_MS", kAcceptLimit); }

// Lines off one connection; bytes past a line feed wait for the next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Ended { kTimedOut, kClosed, kFailed };
  struct Line {
    std::string text;
    std::optional<Ended> ended;  // set when no whole line came
    int error = 0;
  };

  Line next(Clock::time_point deadline) {
    char buffer[8192];
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        Line out{pending_.substr(0, nl + 1), std::nullopt, 0};
        pending_.erase(0, nl + 1);
        return out;
      }
      if (int err = wait_ready(fd_, POLLIN, deadline)) {
        return Line{pending_, err == EAGAIN ? Ended::kTimedOut : Ended::kFailed, err};
      }
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Line{pending_, Ended::kFailed, errno};
      }
      if (n == 0) return Line{pending_, Ended::kClosed, 0};
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// Connects within the deadline: a listener whose queue is full never completes the handshake.
int connect_within(int fd, const sockaddr_in& addr, Clock::time_point deadline) {
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int err = wait_ready(fd, POLLOUT, deadline)) return err;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// A short, printable quote of what a stranger wrote, for the error text.
std::string quote(std::string_view bytes) {
  std::string text = utf8::decode_lossy(std::string(text::trim(bytes)));
  if (text.size() > 80) text = utf8::decode_lossy(text.substr(0, 80)) + "…";
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return "\"" + text + "\"";
}

std::optional<json> parse_object(std::string_view line) {
  if (!utf8::is_valid(line)) return std::nullopt;
  try {
    json value = json_read::parse(text::trim(line));
    if (value.is_object()) return value;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

bool is_answer(const json& reply) {
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean();
}

Result<json> over_tcp(std::string_view kind, const json& payload) {
  auto port = env_text("VORNE_BRIDGE_PORT");
  if (!port) return fail("VORNE_BRIDGE_PORT not set — UI bridge unavailable");
  auto token = env_text("VORNE_BRIDGE_TOKEN");
  if (!token) return fail("VORNE_BRIDGE_TOKEN not set — UI bridge unavailable");

  auto port_number = parse_port(*port);
  if (!port_number) return fail("UI bridge unavailable: VORNE_BRIDGE_PORT is not a port number (" + *port + ")");
  const std::string at = "127.0.0.1:" + std::to_string(*port_number);
  // The port and token come from a configuration written by one start of the desktop; after it
  // quits they name nothing, another start's bridge, or a program that took the port since.
  const std::string stranger = "UI bridge unavailable: the program listening on " + at +
                               " is not the desktop's bridge (the desktop that wrote this server's configuration "
                               "has quit, or listens elsewhere now)";
  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return fail("connect: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port_number);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (int err = connect_within(sock.fd, addr, Clock::now() + accept_limit())) {
    if (err == ECONNREFUSED) {
      return fail("UI bridge unavailable: nothing listens on " + at +
                  " — the desktop that wrote this server's configuration has quit, or listens elsewhere now");
    }
    if (err == EAGAIN) return fail(stranger + ": it did not take the connection within " + seconds(accept_limit()));
    return fail("UI bridge unavailable: connect to " + at + ": " + os_error_text(err));
  }

  json run_id = nullptr;
  if (auto id = env_text("VORNE_UI_RUN_ID")) run_id = *id;
  json request{{"kind", std::string(kind)}, {"payload", payload}, {"runId", run_id}, {"token", *token}};
  std::string line = compact(request);
  line.push_back('\n');
  if (auto written = write_line(sock.fd, line); !written) return fail(written.error());

  // The bridge answers at once: "accepted", or its refusal.
  LineReader reader(sock.fd);
  auto first = reader.next(Clock::now() + accept_limit());
  if (first.ended == LineReader::Ended::kTimedOut) {
    return fail(stranger + ": it " + (first.text.empty() ? "wrote nothing" : "wrote " + quote(first.text)) +
                " within " + seconds(accept_limit()));
  }
  if (first.ended == LineReader::Ended::kFailed) return fail("read: " + os_error_text(first.error));
  auto reply = parse_object(first.text);
  if (!reply && first.text.empty()) return fail(stranger + ": it closed the connection without an answer");
  if (!reply) return fail(stranger + ": it answered " + quote(first.text));
  if (reply->value("accepted", false) == true) {
    auto second = reader.next(Clock::now() + read_limit());
    if (second.ended == LineReader::Ended::kTimedOut)
      return fail("the desktop accepted the ui action but did not answer within " + seconds(read_limit()) +
                  "; check the desktop before retrying");
    if (second.ended == LineReader::Ended::kFailed) return fail("read: " + os_error_text(second.error));
    if (second.ended == LineReader::Ended::kClosed && second.text.empty())
      return fail("the desktop closed the connection before answering the ui action (did it quit?)");
    reply = parse_object(second.text);
    if (!reply || !is_answer(*reply)) return fail("bad bridge response: " + quote(second.text));
  } else if (!is_answer(*reply)) {
    return fail(stranger + ": it answered " + quote(first.text));
  }

  if (reply->at("ok").get<bool>()) {
    auto data = reply->find("data");
    return data == reply->end() ? json::object() : *data;
  }
  auto error = reply->find("error");
  if (error != reply->end() && error->is_string()) {
    if (*error == "bad token") {
      return fail("UI bridge unavailable: the desktop on " + at +
                  " refused this server's token (bad token) — it is not the desktop that wrote this server's configuration");
    }
    return fail(error->get<std::string>());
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
