/*
 * Turns a named call into one run of a registered handler and passes the outcome to the call's
 * resolver. dispatch looks the name up in the sorted catalogue, makes sure the wiring has run,
 * copies the handler out of the shared registry, and then runs it on the calling thread or spawns
 * run_async as a task. On both paths decode_args checks the payload against the catalogue entry
 * before the handler runs, and exceptions from either step become error answers. The wiring must
 * be set before the first known name is dispatched.
 */
#include "core/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/json_read.hpp"
#include "util/tasks.hpp"

namespace commands {
extern const std::string_view TABLE_TEXT;
}

namespace dispatcher {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces and always returns at least one: "a||b" gives "a", "" and "b", and an empty
// text gives one empty piece. The column count in parse_table relies on this. The pieces are views
// into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

ArgType parse_type(std::string_view t) {
  static const std::unordered_map<std::string_view, ArgType> types = {
      {"string", ArgType::String}, {"bool", ArgType::Bool},         {"u16", ArgType::U16},
      {"u32", ArgType::U32},       {"u64", ArgType::U64},           {"usize", ArgType::USize},
      {"number", ArgType::Number}, {"string[]", ArgType::StringList}, {"bytes", ArgType::Bytes},
      {"json", ArgType::Json},     {"object", ArgType::Object},     {"object[]", ArgType::ObjectList},
  };
  auto it = types.find(t);
  if (it == types.end()) {
    std::fprintf(stderr, "[dispatcher] unknown argument type in command table: %.*s\n", int(t.size()), t.data());
    std::abort();
  }
  return it->second;
}

std::vector<CommandSpec> parse_table() {
  std::vector<CommandSpec> specs;
  for (std::string_view line : split(commands::TABLE_TEXT, '\n')) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto cols = split(line, '|');
    // The count is exact, so a '|' inside the result text would make a sixth column and stop the
    // process here.
    if (cols.size() != 5) {
      std::fprintf(stderr, "[dispatcher] malformed command table line: %.*s\n", int(line.size()), line.data());
      std::abort();
    }
    CommandSpec spec;
    spec.name = trim(cols[0]);
    spec.kind = trim(cols[1]) == "async" ? Kind::Async : Kind::Sync;
    spec.module = trim(cols[2]);
    std::string_view args = trim(cols[3]);
    if (args != "-") {
      // Arguments are separated by spaces, and the empty pieces from doubled spaces are skipped.
      // "id:string limit:u32?" gives a required String under "id" and an optional U32 under
      // "limit". The '?' has to come off first, because parse_type knows no such suffix.
      for (std::string_view a : split(args, ' ')) {
        if (a.empty()) continue;
        size_t colon = a.find(':');
        ArgSpec arg;
        arg.key = a.substr(0, colon);
        std::string_view type = a.substr(colon + 1);
        arg.optional = type.ends_with('?');
        if (arg.optional) type.remove_suffix(1);
        arg.type = parse_type(type);
        spec.args.push_back(std::move(arg));
      }
    }
    spec.result = trim(cols[4]);
    specs.push_back(std::move(spec));
  }
  // find searches this list by bisection, so the order by name must hold.
  std::sort(specs.begin(), specs.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return specs;
}

struct Handlers {
  std::shared_mutex mutex;
  std::unordered_map<std::string, SyncHandler> sync;
  std::unordered_map<std::string, SyncTextHandler> sync_text;
  std::unordered_map<std::string, AsyncHandler> async;
};

// Allocated once and never freed, so the maps stay usable for calls made while static objects are
// destroyed at exit.
Handlers& handlers() {
  static Handlers* h = new Handlers();
  return *h;
}

// The application's wiring of every module's handlers, installed by the entry point (the
// dispatcher knows no module) and run once, before the first call is handled.
std::atomic<void (*)()> wiring{nullptr};

// Concurrent first callers wait until the wiring has finished, so none of them reads a half-filled
// registry. If no wiring is set at that moment, the flag is still used up and a later set_wiring
// has no effect. The registry lock must not be held here, because the register functions take it
// exclusively.
void ensure_registered() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto wire = wiring.load()) wire();
  });
}

