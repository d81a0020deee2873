#pragma once
// The loopback bridge through which code outside the page asks the running interface to act
// and waits for its answer. Two entrances: a TCP listener on 127.0.0.1 for MCP server children
// (one request line, one response line per connection), and dispatch_sync for tools running in
// this process. Both emit "ui:action" to the page and wait for `ui_bridge_respond`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"

namespace ui_bridge {

using json = nlohmann::json;

inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::size_t MAX_REQUEST_BYTES = 1'048'576;  // line feed included
inline constexpr std::size_t READ_BUFFER_BYTES = 8'192;
inline constexpr std::chrono::milliseconds READ_DEADLINE{2'000};
inline constexpr std::chrono::milliseconds WRITE_DEADLINE{2'000};
inline constexpr std::chrono::milliseconds ANSWER_WAIT{5'000};
// How long a request the page has claimed is waited for after ANSWER_WAIT: the page acts only
// on a claimed request, so its result, however late, is what the caller hears.
inline constexpr std::chrono::milliseconds CLAIMED_WAIT{60'000};
// Written at once, before the answer, when a request was read and its token is right: the client
// knows then that it speaks to this desktop's bridge, and that the answer follows within
// ANSWER_WAIT + CLAIMED_WAIT. A listener that writes nothing is not the bridge.
inline constexpr std::string_view ACCEPTED_LINE = "{\"accepted\":true}\n";

struct BridgeInfo {
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hexadecimal digits
};

// Set at most once, by the start task; later sets keep the first value.
class BridgeSlot {
 public:
  bool set(BridgeInfo info);
  std::optional<BridgeInfo> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<BridgeInfo> info_;
};
extern BridgeSlot BRIDGE;

// The page's answer as handed to a waiter.
struct BridgeResult {
  bool ok = false;
  std::optional<json> data;
  std::optional<std::string> error;
};

// Request ids waiting for the page, each with the one-shot its waiter listens on.
class PendingMap {
 public:
  void insert(const std::string& id, tasks::OneShot<BridgeResult> reply);
  std::optional<tasks::OneShot<BridgeResult>> remove(const std::string& id);
  bool contains(const std::string& id) const;
  std::size_t size() const;
  // The page takes the request up before it acts: true while its waiter still waits. Once
  // claimed, the waiter's time-out no longer gives the request up (see give_up).
  bool claim(const std::string& id);
  // At the waiter's time-out: removes the request unless the page has claimed it; true when
  // removed, so a later claim fails and the page does not act.
  bool give_up(const std::string& id);

 private:
  struct Entry {
    tasks::OneShot<BridgeResult> reply;
    bool claimed = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> map_;
};
extern PendingMap PENDING;       // TCP requests
extern PendingMap PENDING_SYNC;  // in-process requests

// Source of request ids for both entrances; the first id is "req-1".
extern std::atomic<std::uint64_t> REQ_COUNTER;
std::string next_request_id();

// The UI run id of the in-process tool call running on this thread.
extern thread_local std::optional<std::string> SYNC_RUN;

// 1 to 128 bytes of ASCII letters, digits and hyphens.
bool valid_run_id(std::string_view id);

// Now plus `wait` in milliseconds since the Unix epoch (`wait` when the clock reads earlier): the
// page acts on a request no later than the bridge waits for its answer.
std::uint64_t expires_at(std::chrono::milliseconds wait);

// 32 secure random bytes as 64 lower-case hexadecimal digits.
Result<std::string> random_token();

// The start-up task: binds, publishes BRIDGE, spawns the accept loop and ends. A failure is
// printed as "[ui_bridge] failed to start: ..." and leaves BRIDGE empty.
asio::awaitable<void> start(app_handle::Handle app);

// What start uses; tests run their own listener with a shorter answer wait.
struct Options {
  std::chrono::milliseconds answer_wait = ANSWER_WAIT;
  std::chrono::milliseconds claimed_wait = CLAIMED_WAIT;
  std::size_t max_connections = MAX_CONNECTIONS;
};
// Binds 127.0.0.1:0, draws a token and spawns the accept loop; does not touch BRIDGE.
Result<BridgeInfo> serve(app_handle::Handle app, Options options = {});

// The command `ui_bridge_claim`: true when a waiter still waits for the id, which it then waits
// for until the answer (or CLAIMED_WAIT more); false when it gave up, so the page must not act.
bool claim(const std::string& request_id);

// The command `ui_bridge_respond`: hands the page's answer to whoever waits for the id. An id
// nobody waits for (never issued, answered already, timed out) is ignored.
void respond(const std::string& request_id, BridgeResult result);

// The in-process entrance. Blocks the calling thread for at most `wait`; never call it on the
// main thread, which is where the answer arrives.
Result<json> dispatch_sync(const app_handle::Handle& app, std::string_view kind, json payload,
                           std::chrono::milliseconds wait = ANSWER_WAIT,
                           std::chrono::milliseconds claimed_wait = CLAIMED_WAIT);

namespace with_sync_run_detail {
// Puts the previous SYNC_RUN back when dropped, also when the work throws.
class Restore {
 public:
  explicit Restore(std::optional<std::string> run) : previous_(std::exchange(SYNC_RUN, std::move(run))) {}
  ~Restore() { SYNC_RUN = std::move(previous_); }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  std::optional<std::string> previous_;
};
}  // namespace with_sync_run_detail

// Runs `work` with this thread's SYNC_RUN set to `run`, restoring the outer value afterwards.
template <class F>
decltype(auto) with_sync_run(std::optional<std::string> run, F&& work) {
  with_sync_run_detail::Restore restore(std::move(run));
  return std::forward<F>(work)();
}

void register_commands();

}  // namespace ui_bridge
