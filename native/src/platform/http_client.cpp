/*
 * Runs HTTP requests through curl on one background thread and hands their answers to Asio
 * coroutines. send() prepares a curl handle, posts it to the driver and suspends until the
 * callbacks have stored a final response head; the body is then pulled block by block through
 * Response::next(). Both sides meet in Transfer: its upper fields are guarded by its mutex, the
 * rest belongs to the driver thread once the transfer is posted. A reader that falls behind makes
 * the body callback pause the transfer, and taking a block posts the resume. Routes and the CA
 * file are process-wide and are read while a request is prepared, so a later change does not reach
 * it.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "util/tasks.hpp"
#include "util/url.hpp"

namespace http_client {

using Clock = std::chrono::steady_clock;

// Bytes of body held for a reader before the transfer pauses.
constexpr std::size_t max_unread = 1024 * 1024;
// Body pieces are handed to the reader in blocks of up to this size.
constexpr std::size_t chunk_block = 256 * 1024;
// A response head (interim heads included) larger than this ends the transfer.
constexpr std::size_t max_head = 256 * 1024;

// The curl callbacks hold a plain pointer to this object, so it must outlive its easy handle's
// time in the multi handle; the driver's map holds a reference for just that long. The reader's
// side and queued operations hold references of their own.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // Shared with the reader, under `mutex`.
  std::mutex mutex;
  bool head_done = false;
  Head head;
  std::deque<std::string> chunks;
  // The sum of the sizes of `chunks`; on_body adds to it and Response::next takes away, both under
  // the mutex.
  std::size_t buffered = 0;
  bool finished = false;
  std::optional<std::string> error;
  bool paused = false;
  // Set while a resume waits in the driver's queue, so a reader that takes several blocks in a row
  // posts it once.
  bool unpause_posted = false;
  // There is one slot, so one coroutine at a time may wait on a transfer; a second would replace
  // the first one's signal.
  std::shared_ptr<tasks::detail::Signal> waiter;

  // The driver thread's own.
  CURL* easy = nullptr;
  // curl keeps pointers to these lists without copying them, so they are freed after the easy
  // handle.
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  curl_slist* resolve = nullptr;
  CURLSH* dns = nullptr;  // a pinned request's own name cache, so its pins reach no other request
  std::vector<std::string> allowed;  // a pinned request's addresses: 4 or 16 bytes each
  // curl reads the request body straight from this string while sending, so it must not change
  // once its address has been handed over.
  std::string body;
  std::string url;
  std::string secret_parts;  // path and query, kept out of error texts
  Options options;
  Clock::time_point start;
  // The idle time-out counts from here. Headers, body bytes, upload progress, the connection being
  // ready and a resume each move it forward.
  Clock::time_point last_activity;
  bool connected = false;
  bool wake_due = false;  // queued in the driver's list of readers to wake
  curl_off_t uploaded = 0;
  Head building;
  // Counted over interim heads too and not reset between them, so an endless run of 1xx heads also
  // meets the limit.
  std::size_t head_bytes = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The handle goes first because it still refers to the lists and to the share, and curl will
    // not clean up a share that is in use. After a normal end it is null already, and only the
    // lists and the share are left to free.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(resolve);
    if (dns) curl_share_cleanup(dns);
  }

  // Called with the mutex held.
  void wake() {
    if (waiter) {
      // A signal serves one wake-up; a reader that has to wait again registers a new one in
      // wait_until.
      waiter->try_send(std::error_code{}, 0);
      waiter.reset();
    }
  }
};

namespace {

// Transfers that got a head or body bytes during this turn of the driver's loop. Their readers
// are woken once, after the turn: a small answer's head, body and end then cost one wake-up of
// the reader instead of three.
thread_local std::vector<std::shared_ptr<Transfer>> due;

// Must run on the driver thread, as `due` is thread-local and is emptied there. The flag keeps one
// entry per transfer, and the entry's reference keeps the transfer alive until wake_readers even
// if it finishes in the same turn.
void mark_due(Transfer& t) {
  if (!t.wake_due) {
    t.wake_due = true;
    due.push_back(t.shared_from_this());
  }
}

// Guards the two settings below: the setters write them and prepare() reads them, possibly on
// different threads.
std::mutex seam_mutex;
std::vector<std::string> seam_routes;
std::optional<std::string> seam_ca_file;

bool is_token_char(unsigned char c) {
  // strchr also matches the terminating NUL of its list, so a zero byte would pass here; is_token
  // refuses it first.
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || std::strchr("!#$%&'*+-.^_`|~", c);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!c || !is_token_char(c)) return false;
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, so the result does not hang on the process locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

const char* env(const char* lower, const char* upper) {
  // A variable that is set but empty counts as not set, and the search goes on to the upper-case
  // name.
  for (const char* name : {lower, upper})
    if (const char* v = std::getenv(name); v && *v) return v;
  return nullptr;
}

// ---- the driver thread ----

class Driver {
 public:
  static Driver& get() {
    // Never destroyed: transfers may still be running while the process exits.
    static Driver* d = new Driver();
    return *d;
  }

  void add(std::shared_ptr<Transfer> t) {
    // The multi handle may be used by one thread at a time, so handles are added and removed only
    // by operations that run on the driver thread.
    post([this, t] {
      curl_multi_add_handle(multi_, t->easy);
      active_[t->easy] = t;
    });
  }

  void remove(std::shared_ptr<Transfer> t) {
    // Harmless after the transfer has ended: finish() sees that the easy handle is gone and does
    // nothing.
    post([this, t] { finish(*t, std::nullopt); });
  }

  void unpause(std::shared_ptr<Transfer> t) {
    post([t] {
      {
        // The lock must be released before curl_easy_pause, which may deliver the held piece at
        // once through on_body; that takes the same mutex and may set `paused` again.
        std::lock_guard lock(t->mutex);
        t->paused = false;
        t->unpause_posted = false;
      }
      if (!t->easy) return;
      // Time spent paused was the reader's, so the idle time-out starts afresh.
      t->last_activity = Clock::now();
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

 private:
  Driver() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The multi handle must exist before the thread starts and before the first post() wakes it.
    multi_ = curl_multi_init();
    std::thread([this] { run(); }).detach();
  }

  void post(std::function<void()> op) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(op));
    }
    // This is the one curl call here made from other threads. If the loop is not sleeping yet, its
    // next poll returns at once, so an operation queued just before is not left waiting.
    curl_multi_wakeup(multi_);
  }

  void run() {
    // A peer that closes early must never end the process: writes fail with EPIPE instead.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::vector<std::function<void()>> ops;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Taking the whole queue lets the operations run without the lock, so callers of post()
        // are not held up by curl. The emptied vector goes back in its place.
        ops.swap(queue_);
      }
      for (auto& op : ops) op();
      ops.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        // The copy of the pointer keeps the transfer alive while finish() drops the map's entry.
        // `msg` must not be read after this call, since removing the handle invalidates it.
        complete(*t, msg->data.result);
      }
      int wait = check_deadlines();
      // Runs after completions and deadlines: a transfer that ended in this turn has had its
      // reader woken by finish(), and the second wake() then finds no waiter.
      wake_readers();
      long curl_ms = -1;
      curl_multi_timeout(multi_, &curl_ms);
      // A negative value means curl has no timer of its own. With 1000 ms from the deadlines and
      // 200 ms from curl the loop sleeps for 200 ms, unless a socket or post() wakes it sooner.
      if (curl_ms >= 0) wait = std::min<long>(wait, curl_ms);
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
  }

  void wake_readers() {
    for (auto& t : due) {
      t->wake_due = false;
      std::lock_guard lock(t->mutex);
      t->wake();
    }
    due.clear();
  }

  // Ends time-outs that passed; answers how long the loop may sleep before the next one.
  int check_deadlines() {
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    // Gathered first and ended after the loop, because finish() erases from `active_` and would
    // break the iteration.
    std::vector<std::pair<std::shared_ptr<Transfer>, const char*>> expired;
    for (auto& [easy, t] : active_) {
      // The overall limit runs on while the transfer is paused, so a slow reader can use it up;
      // the idle limit below does not.
      if (t->options.overall_timeout) {
        auto deadline = t->start + *t->options.overall_timeout;
        if (now >= deadline) {
          expired.emplace_back(t, "request timed out");
          continue;
        }
        next = std::min(next, deadline);
      }
      bool paused;
      {
        std::lock_guard lock(t->mutex);
        paused = t->paused;
      }
      // Before the connection is ready curl's connect time-out rules instead. While paused, the
      // silence is the reader's doing and not the server's.
      if (t->connected && !paused) {
        auto deadline = t->last_activity + t->options.idle_timeout;
        if (now >= deadline) {
          expired.emplace_back(t, "timed out waiting for data");
          continue;
        }
        next = std::min(next, deadline);
      }
    }
    for (auto& [t, text] : expired) finish(*t, std::string(text));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // The cast drops fractions, so 0.4 ms left would give 0 and the loop would spin until the
    // deadline; adding one makes it sleep 1 ms. With no deadline near, 1000 + 1 is cut to 1000.
    return int(std::clamp<long long>(ms + 1, 0, 1000));
  }

  void complete(Transfer& t, CURLcode rc) {
    if (rc == CURLE_OK) {
      bool head;
      {
        std::lock_guard lock(t.mutex);
        head = t.head_done;
      }
      // curl can report success when no final head was stored, for example when the status line
      // held no readable code; the sender must then get an error, not an empty response.
      finish(t, head ? std::nullopt : std::optional<std::string>("connection failed: no response head"));
      return;
    }
    finish(t, describe(t, rc));
  }

  std::string describe(Transfer& t, CURLcode rc) {
    // Tested first, because curl reports the head refused by on_header only as a failed write,
    // which would hide the cause.
    if (t.head_bytes > max_head)
      return "connection failed: response head larger than " + std::to_string(max_head) + " bytes";
    std::string reason = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
    // The path and query may carry secrets; curl's texts should never hold them, but make sure.
    if (!t.secret_parts.empty() && t.secret_parts != "/")
      for (auto at = reason.find(t.secret_parts); at != std::string::npos; at = reason.find(t.secret_parts))
        reason.replace(at, t.secret_parts.size(), "...");
    bool head;
    {
      std::lock_guard lock(t.mutex);
      head = t.head_done;
    }
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        if (!t.connected) return "timed out connecting";
        return "timed out waiting for data";
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_USE_SSL_FAILED:
        return "TLS failed: " + reason;
      default:
        return (head ? "error reading response body: " : "connection failed: ") + reason;
    }
  }

  // Takes the transfer off curl (closing its connection if it is still running) and tells the
  // reader; `error` none means the body ended.
  void finish(Transfer& t, std::optional<std::string> error) {
    // The null test makes ending a transfer repeatable: whichever of completion, time-out or
    // removal comes first decides the outcome, and later calls change nothing.
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      auto it = active_.find(t.easy);
      auto keep = it != active_.end() ? it->second : nullptr;  // t lives until the end of this call
      if (it != active_.end()) active_.erase(it);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
      // `keep` is declared before this lock and so is destroyed after it; the mutex is unlocked
      // before the last reference can go. The flag and the error are set under one lock, so a
      // woken reader sees both.
      std::lock_guard lock(t.mutex);
      if (!t.finished) {
        t.finished = true;
        t.error = std::move(error);
      }
      t.wake();
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  // Used on the driver thread alone, hence without a lock. An entry lasts from add() to finish().
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// ---- curl callbacks, on the driver thread ----

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  t.last_activity = Clock::now();
  std::string_view line(data, len);
  {
    std::lock_guard lock(t.mutex);
    if (t.head_done) return len;  // trailers
  }
  // curl hands over one header line per call, and the count covers the line ends too.
  t.head_bytes += len;
  if (t.head_bytes > max_head) return 0;  // ends the transfer; described in Driver::describe
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.building = Head{};
    auto sp = line.find(' ');
    int code = 0;
    // Reads at most three digits after the first space: in "HTTP/1.1 404 Not Found" the space is
    // at 8, and positions 9 to 11 give 404. Without digits the status stays 0, and the head is
    // dropped at its blank line.
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit((unsigned char)line[i]); ++i)
        code = code * 10 + (line[i] - '0');
    t.building.status = code;
    return len;
  }
  if (line.empty()) {
    // An interim (1xx) head is followed by the real one.
    if (t.building.status >= 200 || t.building.status == 101) {
      // The phrase is derived from the status number; the text the server sent on the status line
      // is not kept.
      t.building.reason = reason_phrase(t.building.status);
      std::lock_guard lock(t.mutex);
      t.head = std::move(t.building);
      t.head_done = true;
      mark_due(t);
    }
    t.building = Head{};
    return len;
  }
  // A line that starts with a blank continues the header before it: "a" followed by "  b" becomes
  // "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t.building.headers.empty()) {
    auto& v = t.building.headers.back().value;
    v += (v.empty() ? "" : " ") + trim(line);
    return len;
  }
  auto colon = line.find(':');
  // A line without a colon is skipped and does not fail the response.
  if (colon == std::string_view::npos) return len;
  t.building.headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  std::lock_guard lock(t.mutex);
  // An empty buffer accepts a piece of any size; otherwise the transfer could pause with nothing
  // for the reader to take, and nothing would resume it. With 1,040,000 bytes held, a piece of
  // 16,384 makes 1,056,384, above the limit of 1,048,576, so it pauses.
  if (t.buffered > 0 && t.buffered + len > max_unread) {
    // The reader is behind: hold the rest in the socket until it catches up.
    t.paused = true;
    // curl keeps the refused piece and delivers it again after the resume, so none of it may be
    // stored here.
    return CURL_WRITEFUNC_PAUSE;
  }
  t.last_activity = Clock::now();
  // Pieces gather in blocks allocated here, on the driver thread, so the readers on the runtime's
  // workers never allocate body memory (each would grow a malloc arena of its own).
  if (t.chunks.empty() || t.chunks.back().capacity() - t.chunks.back().size() < len) {
    // A block is not grown past its reserved space, which would copy what it holds; a piece that
    // does not fit starts a new one. With 250 KiB used of 256 KiB, a 16 KiB piece goes to the next
    // block and 6 KiB stay unused.
    t.chunks.emplace_back();
    t.chunks.back().reserve(std::max(len, chunk_block));
  }
  t.chunks.back().append(data, len);
  t.buffered += len;
  mark_due(t);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  // A large body on its way up counts as activity.
  if (ulnow != t.uploaded) {
    // `ulnow` is a running total, so only a change in it shows that bytes have moved.
    t.uploaded = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

// A pinned request opens sockets only to the addresses it was given.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view bytes;
  if (a->family == AF_INET)
    bytes = {reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr), 4};
  else if (a->family == AF_INET6)
    bytes = {reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr), 16};
  // Compares raw bytes, so two spellings of one IPv6 address are equal. Other address families
  // leave `bytes` empty and are refused, and an empty list of pins admits no address.
  if (bytes.empty() || std::find(t.allowed.begin(), t.allowed.end(), bytes) == t.allowed.end())
    return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype, a->protocol);
}

int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  // curl calls this when the connection is ready, TLS included, and before the request is sent.
  // From here on the idle time-out applies.
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Waits until `ready` holds (checked under the transfer's mutex). Cancellable: a cancelled wait
// throws like any other cancelled Asio operation.
asio::awaitable<void> wait_until(std::shared_ptr<Transfer> t, std::function<bool()> ready) {
  for (;;) {
    // Each round needs its own signal, since wake() uses up the one it finds. The loop tests again
    // after a wake-up because that says only that something changed.
    auto signal = std::make_shared<tasks::detail::Signal>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(t->mutex);
      // The test and the registration share one lock, so a change made in between cannot slip by
      // without waking this coroutine.
      if (ready()) co_return;
      t->waiter = signal;
    }
    bool woke = co_await tasks::detail::wait_signal(*signal);
    if (!woke) {
      std::lock_guard lock(t->mutex);
      // Clears the slot only if it still holds this wait's signal; wake() may have emptied it
      // already.
      if (t->waiter == signal) t->waiter.reset();
      throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    }
  }
}

struct RouteParts {
  std::string host, port, addr, addr_port;
};

// "HOST:PORT:ADDR:PORT", where HOST and ADDR may be bracketed IPv6 addresses.
std::optional<RouteParts> split_route(std::string_view s) {
  // "host:443:[::1]:8443" gives "host", "443", "[::1]" and "8443": a part that opens with a
  // bracket runs to the closing one, so the colons inside do not split it.
  std::vector<std::string> parts;
  while (!s.empty()) {
    std::size_t end;
    if (s.front() == '[') {
      end = s.find(']');
      if (end == std::string_view::npos) return std::nullopt;
      ++end;
    } else {
      end = s.find(':');
      if (end == std::string_view::npos) end = s.size();
    }
    parts.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
    if (!s.empty()) {
      if (s.front() != ':') return std::nullopt;
      s.remove_prefix(1);
      if (s.empty()) return std::nullopt;
    }
  }
  if (parts.size() != 4) return std::nullopt;
  for (int i : {1, 3}) {
    // At most five digits keeps std::stoi in range; 70000 gets past this test and is refused
    // below.
    if (parts[i].empty() || parts[i].size() > 5) return std::nullopt;
    for (char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(parts[i]) > 65535 || std::stoi(parts[i]) == 0) return std::nullopt;
  }
  if (parts[0].empty()) return std::nullopt;
  return RouteParts{parts[0], parts[1], parts[2], parts[3]};
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  // When a name occurs more than once, the first value is returned.
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::string> reason_phrase(int status) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  if (it == phrases.end()) return std::nullopt;
  return it->second;
}

Status check(const Request& r) {
  if (!is_token(r.method)) return fail("invalid request method");
  auto u = url::parse(r.url);
  if (!u) return fail("invalid URL");
  if (!u->has_authority || (u->scheme != "http" && u->scheme != "https"))
    return fail("unsupported URL scheme: " + u->scheme);
  // Plain http is accepted only for a loopback host or for a request whose addresses are pinned.
  if (u->scheme == "http" && !url::is_loopback_host(*u->host) && !r.options.pinned_addresses)
    return fail(loopback_only);
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return fail("invalid request header name");
    // The explicit length of 3 makes the NUL part of the set. A line break in a value would start
    // a new header line in the request.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("request header " + h.name + " holds a line break or NUL");
  }
  return {};
}

Status set_routes(const std::vector<std::string>& routes) {
  for (const auto& r : routes) {
    auto parts = split_route(r);
    if (!parts) return fail("invalid route (HOST:PORT:ADDR:PORT): " + r);
    if (!url::is_loopback_host(parts->addr)) return fail("a route must lead to a loopback address: " + r);
  }
  // Reached only after each route has passed, so one bad entry leaves the old list untouched. The
  // new list replaces the old one whole, and an empty one clears it.
  std::lock_guard lock(seam_mutex);
  seam_routes = routes;
  return {};
}

void set_ca_file(std::optional<std::string> path) {
  std::lock_guard lock(seam_mutex);
  seam_ca_file = std::move(path);
}

namespace {

Result<std::shared_ptr<Transfer>> prepare(Request& r) {
  if (auto ok = check(r); !ok) return std::unexpected(ok.error());
  auto u = *url::parse(r.url);
  Driver::get();  // curl is initialised before the first handle

  auto t = std::make_shared<Transfer>();
  t->options = r.options;
  t->url = u.href();
  t->secret_parts = u.path + (u.query ? "?" + *u.query : "");
  // The body moves to its final place before curl is given its address below. An early return from
  // here on needs no cleanup, as Transfer's destructor frees whatever was made.
  t->body = std::move(r.body);
  CURL* e = t->easy = curl_easy_init();
  if (!e) return fail("connection failed: cannot create a transfer");

  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; a 3xx answer reaches the caller like any other.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this, a proxy's answer to CONNECT would reach on_header, and its 200 would be taken
  // for the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  // HTTP/1.1 everywhere: pausing a stream for a slow reader is plain TCP back-pressure there,
  // and it is what the loopback stand-ins speak.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Zero would select curl's own default instead of a short limit, so the least value is 1 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<long long>(1, r.options.connect_timeout.count())));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // curl calls the progress function only when this is switched off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  // Proxies from the environment, in either case; loopback and pinned requests go direct.
  std::string proxy;
  if (!url::is_loopback_host(*u.host) && !r.options.pinned_addresses) {
    const char* p = u.scheme == "https" ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
    if (!p) p = env("all_proxy", "ALL_PROXY");
    if (p) proxy = p;
  }
  // Set even when empty: an empty proxy string stops curl from reading the proxy variables by
  // itself, which keeps loopback and pinned requests direct.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (const char* no = env("no_proxy", "NO_PROXY")) curl_easy_setopt(e, CURLOPT_NOPROXY, no);

  if (r.options.pinned_addresses) {
    std::string entry = *u.host + ":" + std::to_string(u.port_or_default()) + ":";
    for (const auto& a : *r.options.pinned_addresses) {
      unsigned char raw[16];
      bool v4 = inet_pton(AF_INET, a.c_str(), raw) == 1;
      if (!v4 && inet_pton(AF_INET6, a.c_str(), raw) != 1) return fail("invalid pinned address: " + a);
      t->allowed.emplace_back(reinterpret_cast<const char*>(raw), v4 ? 4 : 16);
      if (entry.back() != ':') entry += ",";
      entry += v4 ? a : "[" + a + "]";
    }
    t->dns = curl_share_init();
    if (!t->dns) return fail("connection failed: cannot create a transfer");
    curl_share_setopt(t->dns, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_easy_setopt(e, CURLOPT_SHARE, t->dns);
    // An IPv6 literal is never resolved (and curl cannot read it as a name to pin).
    if (!u.host->starts_with('[')) {
      t->resolve = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    }
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    // Connections are pooled across the driver's transfers. One opened by another request would
    // bypass the check in on_open_socket, so a pinned request takes none from the pool and leaves
    // none in it.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  {
    std::lock_guard lock(seam_mutex);
    if (!r.options.pinned_addresses)
      for (const auto& route : seam_routes) t->connect_to = curl_slist_append(t->connect_to, route.c_str());
    if (seam_ca_file) {
      curl_easy_setopt(e, CURLOPT_CAINFO, seam_ca_file->c_str());
      // Clears the default certificate directory, so that it does not add authorities beside the
      // given file. curl copies the path, so the setting may change once the lock is released.
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
  }
  if (t->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);

  // Headers: one line per name, the later value winning at the place of the first.
  std::vector<Header> headers;
  for (auto& h : r.headers) {
    // "A: 1", "B: 2", "a: 3" becomes "a: 3", "B: 2".
    auto same = std::find_if(headers.begin(), headers.end(), [&](const Header& x) { return same_name(x.name, h.name); });
    if (same != headers.end()) *same = h;
    else headers.push_back(h);
  }
  bool has_type = false;
  for (const auto& h : headers) {
    if (same_name(h.name, "Expect")) continue;
    if (same_name(h.name, "Content-Type")) has_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // A name with nothing after the colon tells curl to leave out a header it would add itself.
  // Without Expect, a large upload does not wait for a 100 answer; without Content-Type, a body is
  // not labelled as a form.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // This changes only the method word. Whether a body is sent is decided by the POST options
    // below, so a DELETE without one goes out like a GET under another name.
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "POST" || !t->body.empty()) {
      // The explicit size lets the body hold NUL bytes; curl would otherwise measure it as a C
      // string.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
  }
  // The overall time-out counts from here, so it includes the wait in the driver's queue and the
  // connecting.
  t->start = t->last_activity = Clock::now();
  return t;
}

// Drops a transfer whose sender gave up (cancelled) before the head arrived.
struct DropGuard {
  std::shared_ptr<Transfer> t;
  ~DropGuard() {
    if (t) Driver::get().remove(t);
  }
};

}  // namespace

asio::awaitable<Result<Response>> send(Request request) {
  auto prepared = prepare(request);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto t = *prepared;
  // Covers cancellation, where wait_until throws out of this coroutine, as well as the error
  // return below.
  DropGuard guard{t};
  Driver::get().add(t);
  co_await wait_until(t, [&] { return t->head_done || t->finished; });
  std::lock_guard lock(t->mutex);
  // A stored head wins even if the transfer has failed since; that error then comes out of next()
  // after the blocks already received.
  if (!t->head_done) co_return std::unexpected(t->error.value_or("connection failed"));
  // From here the Response ends the transfer, so the guard must let go or it would cut off the
  // body.
  guard.t = nullptr;
  co_return Response(std::move(t->head), t);  // read here only, once
}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    close();
    head_ = std::move(o.head_);
    t_ = std::move(o.t_);
  }
  return *this;
}

Response::~Response() { close(); }

void Response::close() {
  // Emptying the member first makes a second close(), or the destructor after one, do nothing.
  auto t = std::exchange(t_, nullptr);
  if (!t) return;
  {
    // Ended already: the driver has let go of it, and need not be woken for nothing.
    std::lock_guard lock(t->mutex);
    if (t->finished) return;
  }
  Driver::get().remove(std::move(t));
}

asio::awaitable<Result<std::optional<std::string>>> Response::next() {
  // This reference keeps the transfer alive through the wait, even if the Response is closed
  // meanwhile.
  auto t = t_;
  if (!t) co_return std::optional<std::string>();
  co_await wait_until(t, [&] { return !t->chunks.empty() || t->finished; });
  std::unique_lock lock(t->mutex);
  // Blocks come before the end or an error, so what arrived before a failure is still delivered.
  // An empty optional marks the end of the body.
  if (!t->chunks.empty()) {
    std::string out = std::move(t->chunks.front());
    t->chunks.pop_front();
    t->buffered -= out.size();
    bool resume = t->paused && !t->unpause_posted;
    // Set under the same lock as the test. One block taken is enough to resume; if the buffer is
    // still too full, on_body simply pauses again.
    if (resume) t->unpause_posted = true;
    lock.unlock();
    if (resume) Driver::get().unpause(t);
    co_return std::optional<std::string>(std::move(out));
  }
  if (t->error) co_return std::unexpected(*t->error);
  co_return std::optional<std::string>();
}

asio::awaitable<Result<std::string>> Response::read_all(std::size_t max_bytes) {
  std::string body;
  for (;;) {
    auto piece = co_await next();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return body;
    // Tested before appending, so `body` never exceeds the limit: with a limit of 100, 60 + 40
    // passes and 60 + 41 ends the transfer with an error.
    if (body.size() + (*piece)->size() > max_bytes) {
      close();
      co_return std::unexpected("error reading response body: more than " + std::to_string(max_bytes) + " bytes");
    }
    body += **piece;
  }
}

}  // namespace http_client
