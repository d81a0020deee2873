/*
 * Turns an editor context into one HTTP completion request and its answer into insertable text.
 * The registered command parses its argument with read_ctx and hands it to run, which finds the
 * key, puts its signal in CURRENT, sends the body and passes the reply through completion_text and
 * strip_fence. CURRENT is the one piece of state that requests share: storing a new signal there
 * wakes the request that held it before. The key is looked up before the slot is taken, and the
 * slot is taken before the first network wait.
 */
#include "providers/autocomplete.hpp"

#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "accounts/api_key.hpp"
#include "core/dispatcher.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace autocomplete {

using json = nlohmann::json;
using namespace std::chrono_literals;

const http_client::Options CLIENT{.overall_timeout = 5000ms};
// Allocated and never deleted, so a request still unwinding at program exit finds the mutex alive.
Current& CURRENT = *new Current();

namespace {

// The order is a contract: array arguments are read by these positions, the first four are
// required, and the target lists in read_ctx follow the same order.
constexpr const char* FIELDS[] = {"path", "language", "prefix", "suffix", "diagnostics", "recentEdits"};

bool has_non_space(const std::string& s) { return !text::trim(s).empty(); }

}  // namespace

Result<AutocompleteCtx> read_ctx(const json& value) {
  using messages_chat::describe;
  // Both input shapes become six pointers into `value`, so one conversion path serves them. A null
  // pointer marks an absent field.
  std::vector<const json*> items(6, nullptr);
  if (value.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = value.find(FIELDS[i]);
      if (it != value.end()) items[i] = &*it;
    }
    for (int i = 0; i < 4; ++i)
      if (!items[i]) return fail(std::string("missing field `") + FIELDS[i] + "`");
  } else if (value.is_array()) {
    if (value.size() < 4)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct AutocompleteCtx with 6 elements");
    if (value.size() > 6) return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) items[i] = &value[i];
  } else {
    return fail("invalid type: " + describe(value) + ", expected struct AutocompleteCtx");
  }
  AutocompleteCtx ctx;
  std::string* texts[] = {&ctx.path, &ctx.language, &ctx.prefix, &ctx.suffix};
  for (int i = 0; i < 4; ++i) {
    if (!items[i]->is_string()) return fail("invalid type: " + describe(*items[i]) + ", expected a string");
    *texts[i] = items[i]->get<std::string>();
  }
  std::optional<std::string>* optional[] = {&ctx.diagnostics, &ctx.recentEdits};
  for (int i = 4; i < 6; ++i) {
    // An absent field and an explicit JSON null both leave the optional empty; a value of another
    // type is an error.
    if (!items[i] || items[i]->is_null()) continue;
    if (!items[i]->is_string()) return fail("invalid type: " + describe(*items[i]) + ", expected a string");
    *optional[i - 4] = items[i]->get<std::string>();
  }
  return ctx;
}

std::string build_user_message(const AutocompleteCtx& ctx) {
  std::string out = "File: " + ctx.path + "\n" + "Language: " + ctx.language + "\n\n";
  // Blank edits or diagnostics are left out entirely. Edits go in without a heading of their own,
  // unlike diagnostics.
  if (ctx.recentEdits && has_non_space(*ctx.recentEdits)) out += *ctx.recentEdits + "\n\n";
  if (ctx.diagnostics && has_non_space(*ctx.diagnostics)) out += "Nearby diagnostics:\n" + *ctx.diagnostics + "\n\n";
  // The marker follows the prefix with no line break, so it shows the exact column: prefix "int x
  // = " gives "int x = <CURSOR>".
  out += "--- BEFORE CURSOR ---\n" + ctx.prefix + "<CURSOR>\n--- AFTER CURSOR ---\n" + ctx.suffix;
  return out;
}

std::string build_body(const AutocompleteCtx& ctx) {
  // An ordered object keeps insertion order, so the order of these assignments is the order sent.
  nlohmann::ordered_json body;
  body["max_tokens"] = 200;
  body["messages"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"content", build_user_message(ctx)}, {"role", "user"}}});
  body["model"] = MODEL;
  body["system"] = SYSTEM;
  body["temperature"] = 0;
  // With the replace handler, invalid UTF-8 from the edited file becomes U+FFFD; the default
  // handler would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string completion_text(const json& response) {
  std::string out;
  if (!response.is_object()) return out;
  auto content = response.find("content");
  if (content == response.end() || !content->is_array()) return out;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    // Blocks of other types are skipped, so a well-formed reply without text gives an empty
    // completion and no error.
    if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) continue;
    out += text->get_ref<const std::string&>();
  }
  return out;
}

std::string strip_fence(std::string_view input) {
  std::string trimmed = text::trim_end(input);
  std::string_view t = trimmed;
  std::size_t start = 0;
  while (start < t.size() && (t[start] == '\n' || t[start] == '\r')) ++start;
  // Text without a fence keeps its leading line breaks. With one, "\n```cpp\nfoo();\n```" has
  // start = 1, the body begins after "cpp\n", and the result is "foo();".
  if (t.substr(start, 3) != "```") return trimmed;
  auto nl = t.find('\n', start + 3);
  if (nl == std::string_view::npos || nl + 1 == t.size()) return trimmed;
  std::string_view body = t.substr(nl + 1);
  if (!body.ends_with("```")) return trimmed;
  body.remove_suffix(3);
  return text::trim_end(body);
}

