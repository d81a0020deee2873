#pragma once
// Chat turns against HTTP model providers: one `runtime_send` streams the answer into the page
// as agent run events, runs the tools the model calls in this process and goes round again,
// until the model stops calling tools, 24 rounds have run, the turn is cancelled or fails.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "providers/runtime/policy.hpp"
#include "providers/runtime/provider.hpp"
#include "util/result.hpp"
#include "util/sse.hpp"
#include "util/tasks.hpp"

namespace runtime {

inline constexpr int MAX_ROUNDS = 24;
inline constexpr std::size_t BODY_LIMIT = 8 * 1024 * 1024;
inline constexpr std::size_t LINE_LIMIT = 1024 * 1024;
inline constexpr std::size_t ERROR_EXCERPT_BYTES = 4096;
inline constexpr std::size_t ERROR_EXCERPT_CHARS = 500;

inline constexpr const char* CONFIG_CHANGED = "Provider configuration changed during this turn. Start a new turn.";
inline constexpr const char* STREAM_LIMIT = "Provider stream exceeded the response/frame size limit";
inline constexpr const char* BUDGET_SPENT =
    "Stopped after 24 rounds of tool calls; the last tool results were not sent to the model.";

// A wake-up that keeps one permit when nobody waits, so a cancel between two waits is not lost.
class Wakeup {
 public:
  void notify();
  // Returns once notified (or at once, taking a stored permit); cancellable.
  asio::awaitable<void> wait();

 private:
  std::mutex m_;
  bool permit_ = false;
  std::shared_ptr<tasks::detail::Signal> waiter_;
};

struct RunSignal {
  Wakeup wakeup;
  std::atomic<bool> cancelled{false};
};

// Chat id to the signal of its running turn; the lock is held for one map operation only.
class Streams {
 public:
  bool insert(const std::string& chat_id, std::shared_ptr<RunSignal> signal);
  void remove(const std::string& chat_id);
  std::shared_ptr<RunSignal> find(const std::string& chat_id) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<RunSignal>, std::less<>> runs_;
};

// Never destroyed: a turn may still be ending on a worker while the process exits.
extern Streams& STREAMS;

// The registration of one turn; dropping it frees the chat for the next turn.
class RunGuard {
 public:
  static Result<RunGuard> start(const std::string& chat_id);
  RunGuard(RunGuard&& o) noexcept : chat_id_(std::move(o.chat_id_)), signal_(std::move(o.signal_)) {}
  RunGuard& operator=(RunGuard&&) = delete;
  ~RunGuard();
  const std::shared_ptr<RunSignal>& signal() const { return signal_; }

 private:
  RunGuard(std::string chat_id, std::shared_ptr<RunSignal> signal)
      : chat_id_(std::move(chat_id)), signal_(std::move(signal)) {}
  std::string chat_id_;
  std::shared_ptr<RunSignal> signal_;
};

void cancel(const std::string& chat_id);

// Events of a turn, in the agent event shape.
void emit_event(const std::string& chat_id, nlohmann::json event);
void emit_assistant_round(const std::string& chat_id, const std::string& message_id, nlohmann::json content);
nlohmann::json tool_use_blocks(const std::string& text, const std::vector<provider::ToolCall>& calls);
nlohmann::json tool_result_event(const std::string& call_id, const std::string& content, bool is_error);
void emit_error_exit(const std::string& chat_id, const std::string& error);

// Merges a round's streamed tool-call fragments into calls.
class ToolCallAccumulator {
 public:
  void push(std::int64_t index, const std::optional<std::string>& id, const std::optional<std::string>& name,
            const std::string& arguments);
  bool empty() const { return calls_.empty(); }
  std::vector<provider::ToolCall> finish();

 private:
  struct PartialCall {
    std::string arguments;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::int64_t index;
  };
  std::vector<PartialCall> calls_;
};

// One round's streamed answer: body bytes into lines, lines into the adapter's items, and every
// text delta into an assistant snapshot. The round's text is also kept JSON-escaped, so that a
// snapshot is written by copying it once instead of encoding the whole text again per token.
class RoundStream {
 public:
  RoundStream(const provider::Provider& adapter, const std::string& chat_id, const std::string& message_id);

  // False once the body or a line has passed its limit; the lines of that piece are not read.
  bool push(std::string_view bytes);

  const std::string& text() const { return text_; }
  ToolCallAccumulator& calls() { return calls_; }
  bool usage_seen() const { return usage_seen_; }
  std::uint64_t input_tokens() const { return input_tokens_; }
  std::uint64_t output_tokens() const { return output_tokens_; }

 private:
  void line(std::string_view raw);

  const provider::Provider& adapter_;
  std::string head_, tail_;  // the snapshot's text around the escaped round text
  sse::LineSplitter lines_{LINE_LIMIT};
  std::size_t total_ = 0;
  bool failed_ = false;
  // A piece's complete lines, gathered before any is read; kept between pieces.
  std::string batch_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::string text_, escaped_, repaired_;
  std::vector<provider::StreamItem> items_;
  ToolCallAccumulator calls_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool usage_seen_ = false;
};

struct SendArgs {
  std::string chat_id;
  std::string provider_id;
  std::string model;
  std::string system;
  std::vector<provider::Msg> history;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> ui_run_id;
};

// One turn to its end: nothing when it finished (also by cancel or spent budget), else the
// error text.
asio::awaitable<Status> send(SendArgs args);

void register_commands();

}  // namespace runtime
