/*
 * Takes a JSON request from a loopback connection or from a tool in this process, emits it to the
 * page as an event and turns the page's answer into the caller's result. A waiter stores a
 * one-shot under a fresh id before the event goes out; the page then claims that id, acts, and
 * responds with it, which wakes the waiter. The pending maps are where waiters and page commands
 * meet, and their locks decide races between a time-out, a claim and an answer. Start opens the
 * in-process road first, then the listener, whose accept loop spawns one task per admitted
 * connection.
 */
#include "mcp/ui_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/event_room.hpp"
#include "core/events.hpp"
#include "mcp/db_watch.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/ui_bridge_client.hpp"
#include "util/json_read.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace ui_bridge {

using asio::ip::tcp;

BridgeSlot BRIDGE;
PendingMap PENDING;
// Ids in both maps come from the one REQ_COUNTER, so an id is in at most one of them; claim and
// respond rely on this when they try PENDING first and then this map.
PendingMap PENDING_SYNC;
std::atomic<std::uint64_t> REQ_COUNTER{1};
thread_local std::optional<std::string> SYNC_RUN;

bool BridgeSlot::set(BridgeInfo info) {
  std::lock_guard lock(mutex_);
  if (info_) return false;
  info_ = std::move(info);
  return true;
}

std::optional<BridgeInfo> BridgeSlot::get() const {
  std::lock_guard lock(mutex_);
  return info_;
}

// Must run before the event is emitted: an answer to an id that is not in the map yet is dropped,
// and its waiter would then sit out the whole time-out.
void PendingMap::insert(const std::string& id, tasks::OneShot<BridgeResult> reply) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(id, Entry{std::move(reply), false});
}

// Taking the entry out under the lock gives the one-shot to a single caller, so a second answer to
// the same id finds nothing. An unknown id gives nullopt, which lets clean-up code call this
// without checking first.
std::optional<tasks::OneShot<BridgeResult>> PendingMap::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto node = map_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped().reply);
}

// Marks the entry but leaves it in the map, because respond still has to find it. A repeated claim
// also returns true while the entry is there.
bool PendingMap::claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  it->second.claimed = true;
  return true;
}

// Shares the lock with claim, so one of the two wins: if the claim comes first this returns false
// and the waiter goes on waiting; if this comes first the entry is gone and the claim returns
// false.
bool PendingMap::give_up(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(id);
  // Gone: the answer came in just now and waits in the one-shot.
  if (it == map_.end()) return false;
  if (it->second.claimed) return false;
  map_.erase(it);
  return true;
}

bool PendingMap::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return map_.contains(id);
}

std::size_t PendingMap::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

// fetch_add returns the value before the increment, so concurrent callers get different numbers.
std::string next_request_id() { return "req-" + std::to_string(REQ_COUNTER.fetch_add(1)); }

bool valid_run_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Uses the wall clock because the number leaves this process and steady_clock has no agreed epoch.
// With the clock at 1,000,000 ms and a wait of 5,000 ms the result is 1,005,000; a negative wait
// counts as zero.
std::uint64_t expires_at(std::chrono::milliseconds wait) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::uint64_t(std::max<long long>(ms, 0)) + std::uint64_t(std::max<long long>(wait.count(), 0));
}

Result<std::string> random_token() {
  // getrandom(2) stops the process rather than fail, so there is no error to pass on here.
  return secure_random::hex_token(32);
}

