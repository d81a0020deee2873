/*
 * Runs a chat turn against a provider over HTTP. send checks the selection, claims the chat ID,
 * fetches the credential and hands over to Turn, which repeats request, streamed answer and tool
 * calls until the model asks for no tool. RoundStream splits the bytes into lines, lets the
 * adapter parse them, emits the text so far and gathers calls; tool results become messages of the
 * next round. Cancellation travels through the RunSignal registered in STREAMS: its flag is what
 * counts, and its wakeup only interrupts a wait.
 */
#include "providers/runtime/runtime.hpp"

#include <cmath>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>

#include "accounts/nous_oauth.hpp"
#include "accounts/provider_keys.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/ui_bridge.hpp"
#include "platform/http_client.hpp"
#include "providers/runtime/pricing.hpp"
#include "providers/runtime/tools.hpp"
#include "util/json_read.hpp"
#include "util/sse.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace runtime {

using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// ---- registry and cancellation

void Wakeup::notify() {
  // A waiter is woken if there is one; otherwise a single permit is left for the next wait, so
  // several early notifies merge into one.
  std::lock_guard lock(m_);
  if (waiter_) {
    waiter_->try_send(std::error_code{}, 0);
    // Clearing the waiter makes a second notify leave a permit instead of signalling a wait that
    // is already over. It also tells a cancelled wait that a notify had reached it.
    waiter_.reset();
  } else {
    permit_ = true;
  }
}

