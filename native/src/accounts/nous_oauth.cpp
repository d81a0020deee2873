/*
 * Signs in to the Nous portal by device code, keeps one token state per key reference in the
 * keychain and hands out access tokens. A login runs nous_device_start, then nous_device_poll with
 * the codes it answered; the poll loop sorts each reply with classify_poll and saves the state
 * once approved. Later access_token loads that state, returns its token while it is good and
 * otherwise renews it under a lock per key reference, saving before it answers. Portal calls go
 * through post_form and keychain work inside the coroutines goes through tasks::blocking. Nothing
 * of a login is held in memory between the two calls.
 */
#include "accounts/nous_oauth.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/dispatcher.hpp"
#include "platform/http_client.hpp"
#include "util/base64.hpp"
#include "util/json_read.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace nous_oauth {

namespace {

using json = nlohmann::json;

// Guards test_clock. It stays held while the replacement clock runs, so that clock must not call
// set_clock or now_seconds itself.
std::mutex clock_mutex;
Clock test_clock;

// The system branch never answers below zero. nous_device_poll subtracts its start time from
// INT64_MAX, which would overflow for a negative start, so a replacement clock has to keep to the
// same range.
std::int64_t now_seconds() {
  {
    std::lock_guard lock(clock_mutex);
    if (test_clock) return test_clock();
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

bool blank(const std::string& s) { return text::trim(s).empty(); }

// A header value is kept only when it is printable ASCII or tabs.
std::string header_token(const std::optional<std::string>& value) {
  // An absent header and a rejected one both come back empty, which callers test with blank(). One
  // bad byte drops the whole value, since a token with characters removed would be a different
  // token.
  if (!value) return {};
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return *value;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Built outside the coroutines: g++ 12 miscompiles braced lists of strings in a co_await.
Fields start_fields() { return {{"client_id", CLIENT_ID}, {"scope", SCOPE}}; }
Fields poll_fields(const std::string& device_code) {
  return {{"grant_type", DEVICE_GRANT}, {"client_id", CLIENT_ID}, {"device_code", device_code}};
}
Fields refresh_fields() { return {{"grant_type", "refresh_token"}, {"client_id", CLIENT_ID}}; }

// Encodes pairs as application/x-www-form-urlencoded in the order given. For example scope and
// "inference:invoke" become "scope=inference%3Ainvoke".
std::string form_encode(const Fields& fields) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* part : {&name, &value}) {
      // Reading bytes as unsigned keeps the shift and the table index in 0 to 15 for UTF-8 bytes,
      // and keeps isalnum within its defined range.
      for (unsigned char c : *part) {
        if ((c < 0x80 && std::isalnum(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
          out += char(c);
        } else if (c == ' ') {
          out += '+';
        } else {
          out += '%';
          // High half first: ':' is 0x3A, so this adds '3' and the next line 'A'.
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      if (part == &name) out += '=';
    }
  }
  return out;
}

// Failure has two levels: post_form itself fails when no response arrives, while a response whose
// body broke off or exceeded the limit still delivers its status and header, with the error inside
// body.
struct Reply {
  int status = 0;
  std::string refresh_header;
  // The body, or the client's error when it could not be read whole.
  Result<std::string> body;
};

// One bounded form POST to the portal.
asio::awaitable<Result<Reply>> post_form(const char* path, Fields fields, std::vector<http_client::Header> headers) {
  http_client::Request req;
  req.method = "POST";
  req.url = std::string(PORTAL_ORIGIN) + path;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.body = form_encode(fields);
  req.options.connect_timeout = CONNECT_LIMIT;
  req.options.idle_timeout = REQUEST_LIMIT;
  req.options.overall_timeout = REQUEST_LIMIT;
  auto resp = co_await http_client::send(std::move(req));
  if (!resp) co_return fail(resp.error());
  Reply reply;
  reply.status = resp->status();
  reply.refresh_header = header_token(resp->head().header(REFRESH_HEADER));
  reply.body = co_await resp->read_all(BODY_LIMIT);
  co_return reply;
}

// Text that is not JSON becomes null, so member_string then gives its fallback and
// build_state_from_payload gives nothing; neither needs a parse check of its own.
json body_json(const std::string& body) {
  auto j = json_read::parse_or_discarded(body);
  return j.is_discarded() ? json(nullptr) : j;
}

std::string member_string(const json& j, const char* name, std::string fallback) {
  if (j.is_object()) {
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Renewals of one key reference take turns, so a rotated refresh token is spent once.
std::shared_ptr<tasks::Semaphore> renewal_lock(const std::string& key_ref) {
  // Guards the map only and is released on return; the wait for a turn happens later on the
  // semaphore, so no thread is blocked during a renewal.
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<tasks::Semaphore>> locks;
  std::lock_guard lock(m);
  // The map holds weak references, so a semaphore lives as long as some renewal holds or awaits
  // it. Sweeping dead entries here keeps the map from growing with every key reference ever used.
  std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = locks[key_ref];
  auto sem = slot.lock();
  if (!sem) {
    sem = std::make_shared<tasks::Semaphore>(1);
    slot = sem;
  }
  return sem;
}

// Asks for more than 120 seconds of remaining life so the token does not run out during the
// request it is fetched for. With expires_at 1000 it is good at 879 (999 < 1000) and due for
// renewal at 880.
bool still_good(const NousState& s) {
  return !blank(s.access_token) && (s.expires_at <= 0 || now_seconds() + 120 < s.expires_at);
}

// The first `max` bytes of valid UTF-8 text, ending on a character boundary.
std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte to be dropped. If a three-byte character fills bytes 1999 to 2001 and
  // max is 2000, end steps back to its lead byte at 1999 and the whole character goes.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

std::uint64_t non_negative_or(const json& j, const char* name, std::uint64_t fallback) {
  auto it = j.find(name);
  if (it == j.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative integers are already stored as unsigned; this covers signed values built
  // in code. Negatives, fractions and strings take the fallback, so an interval of -3 reads as 5.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return fallback;
}

}  // namespace

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

std::string serialize(const NousState& state) {
  nlohmann::ordered_json j;
  j["refresh_token"] = state.refresh_token;
  j["access_token"] = state.access_token;
  j["expires_at"] = state.expires_at;
  // Bytes that are not valid UTF-8 are replaced, because dump would otherwise throw on them.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<NousState> parse(const std::string& text) {
  struct Duplicate {
    std::string key;
  };
  std::vector<std::set<std::string>> seen;
  int depth = 0;
  // The JSON library lets a later duplicate key silently win, so repeats are caught during
  // parsing. Only keys directly in the outermost object count; nested objects may repeat theirs.
  auto check_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        ++depth;
        if (depth == 1) seen.emplace_back();
        break;
      case json::parse_event_t::array_start: ++depth; break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: --depth; break;
      case json::parse_event_t::key:
        // A key at depth 1 means the outermost value is an object, whose start has already pushed
        // a set, so seen.back() exists.
        if (depth == 1 && !seen.back().insert(parsed.get<std::string>()).second)
          throw Duplicate{parsed.get<std::string>()};
        break;
      default: break;
    }
    return true;
  };
  json j;
  try {
    j = json_read::parse(text, check_keys);
  } catch (const Duplicate& d) {
    return fail("duplicate field `" + d.key + "`");
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("expected an object with a \"refresh_token\"");
  NousState s;
  auto rt = j.find("refresh_token");
  if (rt == j.end()) return fail("missing field `refresh_token`");
  if (!rt->is_string()) return fail("\"refresh_token\" is not a string");
  s.refresh_token = rt->get<std::string>();
  if (auto at = j.find("access_token"); at != j.end()) {
    if (!at->is_string()) return fail("\"access_token\" is not a string");
    s.access_token = at->get<std::string>();
  }
  if (auto ex = j.find("expires_at"); ex != j.end()) {
    // is_number_integer is also true for unsigned values. One above INT64_MAX would turn negative
    // in the conversion, and a negative expiry means the token does not expire.
    bool fits = ex->is_number_integer() &&
                !(ex->is_number_unsigned() && ex->get<std::uint64_t>() > std::uint64_t(INT64_MAX));
    if (!fits) return fail("\"expires_at\" is not a 64-bit integer");
    s.expires_at = ex->get<std::int64_t>();
  }
  return s;
}

Result<keychain::Entry> entry(const std::string& key_ref) {
  auto e = keychain::Entry::open(keychain::SERVICE, "nous-oauth:" + key_ref);
  if (!e) return fail("Secret storage unavailable (" + e.error().text + ")");
  return std::move(*e);
}

Status save_state(const std::string& key_ref, const NousState& state) {
  auto text = serialize(state);
  auto e = entry(key_ref);
  if (!e) return fail(e.error());
  if (auto w = e->write(text); !w) return fail(w.error().text);
  return {};
}

Result<NousState> load_state_diag(const std::string& key_ref) {
  auto e = entry(key_ref);
  if (!e) return fail(e.error());
  auto secret = e->read();
  if (!secret) {
    // A missing entry is told apart from a failed read because the remedies differ: the first asks
    // the user to connect again, the second reports the keychain's own error.
    if (secret.error().missing()) {
      // The first 8 characters, not bytes.
      std::size_t end = 0;
      // Each round takes one lead byte and the inner loop its continuation bytes, so a two-byte
      // "é" counts once and the message is never cut inside a character.
      for (int chars = 0; end < key_ref.size() && chars < 8; ++chars) {
        ++end;
        while (end < key_ref.size() && (static_cast<unsigned char>(key_ref[end]) & 0xC0) == 0x80) ++end;
      }
      return fail("No Nous Portal token in keychain for this provider (keyRef " + key_ref.substr(0, end) +
                  "). Open Control Panel → Providers and click Reconnect.");
    }
    return fail("Keychain read failed: " + secret.error().text);
  }
  auto state = parse(*secret);
  if (!state) return fail("Stored Nous token is corrupt (" + state.error() + ") — click Reconnect.");
  return state;
}

// Decodes the piece between the first two dots and reads it as JSON; the signature is not checked.
// For "aaa.bbb.ccc" the dots are at 3 and 7, so substr(4, 3) gives "bbb". Answering 0 makes
// still_good treat the token as one without expiry.
std::int64_t expiry_of(const std::string& access_token) {
  auto first = access_token.find('.');
  if (first == std::string::npos) return 0;
  auto second = access_token.find('.', first + 1);
  auto piece = text::trim(access_token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  auto bytes = base64::decode_url(piece);
  if (!bytes) return 0;
  auto claims = json_read::parse_or_discarded(*bytes);
  if (!claims.is_object()) return 0;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) return 0;
  if (exp->is_number_unsigned() && exp->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return 0;
  auto v = exp->get<std::int64_t>();
  // Before the epoch is long past, not "never expires": 1 makes the next use renew it.
  return v < 0 ? 1 : v;
}

// The access token may be empty after trimming, so callers test for that as well as for nothing.
std::optional<NousState> build_state_from_payload(const json& payload, const std::string& fallback_refresh) {
  if (!payload.is_object()) return std::nullopt;
  auto at = payload.find("access_token");
  if (at == payload.end() || !at->is_string()) return std::nullopt;
  NousState s;
  s.access_token = text::trim(at->get<std::string>());
  auto fresh = text::trim(member_string(payload, "refresh_token", ""));
  // A response that does not rotate the refresh token leaves it out; the one passed in then stays
  // in use instead of being lost on the next save.
  s.refresh_token = fresh.empty() ? fallback_refresh : fresh;
  s.expires_at = expiry_of(s.access_token);
  return s;
}

// Judges by the keychain alone, without asking the portal. A refresh token is enough even when the
// access token has expired, since access_token can renew it. Any failure to read or parse counts
// as not connected.
bool nous_oauth_status(const std::string& key_ref) {
  auto e = entry(key_ref);
  if (!e) return false;
  auto secret = e->read();
  if (!secret) return false;
  auto s = parse(*secret);
  if (!s) return false;
  if (!blank(s->refresh_token)) return true;
  if (!blank(s->access_token)) return s->expires_at <= 0 || s->expires_at > now_seconds();
  return false;
}

Status nous_oauth_clear(const std::string& key_ref) {
  auto e = entry(key_ref);
  if (!e) return fail(e.error());
  // An entry that is already gone counts as cleared, so calling this twice succeeds.
  if (auto r = e->remove(); !r && !r.error().missing()) return fail(r.error().text);
  return {};
}

namespace {

// The keychain calls of a coroutine run on the blocking pool; arguments stay in the caller's frame.
asio::awaitable<Result<NousState>> load_async(const std::string& key_ref) {
  co_return co_await tasks::blocking([&] { return load_state_diag(key_ref); });
}

asio::awaitable<Status> save_async(const std::string& key_ref, const NousState& state) {
  co_return co_await tasks::blocking([&] { return save_state(key_ref, state); });
}

}  // namespace

// The first check answers without taking the lock, so chat turns with a good token do not queue
// behind each other.
asio::awaitable<Result<std::string>> access_token(std::string key_ref) {
  if (blank(key_ref)) co_return fail("key_ref is empty");
  auto state = co_await load_async(key_ref);
  if (!state) co_return fail(state.error());
  if (still_good(*state)) co_return state->access_token;

  // Declared before the permit so that it is destroyed after it. The map holds only a weak
  // reference, so this pointer keeps the semaphore alive through the renewal.
  auto lock = renewal_lock(key_ref);
  auto permit = co_await lock->acquire();
  // Another turn may have renewed it while this one waited.
  state = co_await load_async(key_ref);
  if (!state) co_return fail(state.error());
  if (still_good(*state)) co_return state->access_token;
  if (blank(state->refresh_token)) co_return fail("Nous Portal session expired — reconnect");

  // The refresh token travels only in the header.
  Fields fields = refresh_fields();
  std::vector<http_client::Header> headers;
  headers.push_back({REFRESH_HEADER, state->refresh_token});
  auto reply = co_await post_form(TOKEN_PATH, std::move(fields), std::move(headers));
  if (!reply) co_return fail(reply.error());
  if (!reply->body) co_return fail(reply->body.error());
  auto body = body_json(*reply->body);
  if (reply->status != 200)
    co_return fail("Nous Portal: " + member_string(body, "error_description", "refresh failed") + " — reconnect");
  auto fresh = build_state_from_payload(body, state->refresh_token);
  // An empty token would only be refused by the chat request; keep the stored state instead.
  if (!fresh || fresh->access_token.empty()) co_return fail("Refresh response missing access_token");
  // A token in the header wins over one in the body here, whereas nous_device_poll uses the header
  // only when the body had none.
  if (!blank(reply->refresh_header)) fresh->refresh_token = reply->refresh_header;
  if (auto saved = co_await save_async(key_ref, *fresh); !saved) co_return fail(saved.error());
  co_return fresh->access_token;
}

// Only 200 can authorize. For other statuses the "error" code decides, so the two waiting answers
// are recognized whatever status carries them, and anything else ends the login.
PollOutcome classify_poll(std::uint16_t status, const json& body) {
  if (status == 200) {
    auto s = build_state_from_payload(body, "");
    if (!s || s->access_token.empty()) return Failed{"Token response missing access_token"};
    return Authorized{std::move(*s)};
  }
  auto error = member_string(body, "error", "");
  if (error == "slow_down") return SlowDown{};
  if (error == "authorization_pending") return Pending{};
  // A blank description says nothing; the code or a fixed text does.
  auto description = member_string(body, "error_description", "");
  if (!blank(description)) return Failed{description};
  if (!blank(error)) return Failed{error};
  return Failed{"unknown error"};
}

asio::awaitable<Result<DeviceStart>> nous_device_start() {
  Fields fields = start_fields();
  auto reply = co_await post_form(DEVICE_CODE_PATH, std::move(fields), {});
  if (!reply) co_return fail(reply.error());
  // The status is checked before the body's own error, so an unreadable body still yields a
  // message with the HTTP status, just without text.
  if (reply->status < 200 || reply->status > 299) {
    // Decoding comes first because cut_utf8 relies on valid UTF-8 to find character boundaries.
    auto text = reply->body ? cut_utf8(utf8::decode_lossy(*reply->body), 2000) : std::string();
    auto phrase = http_client::reason_phrase(reply->status).value_or("<unknown status code>");
    co_return fail("device code request failed: HTTP " + std::to_string(reply->status) + " " + phrase + " " + text);
  }
  if (!reply->body) co_return fail(reply->body.error());
  json j;
  try {
    // Parsed with the throwing reader, unlike body_json, so the parser's message can reach the
    // caller.
    j = json_read::parse(*reply->body);
  } catch (const json::exception& e) {
    co_return fail(std::string("error decoding response body: ") + e.what());
  }
  if (!j.is_object()) co_return fail("device code response missing required fields");
  DeviceStart d;
  d.deviceCode = member_string(j, "device_code", "");
  d.userCode = member_string(j, "user_code", "");
  d.verificationUriComplete = member_string(j, "verification_uri_complete", "");
  if (d.deviceCode.empty() || d.userCode.empty() || d.verificationUriComplete.empty())
    co_return fail("device code response missing required fields");
  d.interval = non_negative_or(j, "interval", 5);
  d.expiresIn = non_negative_or(j, "expires_in", 900);
  co_return d;
}

asio::awaitable<Status> nous_device_poll(std::string key_ref, std::string device_code, std::uint64_t interval,
                                         std::uint64_t expires_in, PollHooks hooks) {
  if (blank(key_ref)) co_return fail("key_ref is empty");
  // A clock in the hooks takes precedence over the one from set_clock.
  auto now = [&] { return hooks.now ? hooks.now() : now_seconds(); };
  auto start = now();
  // An expires_in of 0 becomes one second, so the deadline lies after the start.
  std::uint64_t lifetime = std::max<std::uint64_t>(expires_in, 1);
  // Saturates: a lifetime past the 64-bit range polls on rather than timing out at once.
  std::int64_t deadline = lifetime > std::uint64_t(INT64_MAX - start) ? INT64_MAX : start + std::int64_t(lifetime);
  // Keeps the pause between 1 and 30 seconds: 0 becomes 1, which prevents a busy loop, and 300
  // becomes 30.
  std::uint64_t wait = std::clamp<std::uint64_t>(interval, 1, 30);

  while (true) {
    // Checked before each request, so the first poll goes out at once and no request starts after
    // the deadline.
    if (now() >= deadline) co_return fail("Timed out waiting for Nous Portal approval");
    Fields fields = poll_fields(device_code);
    auto reply = co_await post_form(TOKEN_PATH, std::move(fields), {});
    if (!reply) co_return fail(reply.error());
    if (!reply->body) co_return fail(reply->body.error());
    // Clamped before narrowing, because a plain cast would wrap: 65736 would turn into 200 and
    // pass for success.
    auto outcome = classify_poll(std::uint16_t(std::clamp(reply->status, 0, 65535)), body_json(*reply->body));
    if (auto* f = std::get_if<Failed>(&outcome)) co_return fail(f->text);
    if (auto* a = std::get_if<Authorized>(&outcome)) {
      if (blank(a->state.refresh_token) && !blank(reply->refresh_header)) a->state.refresh_token = reply->refresh_header;
      if (auto saved = co_await save_async(key_ref, a->state); !saved) co_return fail(saved.error());
      co_return Status{};
    }
    // The longer pause stays for the rest of the login: starting at 5, repeated requests to slow
    // down give 10, 15 and so on up to 30.
    if (std::holds_alternative<SlowDown>(outcome)) wait = std::min<std::uint64_t>(wait + 5, 30);
    // Never sleep past the deadline: the next check would only fail later.
    auto left = deadline - now();
    // With a pause of 5 and 3 seconds left this sleeps 3. With nothing left it is 0, and the loop
    // returns to the deadline check without sleeping.
    auto nap = std::min<std::uint64_t>(wait, left > 0 ? std::uint64_t(left) : 0);
    if (nap == 0) continue;
    if (hooks.sleep)
      co_await hooks.sleep(nap);
    else
      co_await tasks::sleep(std::chrono::seconds(nap));
  }
}

// Exposes the login to the dispatcher under the function names. The caller gets deviceCode,
// interval and expiresIn from the start command and must hand them back to the poll command.
void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using dispatcher::ojson;
  using Answer = Result<ojson>;
  dispatcher::register_sync("nous_oauth_status",
                            [](const Args& a, const Caller&) -> Answer { return ojson(nous_oauth_status(a.str("keyRef"))); });
  dispatcher::register_sync("nous_oauth_clear", [](const Args& a, const Caller&) -> Answer {
    return dispatcher::null_or_error(nous_oauth_clear(a.str("keyRef")));
  });
  dispatcher::register_async("nous_device_start", [](Args, Caller) -> asio::awaitable<Answer> {
    auto d = co_await nous_device_start();
    if (!d) co_return fail(d.error());
    ojson out;
    out["deviceCode"] = d->deviceCode;
    out["userCode"] = d->userCode;
    out["verificationUriComplete"] = d->verificationUriComplete;
    out["interval"] = d->interval;
    out["expiresIn"] = d->expiresIn;
    co_return out;
  });
  dispatcher::register_async("nous_device_poll", [](Args a, Caller) -> asio::awaitable<Answer> {
    // Answers only when the login has succeeded, failed or timed out, so this command can stay
    // pending for the code's whole lifetime. No hooks are passed, so the sleeps are real.
    auto done = co_await nous_device_poll(a.str("keyRef"), a.str("deviceCode"), a.uint("interval"), a.uint("expiresIn"));
    co_return dispatcher::null_or_error(done);
  });
}

}  // namespace nous_oauth
