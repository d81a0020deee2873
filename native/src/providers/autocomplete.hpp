#pragma once
// The code editor's inline completion: one non-streamed Messages API request for the text around
// the cursor, answering the text to insert. Only the newest request matters: a new one wakes the
// one in flight, which then answers an empty completion.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "providers/messages_chat.hpp"
#include "util/result.hpp"

namespace autocomplete {

inline constexpr const char* MODEL = "claude-haiku-4-5-20251001";
// A completion answer is small; more than this is no answer.
inline constexpr std::size_t MAX_BODY = 1024 * 1024;
// An error answer is read this far at most, and shown to its first ERROR_CHARS characters.
inline constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;
inline constexpr std::size_t ERROR_CHARS = 300;

inline constexpr std::string_view SYSTEM =
    "You are a code-completion engine inside an editor. Given the text before and after <CURSOR> in a file, "
    "output ONLY the text to insert at the cursor. Rules: no explanations, no markdown fences, never repeat text "
    "that already appears before or after the cursor. Match the file's indentation, naming, and style exactly. "
    "Complete the current statement or small block naturally and stop at a natural boundary (statement end, line "
    "end, or a short block — at most ~8 lines). If there is nothing useful to complete, output nothing.";

struct AutocompleteCtx {
  std::string path;
  std::string language;
  std::string prefix;
  std::string suffix;
  std::optional<std::string> diagnostics;
  std::optional<std::string> recentEdits;
};

// The context as an object (unknown keys ignored) or as an array of its values in field order,
// four to six of them. The error is the reason text of an argument error.
Result<AutocompleteCtx> read_ctx(const nlohmann::json& value);

std::string build_user_message(const AutocompleteCtx& ctx);
// The request body, its keys in their fixed order.
std::string build_body(const AutocompleteCtx& ctx);

// The "text" pieces of a response's "content", joined.
std::string completion_text(const nlohmann::json& response);
// The rejection for an error answer: status, reason and the body's first ERROR_CHARS characters.
std::string error_text(const http_client::Head& head, const std::string& body);
// Removes one code fence around the whole text and any trailing white space.
std::string strip_fence(std::string_view text);

// The settings of every completion request: connections are shared between requests by the
// HTTP client, and no request may take longer than 5 seconds in all.
extern const http_client::Options CLIENT;

// The signal of the newest request. The lock is held for one swap only.
struct Current {
  std::mutex lock;
  std::shared_ptr<messages_chat::CancelSignal> signal;
};
extern Current& CURRENT;

// One completion: the text, empty when there is no key or a newer request took over.
asio::awaitable<Result<std::string>> run(AutocompleteCtx ctx);

void register_commands();

}  // namespace autocomplete