// How the JSON reader names a value that has the wrong type.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string expected_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::USize: return "usize";
    case ArgType::Number: return "f64";
    case ArgType::StringList: return "a sequence of strings";
    case ArgType::Bytes: return "a sequence of bytes";
    case ArgType::Json: return "any valid JSON value";
    case ArgType::Object: return "a map";
    case ArgType::ObjectList: return "a sequence of maps";
  }
  return "a value";
}

std::string invalid_type(const json& v, const std::string& expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// Checks one unsigned integer against its range; answers the reader's message on failure.
Result<uint64_t> decode_uint(const json& v, uint64_t max, const std::string& expected) {
  // A non-negative integer may be stored signed (when built in code rather than parsed).
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    // 70000 for a U16 argument ends here with "invalid value: integer `70000`, expected u16".
    if (n > max) return fail("invalid value: integer `" + v.dump() + "`, expected " + expected);
    return n;
  }
  if (v.is_number_integer()) {
    return fail("invalid value: integer `" + v.dump() + "`, expected " + expected);
  }
  return fail(invalid_type(v, expected));
}

// Answers the value to store in Args, or a reason without the argument's name, which decode_args
// adds. Lists stop at the first wrong item and the message describes that item: ["a", 5] gives
// "invalid type: integer `5`, expected a string".
Result<json> decode_value(const ArgSpec& arg, const json& v) {
  const std::string expected = expected_name(arg.type);
  switch (arg.type) {
    case ArgType::String:
      if (!v.is_string()) return fail(invalid_type(v, expected));
      return v;
    case ArgType::Bool:
      if (!v.is_boolean()) return fail(invalid_type(v, expected));
      return v;
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64:
    case ArgType::USize: {
      uint64_t max = arg.type == ArgType::U16   ? std::numeric_limits<uint16_t>::max()
                     : arg.type == ArgType::U32 ? std::numeric_limits<uint32_t>::max()
                                                : std::numeric_limits<uint64_t>::max();
      auto n = decode_uint(v, max, expected);
      if (!n) return fail(n.error());
      return json(*n);
    }
    case ArgType::Number:
      if (!v.is_number()) return fail(invalid_type(v, expected));
      return v;
    case ArgType::StringList:
      if (!v.is_array()) return fail(invalid_type(v, expected));
      for (const auto& item : v)
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
      return v;
    case ArgType::Bytes:
      if (!v.is_array()) return fail(invalid_type(v, expected));
      for (const auto& item : v) {
        auto n = decode_uint(item, 255, "u8");
        if (!n) return fail(n.error());
      }
      return v;
    case ArgType::Json:
      return v;
    case ArgType::Object:
      if (!v.is_object()) return fail(invalid_type(v, expected));
      return v;
    case ArgType::ObjectList:
      if (!v.is_array()) return fail(invalid_type(v, expected));
      for (const auto& item : v)
        if (!item.is_object()) return fail(invalid_type(item, "a map"));
      return v;
  }
  return v;
}

std::string arg_error(const CommandSpec& spec, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + spec.name + "`: " + reason;
}

const json& null_json() {
  static const json n;
  return n;
}

// f must return a Result, since a caught exception becomes one too. Callers put decoding and the
// handler inside f and call the resolver outside it, so an exception from the resolver does not
// cause a second answer.
template <class F>
auto guarded(const std::string& name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(name + " failed: " + e.what());
  } catch (...) {
    return fail(name + " failed");
  }
}

// The handler and the call are taken by value so that they live in the coroutine frame across
// suspensions; a handler that is itself a coroutine lambda keeps its captures in that function
// object. spec can be a reference because catalogue entries stay in place until the program exits.
asio::awaitable<void> run_async(const CommandSpec& spec, AsyncHandler handler, Call call) {
  Result<ojson> answer;
  try {
    auto args = decode_args(spec, call.payload, call.too_deep);
    if (!args) {
      answer = fail(args.error());
    } else if (!handler) {
      answer = fail("not available yet: " + spec.name);
    } else {
      answer = co_await handler(std::move(*args), call.caller);
    }
  } catch (const std::exception& e) {
    answer = fail(spec.name + " failed: " + e.what());
  } catch (...) {
    answer = fail(spec.name + " failed");
  }
  call.resolve(std::move(answer));
}

}  // namespace