namespace {

// Everything a request keeps across its waits, owned by its frame.
struct Request {
  std::shared_ptr<messages_chat::CancelSignal> signal = std::make_shared<messages_chat::CancelSignal>();

  void take_slot() {
    std::shared_ptr<messages_chat::CancelSignal> old;
    {
      std::lock_guard lock(CURRENT.lock);
      old = std::exchange(CURRENT.signal, signal);
    }
    // Woken after the lock is released, so nothing the wake sets off runs while the mutex is held.
    if (old) old->wake();
  }
  void leave_slot() {
    std::lock_guard lock(CURRENT.lock);
    // A newer request may already have put its own signal here; clearing that one would leave
    // later requests unable to wake it.
    if (CURRENT.signal == signal) CURRENT.signal.reset();
  }
};

// At most `cap` bytes of an error answer; a body that fails to arrive reads as empty.
asio::awaitable<std::string> error_body(http_client::Response& response, std::size_t cap) {
  std::string body;
  while (body.size() < cap) {
    auto piece = co_await response.next();
    if (!piece) co_return std::string();
    if (!*piece) break;
    body += **piece;
  }
  // The last piece can overshoot: 60000 bytes plus 10000 passes a cap of 65536 and is cut back to
  // it.
  if (body.size() > cap) body.resize(cap);
  co_return body;
}

// The first `n` characters of a text, read lossily.
std::string first_chars(const std::string& bytes, std::size_t n) {
  // Decoding first guarantees valid UTF-8, which the character count below relies on, even if the
  // byte cap split a character.
  std::string s = utf8::decode_lossy(bytes);
  std::size_t at = 0, count = 0;
  while (at < s.size() && count < n) {
    // Steps over one lead byte and its continuation bytes: for "é!" and n = 1, `at` stops at 2,
    // keeping the whole "é".
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    ++count;
  }
  s.resize(at);
  return s;
}

}  // namespace

std::string error_text(const http_client::Head& head, const std::string& body) {
  return "autocomplete API " + std::to_string(head.status) + " " + head.reason.value_or("<unknown status code>") +
         ": " + first_chars(body, ERROR_CHARS);
}

asio::awaitable<Result<std::string>> run(AutocompleteCtx ctx) {
  using namespace asio::experimental::awaitable_operators;
  // The key in memory needs no trip to the blocking pool; only a first read waits on the keychain.
  auto key = api_key::held_anthropic();
  // The outer optional says whether a lookup result is held, the inner one whether a key exists.
  if (!key) {
    auto read = co_await tasks::blocking([] { return api_key::read_cached(); });
    if (!read) co_return fail(read.error());
    key = std::move(*read);
  }
  // Returns before taking the slot, so a call without a key does not disturb a request in flight.
  if (!*key) co_return std::string();

  Request self;
  self.take_slot();

  http_client::Request request;
  request.method = "POST";
  request.url = messages_chat::URL;
  request.headers = {{"x-api-key", **key}, {"anthropic-version", messages_chat::API_VERSION},
                     {"content-type", "application/json"}};
  request.body = build_body(ctx);
  request.options = CLIENT;

  // The first side to finish wins and the other is cancelled; index 0 means the signal fired,
  // which answers an empty text, not an error.
  auto head = co_await (self.signal->wait() || http_client::send(std::move(request)));
  if (head.index() == 0) co_return std::string();
  auto& sent = std::get<1>(head);
  if (!sent) co_return fail(sent.error());
  http_client::Response response = std::move(*sent);

  if (response.status() < 200 || response.status() > 299) {
    std::string body = co_await error_body(response, MAX_ERROR_BODY);
    co_return fail(error_text(response.head(), body));
  }

  // The same signal is raced again, since a newer request can arrive after the headers while the
  // body is still coming in.
  auto read = co_await (self.signal->wait() || response.read_all(MAX_BODY));
  if (read.index() == 0) co_return std::string();
  auto& body = std::get<1>(read);
  if (!body) co_return fail(body.error());
  json parsed = json_read::parse_or_discarded(*body);
  if (parsed.is_discarded()) co_return fail("error decoding response body: not JSON");

  self.leave_slot();
  co_return strip_fence(completion_text(parsed));
}

void register_commands() {
  dispatcher::register_async("autocomplete_run", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    auto ctx = read_ctx(args.value("ctx"));
    // Only argument errors get this prefix; failures from run are passed on as they are.
    if (!ctx) co_return fail("invalid args `ctx` for command `autocomplete_run`: " + ctx.error());
    auto text = co_await run(std::move(*ctx));
    if (!text) co_return fail(text.error());
    co_return dispatcher::ojson(std::move(*text));
  });
}

}  // namespace autocomplete
