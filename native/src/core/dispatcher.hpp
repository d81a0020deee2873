#pragma once
// The one entry point for command calls from the page: name lookup in the catalogue,
// argument decoding in declared order, and execution on the main thread (sync) or the task
// runtime (async). Handlers are registered by their modules, wired together in app/commands.cpp.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace dispatcher {

using json = nlohmann::json;
// Answers keep their keys in the order they were set, so a record comes out in its declared
// field order; a plain json value converted into one keeps its sorted order.
using ojson = nlohmann::ordered_json;

enum class Kind { Sync, Async };
enum class ArgType { String, Bool, U16, U32, U64, USize, Number, StringList, Bytes, Json, Object, ObjectList };

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional;
};

struct CommandSpec {
  std::string name;
  Kind kind;
  std::string module;
  std::vector<ArgSpec> args;
  std::string result;  // a description of the answer, for people and generated wrappers
};

// The whole catalogue, sorted by name, parsed once from the compiled-in table.
const std::vector<CommandSpec>& catalogue();
const CommandSpec* find(std::string_view name);

// Decoded arguments: every key was checked against its declared type before a handler runs,
// so the accessors below cannot fail for declared keys.
class Args {
 public:
  Args() = default;
  explicit Args(json values) : values_(std::move(values)) {}

  bool has(std::string_view key) const;
  const std::string& str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  uint64_t uint(std::string_view key) const;
  std::optional<uint64_t> opt_uint(std::string_view key) const;
  double number(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;
  std::vector<uint8_t> bytes(std::string_view key) const;
  // A JSON or record argument as given; null when absent.
  const json& value(std::string_view key) const;
  const json& all() const { return values_; }

 private:
  json values_ = json::object();
};

// Who made the call; the shell fills it in, the page cannot.
struct Caller {
  std::string window = "main";
  bool is_main() const { return window == "main"; }
};

// A handler's answer for an operation that returns nothing: null, or its error text.
inline Result<ojson> null_or_error(const Status& s) {
  if (!s) return fail(s.error());
  return ojson(nullptr);
}

using SyncHandler = std::function<Result<ojson>(const Args&, const Caller&)>;
using AsyncHandler = std::function<asio::awaitable<Result<ojson>>(Args, Caller)>;

// For answers so large that building a json value costs more than the command's own work:
// the handler writes the JSON text itself, byte for byte what dump(-1, ' ', ascii,
// error_handler_t::replace) of the equal json value gives.
using SyncTextHandler = std::function<Result<std::string>(const Args&, const Caller&, bool ascii)>;

// The last registration for a name wins, whatever its kind.
void register_sync(std::string_view name, SyncHandler handler);
void register_sync_text(std::string_view name, SyncTextHandler handler);
void register_async(std::string_view name, AsyncHandler handler);
// Installs the function that registers every module's handlers; it runs once, before the
// first call is handled. Set by the program's entry point before any call arrives.
void set_wiring(void (*register_all)());

// The call's answer goes through the resolver exactly once.
using Resolver = std::function<void(Result<ojson>)>;
using TextResolver = std::function<void(Result<std::string>)>;
using Payload = std::variant<json, std::vector<uint8_t>>;

struct Call {
  std::string name;
  Payload payload = json::object();
  Caller caller;
  Resolver resolve;
  // Shells that send answers on as JSON text set this too: the answer of a text handler then
  // comes here instead (ASCII-only when ascii_text is set), every other one through resolve.
  // Without it a text answer is parsed back into a json value for resolve.
  TextResolver resolve_text;
  bool ascii_text = false;
  // Keys of the payload whose values the shell read only in part because they nest deeper than
  // json_read::MAX_DEPTH (json_read::parse_pruned); such an argument is refused.
  std::vector<std::string> too_deep;
};

// Returns false for an unknown name, without answering; the shell then answers with
// not_found_text. Every handled call is answered through its resolver.
bool dispatch(Call call);

// Convenience for shells and tests: answers unknown names with not_found_text too.
void dispatch_or_reject(Call call);

std::string not_found_text(std::string_view name);
Result<Args> decode_args(const CommandSpec& spec, const Payload& payload,
                         const std::vector<std::string>& too_deep = {});

}  // namespace dispatcher
