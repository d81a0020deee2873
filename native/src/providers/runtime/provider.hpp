#pragma once
// The records of a provider chat turn and the interface between the turn and the adapters that
// speak each provider family's HTTP API. Adapters hold no state; the turn does the sending,
// line splitting, cancellation and tool rounds.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace runtime {
namespace tools {
struct ToolDef {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};
}  // namespace tools

namespace provider {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model streamed it, or "{}"
  bool operator==(const ToolCall&) const = default;
};

struct Msg {
  std::string role;
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  bool operator==(const Msg&) const = default;
};

// Strict readers: an object by member name (unknown members ignored, duplicates refused), or an
// array of the members in declared order. The error is the reader's message.
Result<ToolCall> read_tool_call(const nlohmann::json& value);
Result<Msg> read_msg(const nlohmann::json& value);
Result<std::vector<Msg>> read_history(const nlohmann::json& value);

struct ChatRequest {
  std::string model;
  std::string system;
  std::vector<Msg> messages;
  std::vector<tools::ToolDef> tools;
};

struct Text {
  std::string text;
};
struct ToolCallDelta {
  std::int64_t index = 0;  // negative: a whole call without an index
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
struct Done {};
using StreamItem = std::variant<Text, ToolCallDelta, Usage, Done>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string endpoint(const std::string& base, const std::string& model) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> headers(const std::string& key) const = 0;
  virtual nlohmann::json body(const ChatRequest& request) const = 0;
  virtual std::vector<StreamItem> parse_sse_line(std::string_view line) const = 0;
  // The same, appending to `out`, which a stream reuses from line to line. `line` is valid UTF-8
  // (a round's stream repairs each line once before it gets here).
  virtual void parse_sse_line(std::string_view line, std::vector<StreamItem>& out) const {
    for (auto& item : parse_sse_line(line)) out.push_back(std::move(item));
  }
};

// Shared by the adapters: a member that is a non-negative integer, else 0.
std::uint64_t count_or_zero(const nlohmann::json& object, const char* key);
// A member of an object, or nothing (also when `object` is none or not an object).
const nlohmann::json* member(const nlohmann::json* object, const char* key);
// object[list][0][key], or nothing when any step is missing.
const nlohmann::json* first_of(const nlohmann::json& object, const char* list, const char* key);
// The payload of an SSE "data:" line, trimmed; nothing for any other line.
std::optional<std::string> data_payload(std::string_view line);

}  // namespace provider
}  // namespace runtime
