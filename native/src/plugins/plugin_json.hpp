#pragma once
// The strict JSON reader of the plug-in host's records. The stock parser keeps the last of two
// equal keys and says nothing; these records must refuse repeats and unknown members and report
// each fault with the reader's text and " at line L column C", both counted from 1, C being the
// column of the last byte read (1 before any byte of the line has been read). Free-form values
// (contribution items, storage values) read as plain json, whose objects keep keys in byte order
// and the later of two equal keys.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_read.hpp"
#include "util/result.hpp"

namespace plugin_runtime {

class JsonReader {
 public:
  // Arrays and objects nest at most `max_depth` levels; the one that opens deeper fails.
  explicit JsonReader(std::string_view text, int max_depth = json_read::MAX_DEPTH) : s_(text), max_depth_(max_depth) {}

  // The text with the position of the last byte read.
  std::string error(std::string_view message) const;

  // Next non-whitespace byte, without taking it; none at the end.
  std::optional<unsigned char> peek();
  // Takes a null when one comes next.
  Result<bool> take_null();

  Result<std::string> read_string();
  Result<bool> read_bool();
  Result<std::uint64_t> read_u64();
  Result<nlohmann::json> read_value();
  Result<std::optional<std::string>> read_opt_string();
  Result<std::vector<std::string>> read_string_list();
  Result<std::vector<nlohmann::json>> read_value_list();
  Result<std::map<std::string, std::string>> read_string_map();

  // A record: `on_field` reads the value of the field at that index; unknown members fail
  // (or are read and dropped with `skip_unknown`), repeated known members fail. The closing
  // brace has been read when it returns, so a missing field is reported there.
  Status read_record(std::string_view expected, std::span<const std::string_view> fields,
                     const std::function<Status(std::size_t)>& on_field, bool skip_unknown = false);

  // A list whose elements `on_element` reads one by one.
  Status read_list(const std::function<Status()>& on_element);

  // Only whitespace may follow the value.
  Status finish();

  // "invalid type: ..., expected WHAT" for the value that comes next.
  std::string invalid_type(std::string_view expected);

 private:
  std::optional<unsigned char> next_byte();
  Status open_nested();
  Result<std::string> parse_string_body();
  Result<nlohmann::json> parse_number();
  Status parse_ident(std::string_view rest);
  Status expect_colon();
  // After a value inside an object or list: true when another member follows.
  Result<bool> next_member(char close);
  // A list, `on_element` reading each element (the list's brackets and commas are read here).
  template <class OnElement>
  Status each_element(OnElement&& on_element);
  // An object, `expected` naming it when something else comes: `on_key` sees each key before
  // its colon is read, so a refusal there points at the key; `on_value` then reads the value.
  template <class OnKey, class OnValue>
  Status each_member(std::string_view expected, OnKey&& on_key, OnValue&& on_value);

  std::string_view s_;
  std::size_t pos_ = 0;  // bytes read
  int max_depth_;
  int depth_ = 0;
};

// True when arrays and objects in `value` nest more than `levels` deep. It walks without
// recursion, so it is safe on a value of any depth; check it before anything that recurses.
bool nests_deeper(const nlohmann::json& value, int levels);

// Compact JSON text of a value, byte for byte what dump() gives (keys in byte order), without
// dump()'s per-character work on long strings. Strings must be valid UTF-8.
void append_compact(const nlohmann::json& value, std::string& out);

// "missing field `id`" and friends, as the records name them.
std::string field_list_text(std::span<const std::string_view> fields);

}  // namespace plugin_runtime
