/*
 * Shared helpers for tool handlers. The typed argument reads go through member, so a missing key,
 * a null and arguments that are not an object all count as not given, while a wrong type throws
 * WrongType. The row reads report a mismatch by an empty result instead.
 */
#include "mcp/mcp_tools_common.hpp"

#include <chrono>
#include <cstring>
#include <limits>

namespace mcp_server {

using nlohmann::json;

int64_t chrono_like_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

namespace tool_args {

const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // A null stands for a value left out, as clients send for optional arguments.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// The message is built from the parameters, and both parts are kept as well, so that
// tool_tavrin_decompose can put an index before the key and throw again.
WrongType::WrongType(std::string_view key, std::string_view kind)
    : std::runtime_error(std::string(key) + " must be " + std::string(kind)), key(key), kind(kind) {}

std::optional<std::string> text(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw WrongType(key, "a string");
  return v->get<std::string>();
}

std::optional<int64_t> integer(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. Reading
  // 9223372036854775808 straight as int64_t would turn it negative; here it becomes
  // 9223372036854775807.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // A number written with a fraction or exponent is floating-point in JSON terms here, so 3.0 ends
  // up here as well.
  throw WrongType(key, "an integer");
}

std::optional<double> number(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) throw WrongType(key, "a number");
  return v->get<double>();
}

std::optional<bool> flag(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw WrongType(key, "true or false");
  return v->get<bool>();
}

// The pointer leads into args and is valid only as long as args is. An empty array is returned
// like any other, so callers that need elements must test for that.
const json* array(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (v && !v->is_array()) throw WrongType(key, "an array");
  return v;
}

}  // namespace tool_args

// The replace handler matters: by default dump throws on invalid UTF-8, and stored text could then
// make a whole result fail.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The string still belongs to the row, so the pointer must not outlive it. Null covers an index
// past the end, an SQL NULL and any other type.
const std::string* row_text(const db::Row& row, size_t i) {
  if (i >= row.size()) return nullptr;
  return std::get_if<std::string>(&row[i]);
}

std::optional<int64_t> row_int(const db::Row& row, size_t i) {
  if (i >= row.size()) return std::nullopt;
  if (auto* v = std::get_if<int64_t>(&row[i])) return *v;
  return std::nullopt;
}

}  // namespace mcp_server