namespace {

// Operating system errors carry their number, as in "Address already in use (os error 98)" on
// Linux; errors of other categories give their message alone.
std::string sys_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

// The deadline is computed here, so build the event right before emitting it. A missing run id is
// sent as an explicit null, so the key is present either way.
nlohmann::ordered_json action_event(const std::optional<std::string>& run, std::string_view kind, const json& payload,
                                    const std::string& id, std::chrono::milliseconds wait) {
  return {{"runId", run ? json(*run) : json(nullptr)},
          {"expiresAt", expires_at(wait)},
          {"kind", kind},
          {"payload", payload},
          {"requestId", id}};
}

// Turns an exception into false so that the caller can withdraw its pending entry and report the
// failure. True means that emit returned, not that the page has seen the event.
bool emit_action(const nlohmann::ordered_json& event) {
  try {
    events::emit("ui:action", event);
    return true;
  } catch (...) {
    return false;
  }
}

struct Response {
  bool ok = false;
  std::optional<json> data;
  std::optional<std::string> error;
};

Response error_response(std::string text) { return Response{false, std::nullopt, std::move(text)}; }

// Absent data or error is left out of the object rather than written as null. dump throws on a
// string that is not valid UTF-8; the fixed text then still gives the client a well-formed
// failure.
std::string render(const Response& r) {
  try {
    nlohmann::ordered_json out;
    out["ok"] = r.ok;
    if (r.data) out["data"] = *r.data;
    if (r.error) out["error"] = *r.error;
    return out.dump();
  } catch (const std::exception&) {
    return R"({"ok":false})";
  }
}

// Removes its id from PENDING however the connection task leaves the wait.
class PendingGuard {
 public:
  explicit PendingGuard(std::string id) : id_(std::move(id)) {}
  // Harmless after respond or give_up has already taken the entry, since removing an absent id
  // does nothing.
  ~PendingGuard() { PENDING.remove(id_); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::string id_;
};

// Reads up to and including the first line feed, at most MAX_REQUEST_BYTES + 1 bytes.
struct RawRead {
  std::string bytes;
  // Set for a read error other than end of stream, which is judged by the missing line feed
  // instead.
  bool failed = false;
};

asio::awaitable<RawRead> read_line(tcp::socket& socket) {
  RawRead out;
  std::vector<char> buffer(READ_BUFFER_BYTES);
  // The extra byte tells a line of exactly the limit from a longer one: 1,048,576 bytes ending in
  // a line feed pass, while 1,048,577 bytes are refused by read_request.
  const std::size_t cap = MAX_REQUEST_BYTES + 1;
  while (out.bytes.size() < cap) {
    // Near the cap the read shrinks: after 128 full reads of 8,192 bytes, 1,048,576 are held and
    // just one more is asked for.
    std::size_t want = std::min(buffer.size(), cap - out.bytes.size());
    std::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data(), want),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return out;
    if (ec) {
      // A cancelled read is passed on as an exception so that it is not mistaken for a broken
      // connection.
      if (ec == asio::error::operation_aborted) throw std::system_error(ec);
      out.failed = true;
      co_return out;
    }
    std::string_view chunk(buffer.data(), n);
    // Bytes after the line feed are dropped, since a connection carries one request.
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      out.bytes.append(chunk.substr(0, lf + 1));
      co_return out;
    }
    out.bytes.append(chunk);
  }
  co_return out;
}

// The size is tested before the line feed, because an oversized request is cut off at the cap and
// would otherwise be reported as incomplete. The emptiness test must precede back(), which is
// undefined on an empty string.
asio::awaitable<Result<std::string>> read_request(tcp::socket& socket) {
  auto read = co_await tasks::with_timeout(read_line(socket), READ_DEADLINE);
  if (!read) co_return fail("UI bridge request read timed out");
  if (read->failed) co_return fail("Could not read UI bridge request");
  std::string& bytes = read->bytes;
  if (bytes.size() > MAX_REQUEST_BYTES) co_return fail("UI bridge request exceeds 1MB");
  if (bytes.empty() || bytes.back() != '\n') co_return fail("Incomplete UI bridge request");
  if (!utf8::is_valid(bytes)) co_return fail("UI bridge request must be UTF-8");
  co_return std::move(bytes);
}

struct Request {
  std::string token;
  std::string kind;
  std::optional<std::string> run_id;
  // Stays JSON null when the request has no payload.
  json payload;
};

// Also strips form feed and vertical tab, which JSON itself does not count as whitespace.
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

const char* type_text(const json& v) { return v.type_name(); }

// Types are checked before each get, which would throw on a mismatch outside the try block. A line
// of [1] gives "invalid type: array, expected an object". A null runId counts as absent, and
// unknown keys are ignored.
Result<Request> parse_request(std::string_view line) {
  json value;
  try {
    value = json_read::parse(trim_ws(line));
  } catch (const json::exception& e) {
    // The message quotes the bytes it stopped at, which can be part of one character; the reply
    // is written out strictly, so it must be valid UTF-8.
    return fail(utf8::decode_lossy(e.what()));
  }
  if (!value.is_object()) return fail(std::string("invalid type: ") + type_text(value) + ", expected an object");
  Request r;
  for (const char* key : {"token", "kind"}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string())
      return fail(std::string("invalid type for `") + key + "`: " + type_text(*it) + ", expected a string");
  }
  r.token = value["token"].get<std::string>();
  r.kind = value["kind"].get<std::string>();
  if (auto it = value.find("runId"); it != value.end() && !it->is_null()) {
    if (!it->is_string())
      return fail(std::string("invalid type for `runId`: ") + type_text(*it) + ", expected a string or null");
    r.run_id = it->get<std::string>();
  }
  if (auto it = value.find("payload"); it != value.end()) r.payload = *it;
  return r;
}