// Built on first use, with the thread-safe initialisation of static locals. The vector is not
// changed afterwards, so the pointers that find returns stay valid.
const std::vector<CommandSpec>& catalogue() {
  static const std::vector<CommandSpec> specs = parse_table();
  return specs;
}

const CommandSpec* find(std::string_view name) {
  // Every known name is 7 to 31 bytes long.
  if (name.size() < 7 || name.size() > 31) return nullptr;
  const auto& specs = catalogue();
  auto it = std::lower_bound(specs.begin(), specs.end(), name,
                             [](const CommandSpec& s, std::string_view n) { return s.name < n; });
  if (it == specs.end() || it->name != name) return nullptr;
  return &*it;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Returns declared keys only; extra keys in the payload are dropped without an error. Arguments
// are checked in declared order and the first failure decides the message. An optional argument
// that is absent or null gets no entry, which is why Args::has is false for both.
Result<Args> decode_args(const CommandSpec& spec, const Payload& payload, const std::vector<std::string>& too_deep) {
  json values = json::object();
  if (std::holds_alternative<std::vector<uint8_t>>(payload)) {
    // A bytes payload has no keys, so it suits only commands without arguments. Otherwise the
    // first argument is reported, even an optional one.
    if (spec.args.empty()) return Args(std::move(values));
    const auto& key = spec.args.front().key;
    return fail(arg_error(spec, key,
                          "command " + spec.name + " expected a value for key " + key +
                              " but the IPC call used a bytes payload"));
  }
  const json& object = std::get<json>(payload);
  for (const auto& arg : spec.args) {
    // Comes before the lookup, because the value in the object is incomplete and could still pass
    // its type check. An optional argument is refused too.
    if (std::find(too_deep.begin(), too_deep.end(), arg.key) != too_deep.end())
      return fail(arg_error(spec, arg.key, json_read::depth_reason()));
    const json* v = nullptr;
    if (object.is_object()) {
      auto it = object.find(arg.key);
      if (it != object.end()) v = &*it;
    }
    // A null for a required argument goes on to decode_value, where only the Json type accepts it.
    if (!v || (v->is_null() && arg.optional)) {
      if (arg.optional) continue;
      return fail(arg_error(spec, arg.key, "command " + spec.name + " missing required key " + arg.key));
    }
    auto decoded = decode_value(arg, *v);
    if (!decoded) return fail(arg_error(spec, arg.key, decoded.error()));
    values[arg.key] = std::move(*decoded);
  }
  return Args(std::move(values));
}

void register_sync(std::string_view name, SyncHandler handler) {
  auto& h = handlers();
  std::unique_lock lock(h.mutex);
  // dispatch prefers a text handler when both exist, so an old one left here would keep answering.
  h.sync_text.erase(std::string(name));
  h.sync[std::string(name)] = std::move(handler);
}

void register_sync_text(std::string_view name, SyncTextHandler handler) {
  auto& h = handlers();
  std::unique_lock lock(h.mutex);
  h.sync.erase(std::string(name));
  h.sync_text[std::string(name)] = std::move(handler);
}

void set_wiring(void (*register_all)()) { wiring.store(register_all); }

void register_async(std::string_view name, AsyncHandler handler) {
  auto& h = handlers();
  std::unique_lock lock(h.mutex);
  h.async[std::string(name)] = std::move(handler);
}

// For an async command, true means only that the task was spawned; its answer comes later. A name
// outside the catalogue is refused before the wiring runs, even if a handler was registered under
// it.
bool dispatch(Call call) {
  const CommandSpec* spec = find(call.name);
  if (!spec) return false;
  ensure_registered();
  auto& h = handlers();
  if (spec->kind == Kind::Sync) {
    SyncHandler handler;
    SyncTextHandler text_handler;
    {
      // The handlers are copied and the lock is released before they run, so a slow handler does
      // not block registration and one that registers another handler does not deadlock.
      std::shared_lock lock(h.mutex);
      auto it = h.sync.find(spec->name);
      if (it != h.sync.end()) handler = it->second;
      auto text_it = h.sync_text.find(spec->name);
      if (text_it != h.sync_text.end()) text_handler = text_it->second;
    }
    if (text_handler) {
      // Escaping to ASCII matters only when the text itself is sent on; once parsed back into
      // json, the escapes are gone.
      bool ascii = call.resolve_text && call.ascii_text;
      Result<std::string> text = guarded(spec->name, [&]() -> Result<std::string> {
        auto args = decode_args(*spec, call.payload, call.too_deep);
        if (!args) return fail(args.error());
        return text_handler(*args, call.caller, ascii);
      });
      if (call.resolve_text) {
        call.resolve_text(std::move(text));
      } else {
        call.resolve(guarded(spec->name, [&]() -> Result<ojson> {
          if (!text) return fail(text.error());
          return json_read::parse<ojson>(*text);
        }));
      }
      return true;
    }
    Result<ojson> answer = guarded(spec->name, [&]() -> Result<ojson> {
      auto args = decode_args(*spec, call.payload, call.too_deep);
      // Decoding comes first, so bad arguments are reported ahead of a missing handler.
      if (!args) return fail(args.error());
      if (!handler) return fail("not available yet: " + spec->name);
      return handler(*args, call.caller);
    });
    call.resolve(std::move(answer));
    return true;
  }
  AsyncHandler handler;
  {
    std::shared_lock lock(h.mutex);
    auto it = h.async.find(spec->name);
    if (it != h.async.end()) handler = it->second;
  }
  std::string tag = spec->name;
  tasks::spawn(run_async(*spec, std::move(handler), std::move(call)), std::move(tag));
  return true;
}

void dispatch_or_reject(Call call) {
  // Copied first because dispatch takes over the call, and both are still needed when the name is
  // unknown.
  std::string name = call.name;
  Resolver resolve = call.resolve;
  if (!dispatch(std::move(call))) resolve(fail(not_found_text(name)));
}

// Args accessors: the dispatcher has checked every declared key, so these only convert.
bool Args::has(std::string_view key) const { return values_.contains(key); }

// The reference points into this Args or, for an absent key, to a shared null, so it must not be
// kept longer than the Args.
const json& Args::value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? null_json() : *it;
}