// Holds one waiter at a time: a second wait begun meanwhile would replace the first, which notify
// could then no longer reach.
asio::awaitable<void> Wakeup::wait() {
  std::shared_ptr<tasks::detail::Signal> signal;
  {
    std::lock_guard lock(m_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    // The lock is let go before the await below. The channel's one slot keeps a notify that lands
    // in between.
    signal = std::make_shared<tasks::detail::Signal>(tasks::executor(), 1);
    waiter_ = signal;
  }
  bool woke = co_await tasks::detail::wait_signal(*signal);
  if (woke) co_return;
  {
    std::lock_guard lock(m_);
    // A notify that reached this wait as it was cancelled is kept for the next one.
    if (waiter_ == signal) waiter_.reset();
    else permit_ = true;
  }
  // Ending by exception keeps a cancelled wait from passing as a real wakeup in the || expressions
  // that use it.
  throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

// Never deleted, so it stays usable while static objects are being destroyed at exit.
Streams& STREAMS = *new Streams;

// An existing entry is left as it is and false returned, so the running turn keeps its own signal.
bool Streams::insert(const std::string& chat_id, std::shared_ptr<RunSignal> signal) {
  std::lock_guard lock(m_);
  return runs_.try_emplace(chat_id, std::move(signal)).second;
}

void Streams::remove(const std::string& chat_id) {
  std::lock_guard lock(m_);
  runs_.erase(chat_id);
}

// The shared pointer keeps the signal alive for the caller even if the turn ends and removes it
// meanwhile.
std::shared_ptr<RunSignal> Streams::find(const std::string& chat_id) const {
  std::lock_guard lock(m_);
  auto it = runs_.find(chat_id);
  return it == runs_.end() ? nullptr : it->second;
}

// Test and claim are one insert under the registry's lock, so two starts for the same chat cannot
// both succeed. The claim lasts as long as the guard.
Result<RunGuard> RunGuard::start(const std::string& chat_id) {
  if (chat_id.empty() || chat_id.size() > 512 || text::has_control_character(chat_id)) return fail("Invalid chat ID");
  auto signal = std::make_shared<RunSignal>();
  if (!STREAMS.insert(chat_id, signal)) return fail("The previous turn is still running or stopping");
  return RunGuard(chat_id, std::move(signal));
}

RunGuard::~RunGuard() {
  // A guard whose signal has been moved away no longer owns the claim and must not remove it.
  if (signal_) STREAMS.remove(chat_id_);
}

// Does nothing when the chat has no running turn.
void cancel(const std::string& chat_id) {
  if (auto signal = STREAMS.find(chat_id)) {
    // The flag is set before the notify, so whoever is woken already sees it; the release pairs
    // with the acquire loads in the turn.
    signal->cancelled.store(true, std::memory_order_release);
    signal->wakeup.notify();
    events::drop_stopped("claude", "chatId", chat_id);
  }
}

// ---- events

void emit_event(const std::string& chat_id, json event) {
  json payload = json::object();
  payload["chatId"] = chat_id;
  payload["event"] = std::move(event);
  events::emit("claude:event", std::move(payload));
}

namespace {
json text_block(const std::string& text) {
  json b = json::object();
  b["text"] = text;
  b["type"] = "text";
  return b;
}

// A stopped turn's exit goes ahead of what still waits for the page, which it drops.
void emit_exit(const std::string& chat_id, std::optional<std::string> error, bool stopped = false) {
  // The code is 1 only with an error text. A cancelled turn passes none and exits with 0.
  nlohmann::ordered_json payload = {{"chatId", chat_id}, {"code", error ? 1 : 0},
                                    {"error", error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr)}};
  events::emit_end("claude:exit", payload, stopped);
}
}  // namespace

// The RoundStream constructor writes this same event by hand, so a change to its members must be
// made in both places.
void emit_assistant_round(const std::string& chat_id, const std::string& message_id, json content) {
  json message = json::object();
  message["content"] = std::move(content);
  message["id"] = message_id;
  json event = json::object();
  event["message"] = std::move(message);
  event["textMode"] = "snapshot";
  event["type"] = "assistant";
  emit_event(chat_id, std::move(event));
}

// Blank text gets no block of its own, but other text is kept untrimmed.
json tool_use_blocks(const std::string& text, const std::vector<provider::ToolCall>& calls) {
  json out = json::array();
  if (!text::trim(text).empty()) out.push_back(text_block(text));
  for (auto& c : calls) {
    json input = json_read::parse_or_discarded(c.arguments);
    // Unparsable arguments are shown as an empty object. This affects the event only: the call
    // keeps its text, and dispatch_authorized refuses it.
    if (input.is_discarded()) input = json::object();
    json b = json::object();
    b["id"] = c.id;
    b["input"] = std::move(input);
    b["name"] = c.name;
    b["type"] = "tool_use";
    out.push_back(std::move(b));
  }
  return out;
}

json tool_result_event(const std::string& call_id, const std::string& content, bool is_error) {
  json r = json::object();
  r["content"] = content;
  r["is_error"] = is_error;
  r["tool_use_id"] = call_id;
  r["type"] = "tool_result";
  json message = json::object();
  message["content"] = json::array();
  message["content"].push_back(std::move(r));
  json event = json::object();
  event["message"] = std::move(message);
  event["type"] = "user";
  return event;
}

// The error event goes before the exit, so the text is there when the turn is reported over.
void emit_error_exit(const std::string& chat_id, const std::string& error) {
  json event = json::object();
  event["text"] = error;
  event["type"] = "stderr";
  emit_event(chat_id, std::move(event));
  emit_exit(chat_id, error);
}

// ---- one round's stream

namespace {
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b avoids the overflow it tests for: max - 1 plus 5 gives max instead of
  // wrapping to 3.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

// Everything around the growing text is built once here, so each new piece only has to be escaped
// and appended. The adapter is held by reference and must outlive the stream.
RoundStream::RoundStream(const provider::Provider& adapter, const std::string& chat_id,
                         const std::string& message_id)
    : adapter_(adapter) {
  // The snapshot as emit_assistant_round writes it: members sorted by name.
  head_ = "{\"chatId\":";
  events::append_string(head_, chat_id);
  head_ += ",\"event\":{\"message\":{\"content\":[{\"text\":\"";
  // The tail starts with the quote that closes the text string opened at the end of head_.
  tail_ = "\",\"type\":\"text\"}],\"id\":";
  events::append_string(tail_, message_id);
  tail_ += "},\"textMode\":\"snapshot\",\"type\":\"assistant\"}}";
}

// Failure is final: once a piece has failed, later ones are refused unread.
bool RoundStream::push(std::string_view bytes) {
  if (failed_) return false;
  total_ = add_saturating(total_, bytes.size());
  batch_.clear();
  spans_.clear();
  // A piece that crosses the limit is dropped whole: even its complete lines are not parsed.
  if (total_ > BODY_LIMIT || !lines_.push(bytes, [this](std::string_view l) {
        // Lines are noted as offset and length, not as views, because batch_ may move while it
        // grows.
        spans_.emplace_back(batch_.size(), l.size());
        batch_.append(l);
      })) {
    failed_ = true;
    return false;
  }
  for (auto [at, size] : spans_) line(std::string_view(batch_).substr(at, size));
  return true;
}

void RoundStream::line(std::string_view raw) {
  std::string_view valid = raw;
  // repaired_ is a member so that the view into the repaired text stays valid while the adapter
  // parses it.
  if (!utf8::is_valid(raw)) valid = repaired_ = utf8::decode_lossy(raw);
  items_.clear();
  adapter_.parse_sse_line(valid, items_);
  // A Done item has no branch here; the round ends when the body does.
  for (auto& item : items_) {
    if (auto* t = std::get_if<provider::Text>(&item)) {
      text_ += t->text;
      events::append_escaped(escaped_, t->text);
      // The whole text so far: a snapshot still waiting for the page is replaced, not followed.
      std::string& out = events::detail::buffer();
      out.reserve(head_.size() + escaped_.size() + tail_.size());
      out += head_;
      out += escaped_;
      out += tail_;
      // Head and tail hold the chat and message IDs but no text, so the key is the same for all
      // snapshots of a round and differs between rounds.
      events::emit_keyed("claude:event", head_ + tail_, out);
      events::detail::release(out);
    } else if (auto* d = std::get_if<provider::ToolCallDelta>(&item)) {
      calls_.push(d->index, d->id, d->name, d->arguments);
    } else if (auto* u = std::get_if<provider::Usage>(&item)) {
      // Usage reported several times within a round is added up, not replaced.
      input_tokens_ = add_saturating(input_tokens_, u->input_tokens);
      output_tokens_ = add_saturating(output_tokens_, u->output_tokens);
      usage_seen_ = true;
    }
  }
}

// ---- tool calls

void ToolCallAccumulator::push(std::int64_t index, const std::optional<std::string>& id,
                               const std::optional<std::string>& name, const std::string& arguments) {
  // Pieces with the same index join one call: {"x" followed by :1} at index 0 becomes {"x":1}. A
  // negative index always starts a new call.
  PartialCall* entry = nullptr;
  if (index >= 0)
    for (auto& c : calls_)
      if (c.index == index) {
        entry = &c;
        break;
      }
  if (!entry) entry = &calls_.emplace_back(PartialCall{"", std::nullopt, std::nullopt, index});
  // Later pieces often carry an empty ID or name, which must not wipe the one already received.
  if (id && !id->empty()) entry->id = *id;
  if (name && !name->empty()) entry->name = *name;
  entry->arguments += arguments;
}

// A call without an ID is named by its position, so the third becomes "call_2". A missing name
// becomes empty, which dispatch_authorized refuses. The accumulator is empty afterwards.
std::vector<provider::ToolCall> ToolCallAccumulator::finish() {
  std::vector<provider::ToolCall> out;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    auto& c = calls_[i];
    out.push_back({c.id.value_or("call_" + std::to_string(i)), c.name.value_or(""),
                   text::trim(c.arguments).empty() ? std::string("{}") : std::move(c.arguments)});
  }
  calls_.clear();
  return out;
}

namespace {

// Everything a tool call needs, owned by the turn's frame while the blocking pool runs it.
struct ToolTask {
  const SendArgs& args;
  const policy::RuntimeConfig& snapshot;
  const std::vector<tools::ToolDef>& tools;
  const provider::ToolCall& call;
  const RunSignal& signal;

  // Runs on the blocking pool, possibly some time after it was queued, so cancellation and
  // configuration are checked again right before the tool is dispatched.
  Result<std::string> run() const {
    if (signal.cancelled.load(std::memory_order_acquire)) return fail("Turn cancelled");
    auto now = policy::load(args.provider_id, args.model);
    if (!now) return std::unexpected(now.error());
    // Kind, key reference and endpoint must all be as they were at the start of the turn; a
    // provider disabled meanwhile already failed in load.
    if (*now != snapshot) return fail("Provider configuration changed; tool execution denied");
    return ui_bridge::with_sync_run(args.ui_run_id, [&] {
      return policy::dispatch_authorized(call, tools, [](std::string_view name, const json& arguments) {
        return mcp_server::dispatch_tool(name, arguments);
      });
    });
  }
};

bool valid_ui_run_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  // Unsigned, because std::isalnum is undefined for negative values other than EOF.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

// The first 500 characters of what the first 4 KiB of a body say, with the credential redacted
// before the cut so that no part of it survives at the edge. Nothing when cancelled.
asio::awaitable<std::optional<std::string>> brief_error(http_client::Response& response, RunSignal& signal,
                                                        const std::string& credential) {
  std::string bytes;
  while (bytes.size() < ERROR_EXCERPT_BYTES) {
    if (signal.cancelled.load(std::memory_order_acquire)) co_return std::nullopt;
    auto r = co_await (signal.wakeup.wait() || response.next());
    if (r.index() == 0 || signal.cancelled.load(std::memory_order_acquire)) co_return std::nullopt;
    auto& piece = std::get<1>(r);
    // A read error and the end of the body both just stop the reading; what arrived so far still
    // makes the excerpt.
    if (!piece || !*piece) break;
    // Takes only what still fits: with 4,000 of 4,096 bytes held, at most 96 more.
    bytes.append(**piece, 0, ERROR_EXCERPT_BYTES - bytes.size());
  }
  std::string text = utf8::decode_lossy(bytes);
  // An empty credential would match at every position without moving forward, and the loop would
  // never end.
  if (!credential.empty()) {
    std::string out;
    for (std::size_t at = 0;;) {
      auto hit = text.find(credential, at);
      if (hit == std::string::npos) {
        out.append(text, at);
        break;
      }
      out.append(text, at, hit - at).append("[redacted]");
      at = hit + credential.size();
    }
    text = std::move(out);
  }
  // Keep the first 500 code points.
  std::size_t chars = 0, end = 0;
  // Each step takes a lead byte and its continuation bytes (10xxxxxx), so a character of several
  // bytes counts once and is never split.
  while (end < text.size() && chars < ERROR_EXCERPT_CHARS) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  text.resize(end);
  co_return text;
}

// The server's own reason comes first, then the standard phrase, as in "404 Not Found".
std::string status_text(const http_client::Head& head) {
  auto reason = head.reason ? *head.reason : http_client::reason_phrase(head.status).value_or("<unknown status code>");
  return std::to_string(head.status) + " " + reason;
}

// The turn from its first round on; its events and its outcome.
class Turn {
 public:
  // Arguments, guard and snapshot are held by reference and must outlive the turn. The history is
  // copied, since messages_ grows with each tool round.
  Turn(SendArgs& args, RunGuard& guard, policy::RuntimeConfig& snapshot, std::string credential)
      : args_(args), signal_(*guard.signal()), snapshot_(snapshot), credential_(std::move(credential)),
        adapter_(policy::adapter_for(snapshot.kind)), messages_(args.history) {}

  asio::awaitable<Status> run() {
    // Filtered once, so every round offers, and every call is checked against, the same set.
    tools_ = tools::filter_tools(args_.allowed_tools);
    for (int round = 0; round < MAX_ROUNDS; ++round) {
      if (cancelled()) co_return finish();
      // Read again before each round, so that the conversation is not sent on under a
      // configuration changed since the turn began.
      auto now = policy::load(args_.provider_id, args_.model);
      if (!now || *now != snapshot_) co_return failed(CONFIG_CHANGED);
      auto outcome = co_await one_round(round);
      if (outcome != Next::Round) co_return outcome == Next::Finish ? finish() : failed(error_);
    }
    // Reached only when every allowed round asked for tools. The page gets an error event, but the
    // turn still finishes normally with its cost.
    emit_error_event(BUDGET_SPENT);
    co_return finish();
  }

 private:
  // Round means tool results were added and the model is to be asked again; Finish covers both a
  // complete answer and a cancelled turn; Fail leaves its text in error_.
  enum class Next { Round, Finish, Fail };

  bool cancelled() const { return signal_.cancelled.load(std::memory_order_acquire); }

  // Reports an error without ending the turn, unlike emit_error_exit.
  void emit_error_event(const std::string& text) {
    json event = json::object();
    event["text"] = text;
    event["type"] = "stderr";
    emit_event(args_.chat_id, std::move(event));
  }

  // The ending for complete, cancelled and over-budget turns alike; it returns success in each
  // case.
  Status finish() {
    double cost = usage_seen_ ? pricing::estimate_cost(snapshot_.kind, args_.model, input_tokens_, output_tokens_) : 0.0;
    json event = json::object();
    event["session_id"] = nullptr;
    // JSON has no infinity or NaN, so such a cost is sent as null.
    event["total_cost_usd"] = std::isfinite(cost) ? json(cost) : json(nullptr);
    event["type"] = "result";
    // Keyed, so that the figures are kept when a stop drops what is still waiting.
    json payload = json::object();
    payload["chatId"] = args_.chat_id;
    payload["event"] = std::move(event);
    std::string& text = events::detail::buffer();
    events::append_json(text, payload);
    events::emit_keyed("claude:event", args_.chat_id + "\0result", text);
    events::detail::release(text);
    emit_exit(args_.chat_id, std::nullopt, cancelled());
    return {};
  }

  // The text reaches the page as events and also the caller, as the error of the command.
  Status failed(const std::string& text) {
    emit_error_exit(args_.chat_id, text);
    return fail(text);
  }

  // A round's usage counts however the round ends.
  void add_usage(const RoundStream& stream) {
    if (!stream.usage_seen()) return;
    input_tokens_ = add_saturating(input_tokens_, stream.input_tokens());
    output_tokens_ = add_saturating(output_tokens_, stream.output_tokens());
    usage_seen_ = true;
  }

  Next fail_with(std::string text) {
    error_ = std::move(text);
    return Next::Fail;
  }

  // Sends the whole conversation so far, streams the answer and runs the tools it asks for.
  asio::awaitable<Next> one_round(int round) {
    provider::ChatRequest request{args_.model, args_.system, messages_, tools_};
    http_client::Request req;
    req.method = "POST";
    req.url = snapshot_.endpoint;
    // Invalid UTF-8, for instance from a tool's output, is replaced; by default dump would throw
    // on it.
    req.body = adapter_->body(request).dump(-1, ' ', false, json::error_handler_t::replace);
    for (auto& [name, value] : adapter_->headers(credential_)) req.headers.push_back({name, value});
    req.options.connect_timeout = std::chrono::seconds(10);
    // This limits silence between pieces, not the whole answer, so a long stream may go on past
    // two minutes.
    req.options.idle_timeout = std::chrono::seconds(120);
    // The text snapshots and the closing tool-use event of a round share this ID, such as
    // "rt-c1-0" for the first round of chat "c1".
    const std::string message_id = "rt-" + args_.chat_id + "-" + std::to_string(round);

    if (cancelled()) co_return Next::Finish;
    // The side that finishes first cancels the other, so a cancel also abandons a request still
    // waiting for its reply.
    auto sent = co_await (signal_.wakeup.wait() || http_client::send(std::move(req)));
    // The flag is checked as well, because the reply and the cancel can come at the same moment.
    if (sent.index() == 0 || cancelled()) co_return Next::Finish;
    auto& response = std::get<1>(sent);
    if (!response) co_return fail_with(response.error());

    if (response->status() < 200 || response->status() > 299) {
      // Trimmed, so that white space around the saved credential does not keep it from being found
      // in the body.
      auto excerpt = co_await brief_error(*response, signal_, text::trim(credential_));
      if (!excerpt) co_return Next::Finish;
      co_return fail_with("HTTP " + status_text(response->head()) + ": " + *excerpt);
    }

    RoundStream stream(*adapter_, args_.chat_id, message_id);
    std::optional<std::string> stream_error;
    for (;;) {
      // The flag outlasts the wakeup, so a cancel is noticed here even when its notify has already
      // been used up.
      if (cancelled()) {
        add_usage(stream);
        co_return Next::Finish;
      }
      auto r = co_await (signal_.wakeup.wait() || response->next());
      if (r.index() == 0 || cancelled()) {
        add_usage(stream);
        co_return Next::Finish;
      }
      // Three outcomes: a read error, an empty result at the end of the body, or the next bytes.
      auto& piece = std::get<1>(r);
      if (!piece) {
        stream_error = piece.error();
        break;
      }
      if (!*piece) break;
      if (!stream.push(**piece)) {
        stream_error = STREAM_LIMIT;
        break;
      }
    }
    add_usage(stream);
    // This comes before any tool handling, so calls cut short by a broken stream are never run.
    if (stream_error) co_return fail_with(*stream_error);
    auto& calls = stream.calls();
    const std::string& round_text = stream.text();
    // Without calls the answer is complete, and its text has already gone out as snapshots.
    if (calls.empty()) co_return Next::Finish;

    auto finished = calls.finish();
    emit_assistant_round(args_.chat_id, message_id, tool_use_blocks(round_text, finished));
    // The assistant message with its calls must stand before the tool messages that answer them by
    // ID.
    messages_.push_back({"assistant", round_text, finished, std::nullopt, std::nullopt});
    // Calls run one after another in the order of the model's answer. A cancel between them skips
    // the rest.
    for (auto& call : finished) {
      if (cancelled()) co_return Next::Finish;
      ToolTask task{args_, snapshot_, tools_, call, signal_};
      std::string content;
      bool is_error = false;
      // An exception becomes an error result for this one call, so the model can react and the
      // turn goes on.
      try {
        // Capturing by reference works because this frame stays suspended, with task alive, until
        // the pool is done.
        auto result = co_await tasks::blocking([&task] { return task.run(); });
        if (result) {
          content = std::move(*result);
        } else {
          // The model sees the failure only through this prefix; is_error goes to the page's event
          // and not into the message.
          content = "error: " + result.error();
          is_error = true;
        }
      } catch (const std::exception& e) {
        content = std::string("error: tool task panicked: ") + e.what();
        is_error = true;
      } catch (...) {
        content = "error: tool task panicked: unknown failure";
        is_error = true;
      }
      emit_event(args_.chat_id, tool_result_event(call.id, content, is_error));
      messages_.push_back({"tool", content, std::nullopt, call.id, call.name});
    }
    co_return Next::Round;
  }

  SendArgs& args_;
  RunSignal& signal_;
  const policy::RuntimeConfig& snapshot_;
  std::string credential_;
  std::unique_ptr<provider::Provider> adapter_;
  std::vector<tools::ToolDef> tools_;
  std::vector<provider::Msg> messages_;
  // Totals over all rounds of the turn, from which finish estimates the cost.
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool usage_seen_ = false;
  std::string error_;
};

}  // namespace

// The arguments are taken by value so that they live in this coroutine's frame, where Turn refers
// to them. Failures up to the claim emit no events, as the chat may still belong to a running
// turn.
asio::awaitable<Status> send(SendArgs args) {
  if (args.ui_run_id && !valid_ui_run_id(*args.ui_run_id)) co_return fail("Invalid UI run identity");
  auto snapshot = policy::load(args.provider_id, args.model);
  if (!snapshot) co_return fail(snapshot.error());
  // Held to the end of this function, so each way out frees the chat. It is declared before the
  // turn and so outlives it.
  auto guard = RunGuard::start(args.chat_id);
  if (!guard) co_return fail(guard.error());

  std::string credential;
  if (snapshot->kind == "nous_oauth") {
    // This wait is not interrupted by a cancel, but the flag stays set and the first check in run
    // sees it.
    auto token = co_await nous_oauth::access_token(snapshot->key_ref);
    if (!token) {
      emit_error_exit(args.chat_id, token.error());
      co_return fail(token.error());
    }
    credential = std::move(*token);
  } else {
    credential = provider_keys::read(snapshot->key_ref).value_or("");
  }
  const auto& kind = snapshot->kind;
  // The kinds "custom" and "openai_compat" are left out, so they may run without a credential.
  if (text::trim(credential).empty() && (kind == "nous_oauth" || kind == "openai" || kind == "google"))
    co_return fail("The selected provider has no saved credential. Reconnect it in Control Panel.");

  Turn turn(args, *guard, *snapshot, std::move(credential));
  co_return co_await turn.run();
}

// runtime_send answers only when the turn is over, its output having gone out as events;
// runtime_cancel answers at once, with null even when nothing was running.
void register_commands() {
  dispatcher::register_async("runtime_send", [](dispatcher::Args a, dispatcher::Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    auto history = provider::read_history(a.value("history"));
    if (!history) co_return fail("invalid args `history` for command `runtime_send`: " + history.error());
    // The values are matched to the fields of SendArgs by position, so their order must follow its
    // declaration.
    SendArgs args{a.str("chatId"), a.str("providerId"), a.str("model"),           a.str("system"),
                  std::move(*history), a.strings("allowedTools"), a.opt_str("uiRunId")};
    co_return dispatcher::null_or_error(co_await send(std::move(args)));
  });
  dispatcher::register_sync("runtime_cancel", [](const dispatcher::Args& a, const dispatcher::Caller&) -> Result<dispatcher::ojson> {
    cancel(a.str("chatId"));
    return dispatcher::ojson(nullptr);
  });
}

}  // namespace runtime