// Equal length and bytes, without stopping at the first difference.
bool same_token(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  // A differing byte leaves bits in diff that later bytes cannot clear: 'a' against 'b' sets 3.
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// Reported when no claim came in time, so the page has not been told to go ahead; the text below
// is for a claimed request, whose action may already have taken effect.
constexpr std::string_view kTimedOut = "ui action timed out (is the target app open?)";
constexpr std::string_view kClaimedSilent =
    "ui action was taken up by the interface but it reported no result; check the desktop before retrying";

// A request that may be acted on: well formed, with this desktop's token and a valid run id.
Result<Request> admit(std::string_view line, const std::string& token) {
  auto request = parse_request(line);
  if (!request) return fail("malformed request: " + request.error());
  // The client compares the error with this exact text to explain that it reached another desktop,
  // so the wording must change in both places.
  if (!same_token(request->token, token)) return fail("bad token");
  if (request->run_id && !valid_run_id(*request->run_id)) return fail("Invalid UI run identity");
  return request;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

asio::awaitable<Response> act(Request request, std::chrono::milliseconds wait, std::chrono::milliseconds claimed_wait) {
  // A page that is behind is not handed more: the request waits here, and its client with it. The
  // wait counts against the page's time to take the request up, so the whole answer stays within
  // what the client was promised.
  const auto start = std::chrono::steady_clock::now();
  if (!co_await tasks::with_timeout(events::room(), wait)) co_return error_response(std::string(kTimedOut));
  // If room came after 1,200 ms of a 5,000 ms wait, 3,800 ms are left for both the page's deadline
  // and the wait below. The floor of 1 ms keeps the value positive when the room came at the last
  // moment.
  const auto left = std::max(wait - since(start), std::chrono::milliseconds(1));
  std::string id = next_request_id();
  tasks::OneShot<BridgeResult> reply;
  PENDING.insert(id, reply);
  PendingGuard guard(id);

  if (!emit_action(action_event(request.run_id, request.kind, std::move(request.payload), id, left))) {
    PENDING.remove(id);
    co_return error_response("failed to emit ui:action");
  }

  // Two layers: the outer optional is empty on a time-out, the inner one when the one-shot ended
  // without an answer.
  auto answer = co_await tasks::with_timeout(reply.receive(), left);
  // When give_up returns false, the request was claimed or its answer has just arrived. Both lead
  // to the second wait, which finds an answer already in the one-shot.
  if (!answer && PENDING.give_up(id)) co_return error_response(std::string(kTimedOut));
  // Claimed by the page in time: it is acting, and its result is the answer.
  if (!answer) answer = co_await tasks::with_timeout(reply.receive(), claimed_wait);
  if (!answer) {
    PENDING.remove(id);
    co_return error_response(std::string(kClaimedSilent));
  }
  if (!*answer) {
    PENDING.remove(id);
    co_return error_response("ui handler dropped without responding");
  }
  BridgeResult& got = **answer;
  co_return Response{got.ok, std::move(got.data), std::move(got.error)};
}

asio::awaitable<bool> write_accepted(tcp::socket& socket) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(ACCEPTED_LINE.data(), ACCEPTED_LINE.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The text is taken by value so that it lives in the coroutine's frame while the write is
// suspended. Shutting down the sending side afterwards shows the client that no more follows.
asio::awaitable<void> write_response(tcp::socket& socket, std::string text) {
  text.push_back('\n');
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Socket, token and permit are owned by this task because it outlives the accept loop's iteration
// that spawned it. The accepted line must be written before act starts, since the client reads it
// as the first of two lines; a refusal is a single line.
asio::awaitable<void> connection(tcp::socket socket, std::string token, tasks::Permit permit, Options options) {
  Response response;
  bool answer = true;
  if (auto line = co_await read_request(socket); !line) {
    response = error_response(line.error());
  } else if (auto request = admit(*line, token); !request) {
    response = error_response(request.error());
  } else if (auto told = co_await tasks::with_timeout(write_accepted(socket), WRITE_DEADLINE); !told || !*told) {
    answer = false;  // the client is gone or stuck: nothing is acted on for it
  } else {
    response = co_await act(std::move(*request), options.answer_wait, options.claimed_wait);
  }
  if (answer) co_await tasks::with_timeout(write_response(socket, render(response)), WRITE_DEADLINE);
  std::error_code ignored;
  socket.close(ignored);
  permit.release();
}

// Running out of descriptors leaves the connection in the backlog, so accept would fail again
// at once; wait a little instead of spinning until a descriptor is free.
bool out_of_descriptors(const std::error_code& ec) {
  int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, app_handle::Handle app,
                                  std::string token, std::shared_ptr<tasks::Semaphore> permits, Options options) {
  (void)app;  // events go to the page through the installed sink
  // Doubles on each descriptor shortage, 10, 20, 40 and so on to 640 and then 1,000 ms, and
  // returns to 10 after a successful accept.
  auto backoff = std::chrono::milliseconds(10);
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (out_of_descriptors(ec)) {
        co_await tasks::sleep(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1'000));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    // Does not wait for a free place. The permit moves into the connection task, which holds it
    // until its socket is closed, so the count covers connections still waiting for the page.
    auto permit = permits->try_acquire();
    if (!permit) {
      socket.close(ec);  // over the limit: closed without a reply
      continue;
    }
    tasks::spawn(connection(std::move(socket), token, std::move(*permit), options), "ui_bridge");
  }
}

}  // namespace

// Each socket step runs only if the ones before it succeeded, so ec holds the first error. The
// accept loop is spawned last; an earlier failure leaves no task running and the acceptor closes
// with its last owner.
Result<BridgeInfo> serve(app_handle::Handle app, Options options) {
  auto acceptor = std::make_shared<tcp::acceptor>(tasks::executor());
  std::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind ui_bridge: " + sys_text(ec));
  // Binding to port 0 lets the system choose, so the real port has to be read back here.
  auto local = acceptor->local_endpoint(ec);
  if (ec) return fail(sys_text(ec));
  auto token = random_token();
  if (!token) return fail(token.error());

  BridgeInfo info{local.port(), *token};
  auto permits = std::make_shared<tasks::Semaphore>(options.max_connections);
  tasks::spawn(accept_loop(acceptor, std::move(app), *token, permits, options), "ui_bridge");
  return info;
}

// Fits dispatch_sync to the plain function pointer that the tools call, with the default waits
// filled in. It blocks the calling thread just as dispatch_sync does.
Result<json> in_process_road(std::string_view kind, const json& payload) {
  return dispatch_sync(app_handle::APP.get(), kind, payload);
}

asio::awaitable<void> start(app_handle::Handle app) {
  // Tools inside this process reach the page without the listener, so this road opens even
  // when binding fails below.
  mcp_server::set_in_process_road(&in_process_road);
  auto info = serve(std::move(app));
  // Without a listener there is no port or token to publish, so the steps below are skipped as
  // well.
  if (!info) {
    std::fprintf(stderr, "[ui_bridge] failed to start: %s\n", info.error().c_str());
    co_return;
  }
  BRIDGE.set(std::move(*info));
  // Written now, not only when the desktop first starts an agent: a client started from this file
  // reaches this start's bridge.
  (void)mcp_config::write(app);
  // What a client with an older file writes still reaches the page, through the database.
  if (auto config = app_paths::config_dir(); !config.empty()) db_watch::start(config / "vorne.db");
  co_return;
}

bool claim(const std::string& request_id) { return PENDING.claim(request_id) || PENDING_SYNC.claim(request_id); }

void respond(const std::string& request_id, BridgeResult result) {
  if (auto reply = PENDING.remove(request_id)) {
    reply->send(std::move(result));  // a waiter already gone just drops it
    return;
  }
  if (auto reply = PENDING_SYNC.remove(request_id)) reply->send(std::move(result));
}

// Follows the same protocol as act, but blocks a thread and does not wait for events::room first.
// A claimed request extends the wait by claimed_wait, so with the defaults a call can block for
// about 65 seconds.
Result<json> dispatch_sync(const app_handle::Handle& app, std::string_view kind, json payload,
                           std::chrono::milliseconds wait, std::chrono::milliseconds claimed_wait) {
  (void)app;
  std::string id = next_request_id();
  tasks::OneShot<BridgeResult> reply;
  PENDING_SYNC.insert(id, reply);
  // SYNC_RUN is thread-local, so this must run on the thread on which with_sync_run set it;
  // elsewhere the event carries that thread's own value, or null.
  if (!emit_action(action_event(SYNC_RUN, kind, std::move(payload), id, wait))) {
    PENDING_SYNC.remove(id);
    return fail("failed to emit ui:action");
  }
  auto answer = reply.receive_for(wait);
  if (!answer && PENDING_SYNC.give_up(id)) return fail(std::string(kTimedOut));
  if (!answer) answer = reply.receive_for(claimed_wait);
  if (!answer) {
    PENDING_SYNC.remove(id);
    return fail(std::string(kClaimedSilent));
  }
  // Success without data becomes an empty object, the same result the TCP client gives its caller.
  if (answer->ok) return answer->data ? std::move(*answer->data) : json::object();
  return fail(answer->error ? *answer->error : std::string("ui action failed"));
}

void register_commands() {
  dispatcher::register_sync("ui_bridge_claim", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Result<json> {
    return json(claim(args.str("requestId")));
  });
  dispatcher::register_sync("ui_bridge_respond", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Result<json> {
    BridgeResult result;
    result.ok = args.flag("ok");
    // A null from the page counts as no data, so the TCP reply leaves the key out.
    if (args.has("data") && !args.value("data").is_null()) result.data = args.value("data");
    result.error = args.opt_str("error");
    respond(args.str("requestId"), std::move(result));
    return json(nullptr);
  });
}

}  // namespace ui_bridge
