/*
 * Sends a chat to the messages endpoint and turns the streamed answer into page events. run()
 * reads the key, registers the chat id in STREAMS, posts the body and feeds each piece of the
 * response to a Stream, which cuts it into lines, assembles server-sent events and passes them to
 * handle(). Text goes out as it arrives, tool input is collected until its block ends, and cost
 * and stop reason wait for the closing event. Once an id is registered, the returns of run() take
 * it off the registry before their last event.
 */
#include "providers/messages_chat.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "accounts/api_key.hpp"
#include "core/dispatcher.hpp"
#include "core/events.hpp"
#include "platform/http_client.hpp"
#include "util/json_read.hpp"
#include "util/utf8.hpp"

namespace messages_chat {

using json = nlohmann::json;

// Allocated once and never freed, so a run still finishing while the process exits does not meet a
// destroyed registry.
Streams& STREAMS = *new Streams();

// ---------------------------------------------------------------------------------------------
// The request

std::string describe(const json& v) {
  // Names a value inside the argument errors of read_messages(): 5 reads as "integer `5`", true as
  // "boolean `true`". Arrays and objects are named by kind alone, which keeps their contents out
  // of the message.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // With the default error handler dump() throws on invalid UTF-8; replacing the bad bytes lets
    // the error text be built from any string.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Each item is an object with both keys or a pair in field order, so
// {"role":"user","content":"Hi"} and ["user","Hi"] mean the same. The first bad item fails the
// whole list. Content may be any JSON, null included, and role names are not checked here:
// build_body() sorts those out.
Result<std::vector<ChatMessageInput>> read_messages(const json& value) {
  if (!value.is_array()) return fail("invalid type: " + describe(value) + ", expected a sequence");
  std::vector<ChatMessageInput> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    const json* role = nullptr;
    const json* content = nullptr;
    if (item.is_object()) {
      auto r = item.find("role");
      auto c = item.find("content");
      if (r == item.end()) return fail("missing field `role`");
      if (c == item.end()) return fail("missing field `content`");
      role = &*r;
      content = &*c;
    } else if (item.is_array()) {
      if (item.size() != 2)
        return fail("invalid length " + std::to_string(item.size()) + ", expected struct ChatMessageInput with 2 elements");
      role = &item[0];
      content = &item[1];
    } else {
      return fail("invalid type: " + describe(item) + ", expected struct ChatMessageInput");
    }
    if (!role->is_string()) return fail("invalid type: " + describe(*role) + ", expected a string");
    out.push_back({role->get<std::string>(), *content});
  }
  return out;
}

std::string choose_model(const std::optional<std::string>& model) {
  return model && !model->empty() ? *model : std::string(DEFAULT_MODEL);
}

json build_body(const std::string& system, const std::vector<ChatMessageInput>& messages, const json& tools,
                const std::string& model) {
  json list = json::array();
  // Messages with any other role are left out without an error; the system text travels in its own
  // field.
  for (const auto& m : messages)
    if (m.role == "user" || m.role == "assistant") list.push_back(json{{"content", m.content}, {"role", m.role}});
  json body{{"max_tokens", 4096}, {"messages", std::move(list)}, {"model", model}, {"stream", true}, {"system", system}};
  // A null leaves the key out of the request altogether, while an empty array is still sent.
  if (!tools.is_null()) body["tools"] = tools;
  return body;
}

// Prices are dollars per million tokens, chosen by the model's prefix; a model without that prefix
// gets the lower pair. 1000 tokens in and 200 out cost 0.015 + 0.015 = 0.03 for a "claude-opus"
// model and 0.003 + 0.003 = 0.006 for another.
double cost_usd(const std::string& model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  bool opus = model.starts_with("claude-opus");
  double in_price = opus ? 15.0 : 3.0, out_price = opus ? 75.0 : 15.0;
  return double(input_tokens) * in_price / 1'000'000.0 + double(output_tokens) * out_price / 1'000'000.0;
}

// ---------------------------------------------------------------------------------------------
// The stream

namespace {

// Accepts whole numbers from 0 up, in either integer form of the JSON library. -1, 1.0 and "1"
// give nothing, and the caller then ignores the event.
std::optional<std::uint64_t> index_of(const json& v) {
  auto it = v.find("index");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return std::nullopt;
}

// A missing, negative or non-integer count is taken as 0, so odd usage data lowers the cost but
// does not end the stream.
std::uint64_t tokens(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
  return 0;
}

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Pieces may end anywhere, so line splitter, parser and the two event_ fields carry over from one
// call to the next. The first fault is kept in `outcome`; the callback then skips the remaining
// lines of the piece.
Status Stream::push(std::string_view bytes) {
  Status outcome;
  auto split = lines_.push(bytes, [&](std::string_view line) {
    if (!outcome) return;
    if (!line.empty()) {
      // The added 1 stands for the line break: "event: ping" counts 12 and "data: {}" counts 9, 21
      // together. The sum bounds an event made of many short lines, and a sum of exactly
      // MAX_EVENT_BYTES still passes.
      event_bytes_ += line.size() + 1;
      if (event_bytes_ > MAX_EVENT_BYTES) {
        outcome = fail(FRAME_LIMIT);
        return;
      }
      if (!utf8::is_valid(line)) event_bad_utf8_ = true;
    }
    // Lines with bad UTF-8 are parsed too, so that the parser stays in step with the stream; the
    // event they belong to is dropped as a whole at its blank line.
    auto event = parser_.line(line);
    if (line.empty()) {
      // A blank line ends the event, so both fields start afresh here even when the event is
      // dropped or the parser returned none.
      bool bad = std::exchange(event_bad_utf8_, false);
      event_bytes_ = 0;
      if (event && !bad) outcome = handle(*event);
    }
  });
  if (!outcome) return outcome;
  if (!split) return fail(FRAME_LIMIT);
  return {};
}

// Fails only for an "error" event. Pings, data that does not parse and unknown types are passed
// over, so the stream goes on past them.
Status Stream::handle(const sse::Event& event) {
  if (trim_ascii(event.event) == "ping" || event.data.empty() || event.data == "[DONE]") return {};
  json v = json_read::parse_or_discarded(event.data);
  if (v.is_discarded() || !v.is_object()) return {};
  auto type_it = v.find("type");
  if (type_it == v.end() || !type_it->is_string()) return {};
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "content_block_start") {
    auto index = index_of(v);
    const json* block = member(v, "content_block");
    const json* kind = block ? member(*block, "type") : nullptr;
    // Only tool blocks get an entry. Text blocks need none, as their deltas are sent on at once.
    if (!index || !kind || *kind != "tool_use") return {};
    const json* id = member(*block, "id");
    const json* name = member(*block, "name");
    tools_[*index] = ToolBlock{id && id->is_string() ? id->get<std::string>() : "",
                               name && name->is_string() ? name->get<std::string>() : "", ""};
  } else if (type == "content_block_delta") {
    const json* delta = member(v, "delta");
    if (!delta) return {};
    if (const json* text = member(*delta, "text"); text && text->is_string()) {
      const auto& delta_text = text->get_ref<const std::string&>();
      events::emit_written("chat:delta", [&](std::string& out) {
        out += "{\"chatId\":";
        events::append_string(out, chat_id_);
        out += ",\"text\":";
        events::append_string(out, delta_text);
        out += '}';
      });
    } else if (const json* part = member(*delta, "partial_json"); part && part->is_string()) {
      auto index = index_of(v);
      if (!index) return {};
      auto it = tools_.find(*index);
      // A fragment is rarely valid JSON alone: `{"a":` and `1}` parse only once joined, so they
      // are just appended here. Fragments for an index without an entry are dropped.
      if (it != tools_.end()) it->second.input += part->get_ref<const std::string&>();
    }
  } else if (type == "content_block_stop") {
    auto index = index_of(v);
    if (!index) return {};
    auto it = tools_.find(*index);
    if (it == tools_.end()) return {};
    // Taken out of the map before the event is sent, so a second stop for the same index finds
    // nothing and sends nothing.
    ToolBlock block = std::move(it->second);
    tools_.erase(it);
    // A tool called without input yields {}, whereas collected text that does not parse yields
    // null, so the page can tell the two apart.
    json input = json::object();
    if (!block.input.empty()) {
      input = json_read::parse_or_discarded(block.input);
      if (input.is_discarded()) input = nullptr;
    }
    events::emit("chat:tool_use", {{"chatId", chat_id_}, {"id", block.id}, {"name", block.name}, {"input", input}});
  } else if (type == "message_delta") {
    if (const json* usage = member(v, "usage")) {
      double add = cost_usd(model_, tokens(*usage, "input_tokens"), tokens(*usage, "output_tokens"));
      // cost_ stays unset until a usage object arrives, which lets done_payload() report null for
      // an unknown cost instead of 0.
      cost_ = cost_.value_or(0.0) + add;
    }
    const json* delta = member(v, "delta");
    const json* reason = delta ? member(*delta, "stop_reason") : nullptr;
    if (reason && reason->is_string()) stop_reason_ = reason->get<std::string>();
  } else if (type == "error") {
    // The server gave up mid-answer: that is a failure, not an ordinary end.
    const json* error = member(v, "error");
    const json* kind = error ? member(*error, "type") : nullptr;
    const json* message = error ? member(*error, "message") : nullptr;
    // Gives texts such as "overloaded_error: Overloaded"; without a readable type the text starts
    // with "error". run() sends it on as the chat's error.
    std::string text = kind && kind->is_string() ? kind->get<std::string>() : "error";
    text += ": ";
    if (message && message->is_string()) text += message->get<std::string>();
    return fail(text);
  }
  return {};
}

nlohmann::ordered_json Stream::done_payload() const {
  json cost = nullptr;
  // JSON has no infinity or NaN, so a cost that is not finite is reported as null.
  if (cost_ && std::isfinite(*cost_)) cost = *cost_;
  json reason = nullptr;
  if (stop_reason_) reason = *stop_reason_;
  return {{"chatId", chat_id_}, {"totalCostUsd", cost}, {"stopReason", reason}};
}

// ---------------------------------------------------------------------------------------------
// Registry

void cancel(const std::string& chat_id) {
  if (STREAMS.cancel(chat_id)) events::drop_stopped("chat", "chatId", chat_id);
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

void emit_error(const std::string& chat_id, const std::string& message) {
  events::emit("chat:error", {{"chatId", chat_id}, {"message", message}});
}

// At most `cap` bytes of an error answer, as text; a body that fails to arrive reads as empty.
asio::awaitable<std::string> error_body(http_client::Response& response, std::size_t cap) {
  // Whole pieces are added until the cap is reached, then the excess is cut: with a cap of 10,
  // pieces of 6 and 8 bytes make 14 and leave 10. The cut can split a character, which is why the
  // text is decoded leniently.
  std::string body;
  while (body.size() < cap) {
    auto piece = co_await response.next();
    if (!piece) co_return std::string();
    if (!*piece) break;
    body += **piece;
  }
  if (body.size() > cap) body.resize(cap);
  co_return utf8::decode_lossy(body);
}

// Everything a run keeps across its waits, owned by its frame.
struct RunState {
  std::string chat_id;
  std::shared_ptr<CancelSignal> signal;

  // For faults after registration. The registry entry goes first, so that a page answering
  // "chat:error" with a new run under the same id is not refused because of this one.
  Status end_with_error(const std::string& message) {
    STREAMS.finish(chat_id, signal);
    emit_error(chat_id, message);
    return fail(message);
  }
};

}  // namespace

asio::awaitable<Status> run(std::string chat_id, std::string system, std::vector<ChatMessageInput> messages,
                            json tools, std::optional<std::string> model) {
  using namespace asio::experimental::awaitable_operators;
  // Reading the key may block, so it runs apart from this coroutine. A failed read returns its
  // error without a chat event; a missing key also sends "chat:error". Neither has registered the
  // id yet, so there is nothing to finish.
  auto key = co_await tasks::blocking([] { return api_key::read(); });
  if (!key) co_return fail(key.error());
  if (!*key) {
    emit_error(chat_id, NO_KEY);
    co_return fail(NO_KEY);
  }

  // An id already in use gives no signal. The refusal sends no event, since the page would take a
  // "chat:error" with this id for the end of the run in progress.
  RunState state{chat_id, STREAMS.start(chat_id)};
  if (!state.signal) co_return fail(ALREADY_RUNNING);

  std::string model_name = choose_model(model);
  http_client::Request request;
  request.method = "POST";
  request.url = URL;
  request.headers = {{"x-api-key", **key}, {"anthropic-version", API_VERSION}, {"content-type", "application/json"}};
  // Invalid UTF-8 in the prompt or messages is replaced; the default handler would throw here,
  // after the id was registered, and leave it taken.
  request.body = build_body(system, messages, tools, model_name).dump(-1, ' ', false, json::error_handler_t::replace);
  // The runtime's connect and idle time-outs stay: a server that goes silent must not hold the
  // chat open for ever.

  auto sent = co_await http_client::send(std::move(request));
  if (!sent) co_return state.end_with_error(sent.error());
  http_client::Response response = std::move(*sent);

  if (response.status() < 200 || response.status() > 299) {
    std::string body = co_await error_body(response, MAX_ERROR_BODY);
    co_return state.end_with_error("HTTP " + std::to_string(response.status()) + " " +
                                   response.head().reason.value_or("<unknown status code>") + ": " + body);
  }

  Stream stream(chat_id, model_name);
  bool stopped = false;
  for (;;) {
    // Waits for whichever comes first and cancels the other: index 0 is the cancel signal, index 1
    // the next piece of the body.
    auto next = co_await (state.signal->wait() || response.next());
    if (next.index() == 0) {
      stopped = true;
      break;
    }
    auto& piece = std::get<1>(next);
    // `piece` has three outcomes: an error ends the run as failed, an empty optional is the end of
    // the body, anything else is bytes for the stream.
    if (!piece) co_return state.end_with_error(piece.error());
    if (!*piece) break;
    if (auto ok = stream.push(**piece); !ok) co_return state.end_with_error(ok.error());
  }
  // A cancelled run leaves by the same way as a finished one: its payload holds the cost and stop
  // reason gathered so far, `stopped` marks the difference, and the command succeeds.
  STREAMS.finish(chat_id, state.signal);
  events::emit_end("chat:done", stream.done_payload(), stopped);
  co_return Status{};
}

void register_commands() {
  using Answer = decltype(dispatcher::null_or_error(Status{}));
  dispatcher::register_async("messages_chat_run", [](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Answer> {
    // Checked before the run starts, so malformed messages fail the command itself, with no chat
    // event and no id taken.
    auto messages = read_messages(args.value("messages"));
    if (!messages) co_return fail("invalid args `messages` for command `messages_chat_run`: " + messages.error());
    std::string chat_id = args.str("chatId");
    std::string system = args.str("system");
    json tools = args.value("tools");
    // An absent model and an empty one both end as DEFAULT_MODEL in choose_model().
    std::optional<std::string> model = args.opt_str("model");
    auto done = co_await run(std::move(chat_id), std::move(system), std::move(*messages), std::move(tools), std::move(model));
    co_return dispatcher::null_or_error(done);
  });
  dispatcher::register_sync("messages_chat_cancel", [](const dispatcher::Args& args, const dispatcher::Caller&) -> Answer {
    // Answers null whether or not a run with this id exists.
    cancel(args.str("chatId"));
    return dispatcher::null_or_error(Status{});
  });
}

}  // namespace messages_chat
