// vorne-http-probe: one request through the HTTP client, for tests and benchmarks.
//   vorne-http-probe [-X M] [-H 'N: v']... [--data TEXT] [--connect-timeout-ms N]
//     [--idle-timeout-ms N] [--timeout-ms N] [--sse lines|events|openai] [--repeat N] [--route R]...
//     [--ca-file F] URL
// Prints "status CODE REASON", then the raw body, or "line " + JSON string per line, or
// "event " + {"event","data"} per event; then "end" (exit 0) or "error " + text (exit 1) on a
// line of its own. Usage errors exit with 2. "openai" reads the body as a provider turn's round
// does, into "claude:event" snapshots, and prints "events N bytes B cpu S start T" instead of
// them (S the processor time at the end, T the part of it spent before the first request);
// --repeat sends the request that many times, one after the other.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "platform/http_client.hpp"
#include "providers/runtime/policy.hpp"
#include "providers/runtime/runtime.hpp"
#include "util/sse.hpp"
#include "util/tasks.hpp"
#include "util/utf8.hpp"

namespace {

constexpr const char* usage =
    "usage: vorne-http-probe [-X M] [-H 'N: v']... [--data TEXT] [--connect-timeout-ms N] [--idle-timeout-ms N]\n"
    "                        [--timeout-ms N] [--sse lines|events|openai] [--repeat N] [--route R]...\n"
    "                        [--ca-file F] URL\n";

// Output gathers in a buffer of its own: a stream of lines means millions of small writes.
std::string out_buffer;
void flush_out() {
  std::fwrite(out_buffer.data(), 1, out_buffer.size(), stdout);
  std::fflush(stdout);
  out_buffer.clear();
}
void out(std::string_view s) {
  out_buffer.append(s);
  if (out_buffer.size() >= (1 << 20)) flush_out();
}

// A JSON string, invalid UTF-8 replaced; written directly, as a stream of lines is long.
void out_json_string(std::string_view s) {
  // Most lines are plain ASCII with nothing to escape: written as they are.
  unsigned special = 0;
  for (unsigned char c : s) special |= unsigned(c - 0x20u >= 0x60u) | unsigned(c == '"') | unsigned(c == '\\');
  if (!special) {
    out("\"");
    out(s);
    out("\"");
    return;
  }
  std::string fixed;
  if (!utf8::is_valid(s)) s = fixed = utf8::decode_lossy(s);
  static constexpr char hex[] = "0123456789abcdef";
  out("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out("\\\""); break;
      case '\\': out("\\\\"); break;
      case '\n': out("\\n"); break;
      case '\r': out("\\r"); break;
      case '\t': out("\\t"); break;
      case '\b': out("\\b"); break;
      case '\f': out("\\f"); break;
      default: {
        char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
        out(u);
      }
    }
  }
  out(s.substr(run));
  out("\"");
}

template <class J>
std::string json_text(const J& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool parse_ms(const char* text, std::chrono::milliseconds& ms) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!*text || *end || v < 0) return false;
  ms = std::chrono::milliseconds(v);
  return true;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Provider rounds: every response's body read into snapshots, which the sink only counts.
asio::awaitable<int> run_rounds(http_client::Request request, int repeat) {
  std::size_t count = 0, bytes = 0;
  events::set_sink([&](const std::string&, const events::Payload& payload) {
    ++count;
    bytes += payload.text().size();
  });
  auto adapter = runtime::policy::adapter_for("openai");
  const double start = cpu_seconds();
  for (int i = 0; i < repeat; ++i) {
    auto response = co_await http_client::send(http_client::Request(request));
    if (!response) {
      out("error " + response.error() + "\n");
      co_return 1;
    }
    runtime::RoundStream round(*adapter, "bench", "rt-bench-" + std::to_string(i));
    for (;;) {
      auto piece = co_await response->next();
      if (!piece) {
        out("error " + piece.error() + "\n");
        co_return 1;
      }
      if (!*piece) break;
      if (!round.push(**piece)) {
        out(std::string("error ") + runtime::STREAM_LIMIT + "\n");
        co_return 1;
      }
    }
  }
  events::set_sink(nullptr);
  char line[128];
  std::snprintf(line, sizeof line, "events %zu bytes %zu cpu %.3f start %.3f\n", count, bytes, cpu_seconds(), start);
  out(line);
  co_return 0;
}

