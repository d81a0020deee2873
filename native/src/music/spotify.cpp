/*
 * Keeps a Spotify login and uses it to show and steer playback. Connecting opens a loopback
 * listener, sends the browser to the authorization page, takes the code from the callback and
 * trades it for tokens, which go to a memory cache, the keychain and a file. Playback calls first
 * ask `access_token` for a bearer token; it loads the login and renews it when it is close to
 * expiry. Coroutines hand the slow storage work to the blocking pool. Failures travel as results
 * or, for the now-playing view, as fields of the answer.
 */
#include "music/spotify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/app_config.hpp"
#include "core/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "platform/keychain.hpp"
#include "util/base64.hpp"
#include "util/json_read.hpp"
#include "util/random.hpp"
#include "util/sha.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace spotify {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using tcp = asio::ip::tcp;

std::mutex clock_mutex;
std::function<std::int64_t()> test_clock;

bool blank(std::string_view s) { return text::trim(s).empty(); }

// "400 Bad Request": the code and its standard phrase.
std::string status_text(int status) {
  return std::to_string(status) + " " + http_client::reason_phrase(status).value_or("<unknown status code>");
}

// Adds a token lifetime and stops at the largest value instead of overflowing. The subtraction in
// the test needs `now` to be zero or more. A lifetime of zero or less gives `now` itself, so the
// token counts as stale at once.
std::int64_t plus_seconds(std::int64_t now, std::int64_t seconds) {
  if (seconds <= 0) return now;
  return seconds > std::numeric_limits<std::int64_t>::max() - now ? std::numeric_limits<std::int64_t>::max()
                                                                  : now + seconds;
}

// The first `max` bytes of valid UTF-8 text, ending on a character boundary.
std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // Cutting the three bytes of "a\xC3\xA9" at 2 finds the continuation byte A9 at index 2, steps
  // back to the lead byte at index 1 and keeps just "a". Reading s[max] is in range because the
  // text is longer than `max` here.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