// An absent key yields null, on which get_ref throws; inside a handler that becomes an error
// answer. Optional arguments therefore go through opt_str.
const std::string& Args::str(std::string_view key) const { return value(key).get_ref<const std::string&>(); }

std::optional<std::string> Args::opt_str(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return str(key);
}

bool Args::flag(std::string_view key) const { return value(key).get<bool>(); }

std::optional<bool> Args::opt_flag(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return flag(key);
}

uint64_t Args::uint(std::string_view key) const { return value(key).get<uint64_t>(); }

std::optional<uint64_t> Args::opt_uint(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return uint(key);
}

// Integers are accepted for a number argument and converted here, so those beyond 2^53 can be
// rounded: 9007199254740993 becomes 9007199254740992.
double Args::number(std::string_view key) const { return value(key).get<double>(); }

std::vector<std::string> Args::strings(std::string_view key) const {
  if (!has(key)) return {};
  return value(key).get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> Args::opt_strings(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return strings(key);
}

std::vector<uint8_t> Args::bytes(std::string_view key) const {
  std::vector<uint8_t> out;
  if (!has(key)) return out;
  const auto& arr = value(key);
  out.reserve(arr.size());
  // decode_value has held each item to 255, so the cast drops no bits.
  for (const auto& b : arr) out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  return out;
}

}  // namespace dispatcher
