#pragma once
// The direct Anthropic chat: one streamed Messages API request per run, made with the user's own
// key from the keychain, its answer turned into "chat:delta", "chat:tool_use", "chat:done" and
// "chat:error" events keyed by a chat id that the page chooses and can cancel. Tool blocks are
// only reported; nothing runs them here.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "providers/run_streams.hpp"
#include "util/result.hpp"
#include "util/sse.hpp"
#include "util/tasks.hpp"

namespace messages_chat {

inline constexpr const char* URL = "https://api.anthropic.com/v1/messages";
inline constexpr const char* API_VERSION = "2023-06-01";
inline constexpr const char* DEFAULT_MODEL = "claude-opus-4-8";
inline constexpr const char* NO_KEY = "no Anthropic API key set — open Settings";
inline constexpr const char* ALREADY_RUNNING = "A direct chat is already running for this chat";
inline constexpr const char* FRAME_LIMIT = "Provider stream exceeded the response/frame size limit";
// An event's data may not grow past this before its blank line arrives.
inline constexpr std::size_t MAX_EVENT_BYTES = 1024 * 1024;
// An error answer is shown whole up to this size; the rest is not read.
inline constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

struct ChatMessageInput {
  std::string role;
  nlohmann::json content;
};

// The command layer's name for a JSON value of the wrong type ("map", "string \"x\"").
std::string describe(const nlohmann::json& v);

// `messages` as a list of objects {role, content} or [role, content] pairs; the error is the
// reason text of an argument error.
Result<std::vector<ChatMessageInput>> read_messages(const nlohmann::json& value);

// The model given, or the default when none or an empty one is given (never trimmed).
std::string choose_model(const std::optional<std::string>& model);

// The request body with its keys sorted; `tools` is left out when null.
nlohmann::json build_body(const std::string& system, const std::vector<ChatMessageInput>& messages,
                          const nlohmann::json& tools, const std::string& model);

// US dollars for a number of input and output tokens on a model.
double cost_usd(const std::string& model, std::uint64_t input_tokens, std::uint64_t output_tokens);

// The streamed answer of one run: bytes in, events out. Only complete events are handled; a
// partial one waits for the next piece.
class Stream {
 public:
  Stream(std::string chat_id, std::string model) : chat_id_(std::move(chat_id)), model_(std::move(model)) {}

  // Handles every event the bytes complete. An error text means the run must end with it:
  // the server reported an error, or an event grew past its cap.
  Status push(std::string_view bytes);

  // The "chat:done" payload for the cost and stop reason so far.
  nlohmann::ordered_json done_payload() const;

  const std::optional<double>& total_cost() const { return cost_; }
  const std::optional<std::string>& stop_reason() const { return stop_reason_; }

 private:
  struct ToolBlock {
    std::string id, name, input;
  };
  // Handles one event; an error text ends the run.
  Status handle(const sse::Event& event);

  std::string chat_id_, model_;
  sse::LineSplitter lines_{MAX_EVENT_BYTES};
  sse::EventParser parser_;
  std::size_t event_bytes_ = 0;  // bytes of the event still open
  bool event_bad_utf8_ = false;
  std::map<std::uint64_t, ToolBlock> tools_;
  std::optional<double> cost_;
  std::optional<std::string> stop_reason_;
};

using run_streams::CancelSignal;
using run_streams::Streams;  // keyed by chat id

// Never destroyed: a run may still be finishing on a worker thread while the process exits.
extern Streams& STREAMS;

// One run to its end: nothing after a normal end and after a cancel, else the error text (the
// same text as its "chat:error" event, if one went out).
asio::awaitable<Status> run(std::string chat_id, std::string system, std::vector<ChatMessageInput> messages,
                            nlohmann::json tools, std::optional<std::string> model);
void cancel(const std::string& chat_id);

void register_commands();

}  // namespace messages_chat