std::optional<std::int64_t> as_int64(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The JSON library can hold an unsigned value above the signed range; converting it would turn
  // it negative, so it is refused.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

// ---- stored login ------------------------------------------------------------------------

std::optional<std::string> auth_file_path() {
  // The login file sits beside the database. Without this variable there is no file at all:
  // loading, saving and disconnecting each skip that step.
  const char* db = std::getenv("VORNE_DB_PATH");
  if (!db || !*db) return std::nullopt;
  return std::filesystem::path(db).replace_filename(AUTH_FILE_NAME).string();
}

std::optional<keychain::Entry> keychain_entry() {
  auto e = keychain::Entry::open(keychain::SERVICE, KEYCHAIN_ACCOUNT);
  if (!e) return std::nullopt;
  return std::move(*e);
}

// A login that parses but has a blank refresh token counts as not found, so `load_state` goes on
// to the next store.
std::optional<SpotifyAuth> usable(Result<SpotifyAuth> parsed) {
  if (!parsed || !parsed->usable()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<SpotifyAuth> load_from_keychain() {
  auto e = keychain_entry();
  if (!e) return std::nullopt;
  auto secret = e->read();
  if (!secret) return std::nullopt;
  return usable(parse_auth(*secret));
}

std::optional<SpotifyAuth> load_from_file() {
  auto path = auth_file_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last, short read sets the stream's fail state but still delivers bytes, so `gcount`
  // decides whether there is something to append.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, std::size_t(in.gcount()));
    // Checked after each chunk, so an oversized file is given up at most one buffer past the
    // limit.
    if (text.size() > BODY_LIMIT) return std::nullopt;
  }
  if (in.bad() || !utf8::is_valid(text)) return std::nullopt;
  return usable(parse_auth(text));
}

// The file holds tokens: readable by the owner alone, and replaced whole.
void write_auth_file(const std::string& path, const std::string& text) {
  // The atomic write keeps the mode of what the name leads to, so a looser file is narrowed
  // first and a link is dropped (the new file then starts private).
  struct stat st{};
  // `lstat` describes the name itself. With `stat` a link would be followed and the branch for
  // links could not be taken.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) ::chmod(path.c_str(), 0600);
    else if (S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  }
  (void)fs_ops::atomic_write_bytes(path, text);
}

// ---- HTTP --------------------------------------------------------------------------------

struct Reply {
  // Known even when the body could not be read, so `send_control` can judge a command by the
  // status alone.
  int status = 0;
  // The body, or the client's error when it could not be read whole.
  Result<std::string> body;
};

// One bounded request; the error is the client's text.
asio::awaitable<Result<Reply>> send_bounded(http_client::Request req) {
  req.options.connect_timeout = CONNECT_LIMIT;
  req.options.idle_timeout = REQUEST_LIMIT;
  req.options.overall_timeout = REQUEST_LIMIT;
  auto resp = co_await http_client::send(std::move(req));
  // An outer error means that no response came. A failure while reading the body stays in
  // `reply.body`, beside a status that still counts.
  if (!resp) co_return fail(resp.error());
  Reply reply;
  reply.status = resp->status();
  reply.body = co_await resp->read_all(BODY_LIMIT);
  co_return reply;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names and values are both escaped, so an "&" or "=" inside a code or token cannot split a field.
// A blank becomes "%20", not "+".
std::string form_body(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += pct(name) + "=" + pct(value);
  }
  return out;
}

http_client::Request token_request(const Fields& fields) {
  http_client::Request req;
  req.method = "POST";
  req.url = std::string(ACCOUNTS_ORIGIN) + "/api/token";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = form_body(fields);
  return req;
}

// Built outside the coroutines: g++ 12 miscompiles braced lists of strings in a co_await.
Fields refresh_fields(const SpotifyAuth& auth) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", auth.refresh_token}, {"client_id", auth.client_id}};
}
Fields exchange_fields(const std::string& code, const std::string& client_id, const std::string& verifier) {
  return {{"grant_type", "authorization_code"},
          {"code", code},
          {"redirect_uri", REDIRECT_URI},
          {"client_id", client_id},
          {"code_verifier", verifier}};
}

http_client::Request api_request(std::string method, const std::string& path_and_query, const std::string& token) {
  http_client::Request req;
  req.method = std::move(method);
  req.url = std::string(API_ORIGIN) + API_BASE + path_and_query;
  req.headers.push_back({"Authorization", "Bearer " + token});
  // The PUT calls built here carry no body, so the length is stated as zero.
  if (req.method == "PUT") req.headers.push_back({"Content-Length", "0"});
  return req;
}

// The keychain calls of a coroutine run on the blocking pool.
asio::awaitable<SpotifyAuth> load_async() {
  co_return co_await tasks::blocking([] { return load_state(); });
}
// The task refers to `auth` rather than copying it, so the caller must keep it alive until the
// await ends; both callers await at once.
asio::awaitable<Status> save_async(const SpotifyAuth& auth) {
  co_return co_await tasks::blocking([&] { return save_state(auth); });
}

// Leaves a margin of 60 seconds, so a token does not run out on its way. With `expires_at` 1000 it
// is fresh at 939 (999 < 1000) and stale at 940. An expiry below 1 counts as unknown and leads to
// a renewal.
bool fresh(const SpotifyAuth& auth) {
  return !blank(auth.access_token) && auth.expires_at >= 1 && now_secs() + 60 < auth.expires_at;
}

// Renewals take turns, so a rotated refresh token is never spent twice.
tasks::Semaphore& renewal_lock() {
  // Never deleted, so no static destructor can run at exit while a coroutine still holds or awaits
  // a permit.
  static auto* sem = new tasks::Semaphore(1);
  return *sem;
}

}  // namespace

// ---- stored login ------------------------------------------------------------------------

bool SpotifyAuth::usable() const { return !blank(refresh_token); }

Result<std::string> serialize(const SpotifyAuth& auth) {
  ojson j;
  j["client_id"] = auth.client_id;
  j["refresh_token"] = auth.refresh_token;
  j["access_token"] = auth.access_token;
  j["expires_at"] = auth.expires_at;
  // `dump` throws when a string is not valid UTF-8; the caller gets that as an error.
  try {
    return j.dump();
  } catch (const ojson::exception& e) {
    return fail(e.what());
  }
}

