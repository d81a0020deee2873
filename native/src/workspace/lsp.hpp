#pragma once
// Language servers: started and stopped for the code editor, whole messages moved both ways
// with Content-Length framing (byte lengths). The JSON itself is parsed only for the
// notifications whose latest value replaces a waiting one (diagnostics, progress reports).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace lsp {

// Whether `program args...` runs and exits successfully; "lsp_probe" asks it with "--version".
using VersionProbe = std::function<asio::awaitable<bool>(std::string program, std::vector<std::string> args)>;

void register_commands(VersionProbe probe);

// Kills every server without waiting; called at exit.
void kill_all();

bool is_running(const std::string& server_id);

// A message over this size stops its server (with the text below as "reason" of its "lsp:exit").
constexpr uint64_t MAX_MESSAGE_BYTES = uint64_t(64) << 20;
// A header block that has not ended after this many bytes is not a language server's.
constexpr uint64_t MAX_HEADER_BYTES = uint64_t(64) << 10;
std::string over_limit_text(const std::string& name, uint64_t bytes);

// A server that writes more than this within FLOOD_WINDOW is stopped for flooding: no editor shows
// that much, and every message is work for the page.
constexpr uint64_t FLOOD_BYTES = uint64_t(64) << 20;
constexpr std::chrono::seconds FLOOD_WINDOW{60};
std::string flood_text(const std::string& name, uint64_t bytes);

// How fast a server's output is taken: a burst of PACE_BURST at once (a large answer, the first
// diagnostics of a project), then PACE_RATE a second. Output beyond that waits in the server's
// pipe, so that a chatty server cannot keep the page busy with its messages; one that is held back
// for PACE_HELD within FLOOD_WINDOW is stopped for flooding.
constexpr uint64_t PACE_BURST = uint64_t(8) << 20;
constexpr uint64_t PACE_RATE = uint64_t(1) << 20;
constexpr std::chrono::seconds PACE_HELD{20};

class ReadPace {
 public:
  using clock = std::chrono::steady_clock;
  // How long to wait at `now` before reading on; zero while the burst has room.
  std::chrono::milliseconds wait(clock::time_point now);
  // Counts `bytes` read at `now`.
  void take(clock::time_point now, uint64_t bytes);
  // Counts a wait made at `now`; true once the waits within FLOOD_WINDOW reach PACE_HELD.
  bool held(clock::time_point now, std::chrono::milliseconds waited);

 private:
  void refill(clock::time_point now);
  double room_ = double(PACE_BURST);
  std::optional<clock::time_point> last_;
  std::deque<std::pair<clock::time_point, std::chrono::milliseconds>> waits_;
  std::chrono::milliseconds held_{0};
};

// What a server wrote over the last FLOOD_WINDOW, counted per second.
class OutputRate {
 public:
  // Counts `bytes` read at `now`; true once the window holds more than FLOOD_BYTES.
  bool add(std::chrono::steady_clock::time_point now, uint64_t bytes);
  uint64_t total() const { return total_; }

 private:
  std::deque<std::pair<int64_t, uint64_t>> seconds_;  // second since the clock's epoch, bytes
  uint64_t total_ = 0;
};

// What a message from a server replaces while waiting for the page: diagnostics per document,
// a progress report per token; nothing for messages that each count.
std::optional<std::string> merge_key(std::string_view message);

// Kills a running server for a reason of this side (a flood, a message over the size limit); its
// "lsp:exit" event carries `reason`, which the editor shows. False when no such server runs.
bool stop_for(const std::string& server_id, const std::string& reason);

// Why a server ended, for "lsp:exit": the line of its standard error that names the fault (else
// its last line), with `status` ("exit status: 1") in brackets; `status` alone without errors.
std::string exit_reason(const std::string& errors, const std::string& status);

}  // namespace lsp