asio::awaitable<int> run(http_client::Request request, std::string sse_mode) {
  auto response = co_await http_client::send(std::move(request));
  if (!response) {
    out("error " + response.error() + "\n");
    co_return 1;
  }
  auto reason = response->head().reason;
  out("status " + std::to_string(response->status()) + (reason ? " " + *reason : "") + "\n");
  const bool lines_mode = sse_mode == "lines";
  sse::LineSplitter splitter;
  sse::EventParser parser;
  bool newline_last = true;
  for (;;) {
    auto piece = co_await response->next();
    std::string error;
    if (!piece) {
      error = piece.error();
    } else if (!*piece) {
      if (!newline_last) out("\n");
      out("end\n");
      co_return 0;
    } else if (sse_mode.empty()) {
      out(**piece);
      newline_last = (*piece)->empty() ? newline_last : (*piece)->back() == '\n';
      continue;
    } else {
      auto split = splitter.push(**piece, [&](std::string_view line) {
        if (lines_mode) {
          out("line ");
          out_json_string(line);
          out("\n");
        } else if (auto event = parser.line(line)) {
          nlohmann::ordered_json j;
          j["event"] = event->event;
          j["data"] = event->data;
          out("event " + json_text(j) + "\n");
        }
      });
      if (split) continue;
      error = split.error();
    }
    if (!newline_last) out("\n");
    out("error " + error + "\n");
    co_return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  out_buffer.reserve(2 << 20);

  http_client::Request request;
  std::string sse_mode;
  int repeat = 1;
  std::vector<std::string> routes;
  bool method_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&] { return value ? (++i, true) : false; };
    bool ok = true;
    if (arg == "-X" && take()) {
      request.method = value;
      method_given = true;
    } else if (arg == "-H" && take()) {
      std::string h = value;
      auto colon = h.find(':');
      if (colon == std::string::npos) ok = false;
      else {
        std::string v = h.substr(colon + 1);
        if (!v.empty() && v.front() == ' ') v.erase(0, 1);
        request.headers.push_back({h.substr(0, colon), v});
      }
    } else if (arg == "--data" && take()) {
      request.body = value;
      if (!method_given) request.method = "POST";
    } else if (arg == "--connect-timeout-ms" && take()) {
      ok = parse_ms(value, request.options.connect_timeout);
    } else if (arg == "--idle-timeout-ms" && take()) {
      ok = parse_ms(value, request.options.idle_timeout);
    } else if (arg == "--timeout-ms" && take()) {
      std::chrono::milliseconds ms;
      ok = parse_ms(value, ms);
      request.options.overall_timeout = ms;
    } else if (arg == "--sse" && take()) {
      sse_mode = value;
      ok = sse_mode == "lines" || sse_mode == "events" || sse_mode == "openai";
    } else if (arg == "--repeat" && take()) {
      repeat = std::atoi(value);
      ok = repeat > 0;
    } else if (arg == "--route" && take()) {
      routes.push_back(value);
    } else if (arg == "--ca-file" && take()) {
      http_client::set_ca_file(std::string(value));
    } else if (request.url.empty() && !arg.starts_with("-")) {
      request.url = arg;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (request.url.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (auto r = http_client::set_routes(routes); !r) {
    std::fprintf(stderr, "[http-probe] %s\n", r.error().c_str());
    return 2;
  }

  tasks::OneShot<int> done;
  tasks::spawn(
      [](http_client::Request request, std::string mode, int repeat, tasks::OneShot<int> done) -> asio::awaitable<void> {
        int code = 1;
        try {
          code = mode == "openai" ? co_await run_rounds(std::move(request), repeat) : co_await run(std::move(request), mode);
        } catch (const std::exception& e) {
          out(std::string("error ") + e.what() + "\n");
        }
        flush_out();
        done.send(code);
      }(std::move(request), sse_mode, repeat, done),
      "http-probe");
  int code = done.receive_for(std::chrono::hours(24)).value_or(1);
  std::fflush(stdout);
  return code;
}