Result<SpotifyAuth> parse_auth(std::string_view text) {
  json j;
  try {
    j = json_read::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("the stored login is not an object");
  SpotifyAuth a;
  // These two fields are required. The access token and expiry below may be absent and then keep
  // the defaults of the struct, but a wrong type is an error for each of them.
  for (auto [key, out] : {std::pair{"client_id", &a.client_id}, std::pair{"refresh_token", &a.refresh_token}}) {
    auto it = j.find(key);
    if (it == j.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("`") + key + "` is not a string");
    *out = it->get<std::string>();
  }
  if (auto it = j.find("access_token"); it != j.end()) {
    if (!it->is_string()) return fail("`access_token` is not a string");
    a.access_token = it->get<std::string>();
  }
  if (auto it = j.find("expires_at"); it != j.end()) {
    auto v = as_int64(*it);
    if (!v) return fail("`expires_at` is not a 64-bit integer");
    a.expires_at = *v;
  }
  return a;
}

Result<TokenResp> parse_token_resp(std::string_view text) {
  json j;
  try {
    j = json_read::parse(text);
  } catch (const json::exception& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
  if (!j.is_object()) return fail("error decoding response body: expected an object");
  TokenResp t;
  auto at = j.find("access_token");
  if (at == j.end()) return fail("error decoding response body: missing field `access_token`");
  if (!at->is_string()) return fail("error decoding response body: `access_token` is not a string");
  t.access_token = at->get<std::string>();
  // A null refresh token is treated like an absent one, which tells `access_token` to keep the
  // token it has. Another type that is not a string is an error.
  if (auto rt = j.find("refresh_token"); rt != j.end() && !rt->is_null()) {
    if (!rt->is_string()) return fail("error decoding response body: `refresh_token` is not a string");
    t.refresh_token = rt->get<std::string>();
  }
  if (auto ex = j.find("expires_in"); ex != j.end()) {
    auto v = as_int64(*ex);
    if (!v) return fail("error decoding response body: `expires_in` is not a 64-bit integer");
    t.expires_in = *v;
  }
  return t;
}

ojson to_json(const NowPlaying& n) {
  ojson j;
  j["connected"] = n.connected;
  j["active"] = n.active;
  j["is_playing"] = n.is_playing;
  j["track"] = n.track;
  j["artist"] = n.artist;
  j["album"] = n.album;
  j["artwork_url"] = n.artwork_url;
  j["duration_ms"] = n.duration_ms;
  j["position_s"] = n.position_s;
  j["url"] = n.url;
  j["needs_reauth"] = n.needs_reauth;
  return j;
}

std::int64_t now_secs() {
  {
    // The test clock is called with the lock held, so it must not call `now_secs` or `set_clock`
    // itself: the mutex is not recursive.
    std::lock_guard lock(clock_mutex);
    if (test_clock) return test_clock();
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0, which keeps the range test in `plus_seconds` valid.
  return secs < 0 ? 0 : secs;
}

void set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

// Looks in the cache, then the keychain, then the file; the first usable login wins. Finding none
// is not cached, so the next call searches the stores again. This may block, which is why
// coroutines go through `load_async`.
SpotifyAuth load_state() {
  if (auto cached = AUTH_CACHE.get()) return *cached;
  auto found = load_from_keychain();
  if (!found) found = load_from_file();
  if (!found) return {};
  AUTH_CACHE.set(*found);
  return *found;
}

Status save_state(const SpotifyAuth& auth) {
  // Set before anything can fail, so this process works with the new login even when it cannot be
  // stored. Only a failed `serialize` is reported; the results of the keychain and file writes are
  // dropped.
  AUTH_CACHE.set(auth);
  auto text = serialize(auth);
  if (!text) return fail(text.error());
  if (auto e = keychain_entry()) (void)e->write(*text);
  if (auto path = auth_file_path()) write_auth_file(*path, *text);
  return {};
}

// Returns the stored token while it is fresh and otherwise renews it. The first check needs no
// permit, so callers with a fresh token do not queue.
asio::awaitable<Result<std::string>> access_token() {
  auto auth = co_await load_async();
  if (!auth.usable()) co_return fail("not connected");
  if (fresh(auth)) co_return auth.access_token;

  // Held until the coroutine returns, thus across both the request and the save. A waiting call
  // then loads the renewed login and usually leaves at the second check. Releasing it before the
  // save would let that call send the old refresh token.
  auto permit = co_await renewal_lock().acquire();
  // Another call may have renewed it while this one waited.
  auth = co_await load_async();
  if (!auth.usable()) co_return fail("not connected");
  if (fresh(auth)) co_return auth.access_token;

  Fields fields = refresh_fields(auth);
  http_client::Request req = token_request(fields);
  auto reply = co_await send_bounded(std::move(req));
  if (!reply) co_return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) co_return fail("token refresh failed (" + status_text(reply->status) + ")");
  if (!reply->body) co_return fail(reply->body.error());
  auto token = parse_token_resp(*reply->body);
  if (!token) co_return fail(token.error());

  auth.access_token = token->access_token;
  // At time 1000 a lifetime of 3600 gives 4600, and `fresh` accepts the token up to 4539.
  auth.expires_at = plus_seconds(now_secs(), token->expires_in);
  // The answer may leave out the refresh token, and then the old one stays in use. A blank one
  // must not replace it, since that would make the login unusable.
  if (token->refresh_token && !blank(*token->refresh_token)) auth.refresh_token = *token->refresh_token;
  (void)co_await save_async(auth);
  // Returned even if the save reported an error: the token is good for this call, and the cache
  // already has it.
  co_return auth.access_token;
}

SpotifyStatus spotify_status() { return {load_state().usable()}; }

// All of the places are cleared, because `load_state` would bring the login back from one that was
// left. An entry or file that does not exist is no error.
void spotify_disconnect() {
  AUTH_CACHE.set(std::nullopt);
  if (auto e = keychain_entry()) (void)e->remove();
  if (auto path = auth_file_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

// ---- connect -----------------------------------------------------------------------------

std::string rand_token(std::size_t n) { return base64::encode_url(secure_random::bytes(n)); }

// Keeps the unreserved characters of URLs and escapes each other byte on its own: "/" is 0x2F and
// becomes "%2F". The loop variable must be unsigned, or bytes from 0x80 up would give negative
// indexes into `hex`.
std::string pct(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The S256 method of PKCE: the raw digest bytes are encoded, not their hex text. The browser's
// address carries just this hash; the verifier itself goes out only in the token exchange.
std::string code_challenge(std::string_view verifier) {
  auto digest = sha::sha256(verifier);
  return base64::encode_url(std::span<const std::uint8_t>(digest));
}

// The redirect address must equal the one in `exchange_fields`, since the OAuth server compares
// the two.
std::string build_authorize_url(const std::string& client_id, const std::string& challenge, const std::string& state) {
  return std::string(ACCOUNTS_ORIGIN) + "/authorize?response_type=code&client_id=" + pct(client_id) +
         "&redirect_uri=" + pct(REDIRECT_URI) + "&scope=" + pct(SCOPES) +
         "&code_challenge_method=S256&code_challenge=" + pct(challenge) + "&state=" + pct(state);
}

namespace {

// The pieces of a line split at runs of white space.
std::vector<std::string_view> words(std::string_view line) {
  // The pieces are views into `line`, which must outlive them.
  std::vector<std::string_view> out;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ws(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A query value as a form encodes it: "+" for a blank and percent escapes; a malformed escape
// leaves the value as it came.
std::string form_decode(std::string_view value) {
  std::string plus(value);
  // Done before the percent escapes, so an escaped plus survives: "a+b%2Bc" becomes "a b+c". In
  // the other order both would turn into blanks.
  for (char& c : plus)
    if (c == '+') c = ' ';
  auto decoded = app_config::percent_decode(plus);
  return decoded ? *decoded : std::string(value);
}

}  // namespace

// Takes the second word of the request line up to the "?": "GET /callback?code=x HTTP/1.1" gives
// "/callback". Without a "?" the whole target is returned.
std::optional<std::string> request_path(std::string_view line) {
  auto pieces = words(line);
  if (pieces.size() < 2) return std::nullopt;
  auto target = pieces[1];
  return std::string(target.substr(0, target.find('?')));
}

// "GET /callback?code=abc&state=xyz HTTP/1.1" gives the pair abc and xyz. Both keys must be
// present, though a value may be empty. A refusal comes back without a code and so gives nothing,
// which `connect_with` reports as denied.
std::optional<std::pair<std::string, std::string>> parse_callback_query(std::string_view line) {
  auto pieces = words(line);
  if (pieces.size() < 2) return std::nullopt;
  auto target = pieces[1];
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  std::optional<std::string> code, state;
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    // Pieces without "=" are passed over, and a repeated key overwrites the earlier value.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = piece.substr(0, eq);
      if (key == "code") code = form_decode(piece.substr(eq + 1));
      if (key == "state") state = form_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code || !state) return std::nullopt;
  return std::pair{std::move(*code), std::move(*state)};
}

namespace {

const std::string& callback_response() {
  static const std::string text = [] {
    std::string page =
        "<!DOCTYPE html><html><body style=\"font-family:-apple-system,sans-serif;background:#06090d;color:#e6f4ec;"
        "display:flex;align-items:center;justify-content:center;height:100vh;margin:0\"><div "
        "style=\"text-align:center\"><h2>Authorization received</h2><p>Finishing up \xE2\x80\x94 return to Vorne "
        "Davaduru.</p></div></body></html>";
    // The length counts bytes, so the dash in the page counts as three.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
  }();
  return text;
}

constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

// The loopback listener of one attempt. The acceptor is used only on its strand.
struct Callback {
  explicit Callback(asio::strand<asio::any_io_executor> s) : strand(s), acceptor(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // A plain bool is enough, since it is read and set on the strand.
  bool stopped = false;  // on the strand
  // The callback's request line, or the error that ends the wait.
  tasks::OneShot<Result<std::string>> line;
};

// The end of the stream sets neither flag: `bytes` then holds what came, perhaps nothing and
// perhaps without a line feed.
struct LineRead {
  std::string bytes;
  bool too_long = false;
  bool failed = false;
};

// Bytes up to and including the first line feed, or up to the end of the stream.
asio::awaitable<LineRead> read_request_line(tcp::socket& socket) {
  LineRead out;
  char buffer[CALLBACK_LINE_LIMIT];
  while (true) {
    std::error_code ec;
    // The room offered shrinks by what has been read, so the total cannot pass the limit. It
    // cannot shrink to zero either, because the check at the end of the loop returns first.
    std::size_t n = co_await socket.async_read_some(
        asio::buffer(buffer, CALLBACK_LINE_LIMIT - out.bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return out;
    if (ec) {
      // A cancelled read leaves as an exception, so it is not mistaken for a broken connection.
      if (ec == asio::error::operation_aborted) throw std::system_error(ec);
      out.failed = true;
      co_return out;
    }
    std::string_view chunk(buffer, n);
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      // Whatever follows the line feed is dropped; the headers are not needed.
      out.bytes.append(chunk.substr(0, lf + 1));
      co_return out;
    }
    out.bytes.append(chunk);
    if (out.bytes.size() >= CALLBACK_LINE_LIMIT) {
      out.too_long = true;
      co_return out;
    }
  }
}

// One connection, with a read limit of its own, so an idle one holds up nothing else.
asio::awaitable<void> serve_connection(std::shared_ptr<Callback> cb, tcp::socket socket) {
  auto read = co_await tasks::with_timeout(read_request_line(socket), CALLBACK_READ_LIMIT);
  std::error_code ignored;
  // A time-out or a read error costs only this connection, and the wait goes on. A line that is
  // too long or not UTF-8, below, ends the whole attempt with an error.
  if (!read || read->failed) {
    socket.close(ignored);
    co_return;
  }
  if (read->too_long) {
    socket.close(ignored);
    cb->line.send(fail("The callback request line is longer than " + std::to_string(CALLBACK_LINE_LIMIT) + " bytes."));
    co_return;
  }
  if (!utf8::is_valid(read->bytes)) {
    socket.close(ignored);
    cb->line.send(fail("The callback request is not valid UTF-8."));
    co_return;
  }
  // A line without a target gives no path, compares unequal and gets the 404. Other requests, such
  // as one for a page icon, are answered the same way and leave the wait running.
  bool is_callback = request_path(read->bytes) == "/callback";
  std::string_view answer = is_callback ? std::string_view(callback_response()) : NOT_FOUND;
  // The coroutine reads its captures through the lambda object, so that object is named and
  // outlives the write.
  auto write = [&]() -> asio::awaitable<void> {
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
  };
  // The result is ignored: a browser that does not take the page in time must not lose the code
  // that already arrived.
  co_await tasks::with_timeout(write(), CALLBACK_READ_LIMIT);
  socket.close(ignored);
  if (is_callback) cb->line.send(std::move(read->bytes));
}

// These errors concern a single connection or an interrupted call, so accepting can go on. Others,
// such as running out of descriptors, end the wait.
bool retry_accept(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted;
}

// Runs on the strand until stopped or an accept fails.
asio::awaitable<void> accept_connections(std::shared_ptr<Callback> cb) {
  while (!cb->stopped) {
    std::error_code ec;
    // The new socket gets the general executor instead of the strand, so serving it does not
    // occupy the accept loop.
    tcp::socket socket =
        co_await cb->acceptor.async_accept(tasks::executor(), asio::redirect_error(asio::use_awaitable, ec));
    // Checked again because the stop may come while the accept is pending. The cancelled accept
    // then completes with an error that must not be reported as a failure.
    if (cb->stopped) co_return;
    if (ec) {
      if (retry_accept(ec)) continue;
      cb->line.send(fail(ec.message()));
      co_return;
    }
    // The connection shares ownership of `cb`, so its `line` stays valid even if the attempt ends
    // first.
    tasks::spawn(serve_connection(cb, std::move(socket)), "spotify");
  }
}

// Runs fn on the callback's strand and waits for it.
template <class F>
asio::awaitable<void> on_strand(std::shared_ptr<Callback> cb, F fn) {
  // Named: g++ 12 destroys a temporary with captures inside a co_await expression twice.
  auto run = [cb, fn]() -> asio::awaitable<void> {
    fn(*cb);
    co_return;
  };
  // Awaited, so the change has taken effect on the strand when the caller goes on.
  co_await asio::co_spawn(cb->strand, run, asio::use_awaitable);
}

Result<std::shared_ptr<Callback>> open_callback_listener() {
  auto cb = std::make_shared<Callback>(asio::make_strand(tasks::executor()));
  std::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), CALLBACK_PORT);
  cb->acceptor.open(at.protocol(), ec);
  // Lets a new attempt bind while closed connections of the last one still linger in the TCP
  // stack. Each step runs only if the one before it succeeded, so `ec` keeps the first error.
  if (!ec) cb->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) cb->acceptor.bind(at, ec);
  if (!ec) cb->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("Couldn't open callback port " + std::to_string(CALLBACK_PORT) + " (" + ec.message() +
                "). Close whatever is using it and retry.");
  }
  return cb;
}

void open_in_browser(const std::string& url) {
  child_process::Command cmd("xdg-open");
  cmd.arg(url).stdin_mode(child_process::Stdio::Null).stdout_mode(child_process::Stdio::Null);
  // Not waited for: the handle reaps the opener in the background when dropped. A failure to
  // start it only leaves the wait to run out.
  (void)cmd.spawn();
}

asio::awaitable<Result<std::string>> wait_for_callback(std::shared_ptr<Callback> cb) {
  asio::co_spawn(cb->strand, accept_connections(cb), [](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "[spotify] callback listener stopped unexpectedly\n");
  });
  auto got = co_await tasks::with_timeout(cb->line.receive(), CALLBACK_WAIT);
  // Accept nothing more; the port stays bound until the attempt ends.
  co_await on_strand(cb, [](Callback& c) {
    c.stopped = true;
    std::error_code ignored;
    c.acceptor.cancel(ignored);
  });
  // Three layers are opened in turn: no value at all means the time ran out, an empty one means
  // the sender went away without a line, and the innermost result holds the request line or the
  // listener's error.
  if (!got) co_return fail("Timed out waiting for Spotify authorization.");
  if (!*got) co_return fail("The callback listener stopped.");
  co_return std::move(**got);
}

asio::awaitable<Result<SpotifyStatus>> connect_with(std::shared_ptr<Callback> cb, std::string client_id) {
  // 48 random bytes give 64 base64 characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  auto verifier = rand_token(48);
  auto challenge = code_challenge(verifier);
  auto state = rand_token(16);
  // The port is already listening here, so a callback that comes before the accept loop starts
  // waits in the queue.
  open_in_browser(build_authorize_url(client_id, challenge, state));

  auto line = co_await wait_for_callback(cb);
  if (!line) co_return fail(line.error());
  auto query = parse_callback_query(*line);
  if (!query) co_return fail("Authorization was denied or returned no code.");
  // The value ties the callback to this attempt: a request that did not come from the address
  // opened above cannot know it. A mismatch ends the attempt before the code is used.
  if (query->second != state) co_return fail("Authorization state mismatch \xE2\x80\x94 please retry.");

  Fields fields = exchange_fields(query->first, client_id, verifier);
  http_client::Request req = token_request(fields);
  auto reply = co_await send_bounded(std::move(req));
  if (!reply) co_return fail(reply.error());
  // An unreadable body counts as empty. An error status is then still reported with its number,
  // while a success status fails in the parse below.
  std::string body = reply->body ? std::move(*reply->body) : std::string();
  if (reply->status < 200 || reply->status > 299) {
    // Decoded first, because `cut_utf8` relies on valid UTF-8 to find a character boundary.
    co_return fail("Token exchange failed (" + status_text(reply->status) +
                   "): " + cut_utf8(utf8::decode_lossy(body), QUOTED_BODY_LIMIT));
  }
  auto token = parse_token_resp(body);
  if (!token) co_return fail(token.error());
  // Stricter than a renewal: there is no older refresh token to fall back on.
  if (!token->refresh_token || blank(*token->refresh_token)) co_return fail("Spotify did not return a refresh token.");

  // Filled by position: client, refresh token, access token, expiry. Two strings in the wrong
  // order would still compile.
  SpotifyAuth auth{client_id, *token->refresh_token, token->access_token, plus_seconds(now_secs(), token->expires_in)};
  if (auto saved = co_await save_async(auth); !saved) co_return fail(saved.error());
  co_return co_await tasks::blocking([] { return spotify_status(); });
}

}  // namespace

asio::awaitable<Result<SpotifyStatus>> spotify_connect(std::string client_id) {
  auto id = text::trim(client_id);
  if (id.empty()) co_return fail("Enter your Spotify app Client ID first.");
  // Opened before the browser starts, so a port in use is reported without sending the user to log
  // in.
  auto cb = open_callback_listener();
  if (!cb) co_return fail(cb.error());
  auto result = co_await connect_with(*cb, std::move(id));
  // Reached on success and on returned errors alike; it frees the port for the next attempt.
  co_await on_strand(*cb, [](Callback& c) {
    std::error_code ignored;
    c.acceptor.close(ignored);
  });
  co_return result;
}

// ---- playback ----------------------------------------------------------------------------

namespace {

std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a shared null when the parent is no object or lacks the key, so lookups can be chained
// without checks. Otherwise the reference points into `obj`, which must outlive it.
const json& member(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it != obj.end() ? *it : none;
}

double number_of(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// A login exists but the player could not be read: still connected, with the playback fields at
// their defaults.
NowPlaying unreachable(bool needs_reauth = false) {
  NowPlaying n;
  n.connected = true;
  n.needs_reauth = needs_reauth;
  return n;
}

// The player state says it is playing: status 200 and a JSON body whose "is_playing" is true.
bool says_playing(const Result<Reply>& reply) {
  if (!reply || reply->status != 200 || !reply->body) return false;
  auto j = json_read::parse_or_discarded(*reply->body);
  // Comparing values instead of converting means that a missing key, another type or a discarded
  // parse gives false and cannot throw.
  return member(j, "is_playing") == json(true);
}

asio::awaitable<Status> send_control(http_client::Request req) {
  auto reply = co_await send_bounded(std::move(req));
  if (!reply) co_return fail(reply.error());
  if (reply->status >= 200 && reply->status <= 299) co_return Status{};
  co_return fail(control_error(std::uint16_t(reply->status)));
}

}  // namespace

// Tolerates absent parts: without an "item" the texts stay empty and the duration is 0, yet the
// player still counts as active.
NowPlaying parse_player(const json& root) {
  NowPlaying n;
  n.connected = true;
  n.active = true;
  n.is_playing = member(root, "is_playing") == json(true);
  const json& item = member(root, "item");
  n.track = text_of(item, "name");
  const json& artists = member(item, "artists");
  if (artists.is_array()) {
    for (const auto& a : artists) {
      const json& name = member(a, "name");
      // Skipped before the separator is added, so the names A, null and B give "A, B".
      if (!name.is_string()) continue;
      if (!n.artist.empty()) n.artist += ", ";
      n.artist += name.get<std::string>();
    }
  }
  const json& album = member(item, "album");
  n.album = text_of(album, "name");
  const json& images = member(album, "images");
  if (images.is_array() && !images.empty()) n.artwork_url = text_of(images[0], "url");
  n.duration_ms = number_of(member(item, "duration_ms"));
  // The position is in seconds while the duration stays in milliseconds: 61500 becomes 61.5.
  n.position_s = number_of(member(root, "progress_ms")) / 1000.0;
  n.url = text_of(member(item, "external_urls"), "spotify");
  return n;
}

std::string control_error(std::uint16_t status) {
  switch (status) {
    case 401: return "Spotify session expired \xE2\x80\x94 reconnect from the widget.";
    case 403: return "Spotify Premium is required to control playback.";
    case 404: return "No active Spotify device \xE2\x80\x94 start playing on a device first.";
    default: return "Spotify control failed (" + std::to_string(status) + ").";
  }
}

bool is_valid_action(std::string_view action) {
  return action == "play" || action == "pause" || action == "playpause" || action == "next" || action == "previous";
}

asio::awaitable<NowPlaying> spotify_now_playing() {
  auto auth = co_await load_async();
  // No login is the one case answered with a plain default value; the later failures go through
  // `unreachable`.
  if (!auth.usable()) co_return NowPlaying{};
  auto token = co_await access_token();
  if (!token) co_return unreachable(true);
  http_client::Request req = api_request("GET", "/me/player?additional_types=track", *token);
  auto reply = co_await send_bounded(std::move(req));
  if (!reply) co_return unreachable();
  if (reply->status == 401) co_return unreachable(true);
  // This covers 204, which Spotify sends when nothing is playing, as well as server errors.
  if (reply->status != 200 || !reply->body) co_return unreachable();
  auto j = json_read::parse_or_discarded(*reply->body);
  if (j.is_discarded()) co_return unreachable();
  co_return parse_player(j);
}

asio::awaitable<Status> spotify_control(std::string action) {
  // Checked before a token is fetched, so a bad action causes no request. It also means that the
  // last branch below can only be "playpause".
  if (!is_valid_action(action)) co_return fail("bad action: " + action);
  auto token = co_await access_token();
  if (!token) co_return fail(token.error());
  std::string method = "POST", path;
  if (action == "play") {
    method = "PUT", path = "/me/player/play";
  } else if (action == "pause") {
    method = "PUT", path = "/me/player/pause";
  } else if (action == "next") {
    path = "/me/player/next";
  } else if (action == "previous") {
    path = "/me/player/previous";
  } else {
    http_client::Request get = api_request("GET", "/me/player", *token);
    auto state = co_await send_bounded(std::move(get));
    method = "PUT";
    // If the state could not be read, the toggle chooses play.
    path = says_playing(state) ? "/me/player/pause" : "/me/player/play";
  }
  http_client::Request req = api_request(method, path, *token);
  co_return co_await send_control(std::move(req));
}

asio::awaitable<Status> spotify_seek(double position_s) {
  // NaN, infinities and negative values stop here; converting NaN to an integer below would be
  // undefined.
  if (!std::isfinite(position_s) || position_s < 0) co_return fail("bad position");
  auto token = co_await access_token();
  if (!token) co_return fail(token.error());
  // Whole milliseconds, rounded down: 12.3456 seconds becomes 12345. A huge position may reach
  // infinity here, which the next step caps at the 64-bit maximum.
  double ms = std::trunc(position_s * 1000.0);
  // 2^63 is the first double past the 64-bit range.
  std::int64_t whole = ms >= 9223372036854775808.0 ? std::numeric_limits<std::int64_t>::max() : std::int64_t(ms);
  http_client::Request req = api_request("PUT", "/me/player/seek?position_ms=" + std::to_string(whole), *token);
  co_return co_await send_control(std::move(req));
}

// Binds the operations to command names. The names and the argument keys "clientId", "action" and
// "positionS" are what callers depend on, so they must change together with them.
void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using Answer = Result<ojson>;
  dispatcher::register_sync("spotify_status", [](const Args&, const Caller&) -> Answer {
    ojson out;
    out["connected"] = spotify_status().connected;
    return out;
  });
  dispatcher::register_sync("spotify_disconnect", [](const Args&, const Caller&) -> Answer {
    spotify_disconnect();
    return ojson(nullptr);
  });
  dispatcher::register_async("spotify_connect", [](Args a, Caller) -> asio::awaitable<Answer> {
    auto status = co_await spotify_connect(a.str("clientId"));
    if (!status) co_return fail(status.error());
    ojson out;
    out["connected"] = status->connected;
    co_return out;
  });
  dispatcher::register_async("spotify_now_playing", [](Args, Caller) -> asio::awaitable<Answer> {
    // Has no error path: trouble with the login or the network shows in the fields of the answer.
    auto now = co_await spotify_now_playing();
    co_return to_json(now);
  });
  dispatcher::register_async("spotify_control", [](Args a, Caller) -> asio::awaitable<Answer> {
    auto done = co_await spotify_control(a.str("action"));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_async("spotify_seek", [](Args a, Caller) -> asio::awaitable<Answer> {
    auto done = co_await spotify_seek(a.number("positionS"));
    co_return dispatcher::null_or_error(done);
  });
}

}  // namespace spotify
