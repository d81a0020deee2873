/*
 * Reads JSON strictly, either into nlohmann values or straight into strings, numbers, lists and
 * records, and writes values back in compact form. The reader moves one position through the text:
 * peek skips whitespace and shows the next byte, and the read methods consume from there. Arrays
 * and objects go through each_element and each_member, which also keep the nesting depth. The
 * first error is final, since position and depth are not rolled back. A caller that wants the
 * whole text to be one value ends with finish.
 */
#include "plugins/plugin_json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/events.hpp"
#include "util/utf8.hpp"

namespace plugin_runtime {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// For objects whose keys may be anything.
Status any_key(const std::string&) { return {}; }

// Shown the way the record reader names a found string: quoted, with escapes.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  // The dump keeps a decimal point on whole floats, so 1.0 is not mistaken for an integer in a
  // message.
  std::string t = nlohmann::json(d).dump();
  return t;
}

// The leading byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// Surrogates are not checked here; parse_string_body has already paired or refused them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool nests_deeper(const nlohmann::json& value, int levels) {
  // An explicit stack replaces recursion, so a very deep value cannot exhaust the call stack. The
  // root container is level 1 and scalars do not count: [[1]] is deeper than 1 level but not
  // deeper than 2.
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth > levels) return true;
    for (const auto& child : *v)
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
  }
  return false;
}

// Recurses once per nesting level, so the depth of the value sets the stack use. Members come out
// in the object's own iteration order, which for nlohmann::json is sorted by key.
void append_compact(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        events::append_string(out, it.key());
        out += ':';
        append_compact(it.value(), out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        append_compact(v, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      events::append_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // Null, booleans and numbers hold no text to escape, so the library's own form is used.
      out += value.dump();
  }
}

std::string field_list_text(std::span<const std::string_view> fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return "expected `" + std::string(fields[0]) + "`";
  if (fields.size() == 2) return "expected `" + std::string(fields[0]) + "` or `" + std::string(fields[1]) + "`";
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(fields[i]) + "`";
  }
  return out;
}

std::string JsonReader::error(std::string_view message) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = pos_ > line_start ? pos_ - line_start : 1;
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Unlike peek this does not skip whitespace, which matters inside strings and literals.
std::optional<unsigned char> JsonReader::next_byte() {
  if (pos_ >= s_.size()) return std::nullopt;
  return static_cast<unsigned char>(s_[pos_++]);
}

std::optional<unsigned char> JsonReader::peek() {
  while (pos_ < s_.size() && is_ws(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  if (pos_ >= s_.size()) return std::nullopt;
  return static_cast<unsigned char>(s_[pos_]);
}

// Expects pos_ on the opening bracket that the caller has peeked. Exactly max_depth_ open
// containers are allowed; the next one fails, which bounds the recursion of read_value.
Status JsonReader::open_nested() {
  ++pos_;  // the bracket
  if (++depth_ > max_depth_) return fail(error("recursion limit exceeded"));
  return {};
}

// Takes what follows a first letter that is already consumed. It stops after the last expected
// letter, so the x in "nullx" is left for the next read to refuse.
Status JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    auto c = next_byte();
    if (!c) return fail(error("EOF while parsing a value"));
    if (*c != static_cast<unsigned char>(want)) return fail(error("expected ident"));
  }
  return {};
}

Result<std::string> JsonReader::parse_string_body() {
  std::string out;
  unsigned char high = 0;  // any byte above 0x7f, so plain ASCII skips the UTF-8 check
  for (;;) {
    // Plain runs are copied whole; only quotes, escapes and control bytes stop them.
    std::size_t run = pos_;
    while (run < s_.size()) {
      auto b = static_cast<unsigned char>(s_[run]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      high |= b;
      ++run;
    }
    out.append(s_.data() + pos_, run - pos_);
    pos_ = run;
    auto c = next_byte();
    if (!c) return fail(error("EOF while parsing a string"));
    if (*c == '"') break;
    if (*c < 0x20) return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (*c != '\\') {
      out += char(*c);
      continue;
    }
    auto e = next_byte();
    if (!e) return fail(error("EOF while parsing a string"));
    switch (*e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits of either case, so "00e9" gives 0xE9.
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            auto h = next_byte();
            if (!h) return fail(error("EOF while parsing a string"));
            int d = (*h >= '0' && *h <= '9') ? *h - '0'
                    : (*h >= 'a' && *h <= 'f') ? *h - 'a' + 10
                    : (*h >= 'A' && *h <= 'F') ? *h - 'A' + 10
                                               : -1;
            if (d < 0) return fail(error("invalid escape"));
            v = v * 16 + std::uint32_t(d);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return fail(cp.error());
        std::uint32_t v = *cp;
        // A low surrogate is valid only as the second half of a pair, so one that comes first is
        // refused.
        if (v >= 0xDC00 && v <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
        if (v >= 0xD800 && v <= 0xDBFF) {
          // The bounds test must come first, as the text may end right after the first half.
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            pos_ = std::min(pos_ + 1, s_.size());
            return fail(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return fail(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          v = 0x10000 + ((v - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, v);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
  // Escapes yield valid UTF-8, so only raw bytes above 0x7f call for a check. It runs after the
  // closing quote, which is also the position the error shows.
  if ((high & 0x80) && !utf8::is_valid(out)) return fail(error("invalid unicode code point"));
  return out;
}

// The caller must have seen a minus or a digit at pos_. Integers without a sign come back as
// unsigned 64-bit, negative ones as signed, and everything else as double; read_u64 depends on
// this split.
Result<nlohmann::json> JsonReader::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
  if (!digit_at(pos_)) {
    ++pos_;
    return fail(error("invalid number"));
  }
  // A leading zero must stand alone: 0 and 0.5 pass, 01 is refused.
  if (s_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) {
      ++pos_;
      return fail(error("invalid number"));
    }
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
    if (!digit_at(pos_)) {
      ++pos_;
      return fail(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size()) return fail(error("EOF while parsing a value"));
    if (!digit_at(pos_)) {
      ++pos_;
      return fail(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
  }
  // The C conversion functions need a terminated string, which a view into the text is not.
  std::string text(s_.substr(start, pos_ - start));
  if (!is_float) {
    // strtoll and strtoull set errno on overflow but do not clear it, so it is reset first. An
    // integer too large for 64 bits falls through to double: 18446744073709551616 becomes about
    // 1.8e19.
    errno = 0;
    if (negative) {
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) return nlohmann::json(static_cast<std::int64_t>(v));
    } else {
      unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      if (errno == 0) return nlohmann::json(static_cast<std::uint64_t>(v));
    }
  }
  double d = std::strtod(text.c_str(), nullptr);
  // A value such as 1e400 turns into infinity, which JSON cannot express.
  if (!std::isfinite(d)) return fail(error("number out of range"));
  return nlohmann::json(d);
}

// Builds the message for a value of the wrong kind. Scalars are consumed so that they can be
// quoted, and if one is itself malformed its syntax error is returned instead. Arrays and objects
// are named by their bracket without being read.
std::string JsonReader::invalid_type(std::string_view expected) {
  auto c = peek();
  if (!c) return error("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return s.error();
      found = "string " + debug_string(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        if (n->is_number_float())
          found = "floating point `" + float_text(n->get<double>()) + "`";
        else
          found = "integer `" + n->dump() + "`";
      } else {
        ++pos_;
        return error("expected value");
      }
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// On false nothing but whitespace has been consumed, so the caller can go on to read the value
// itself.
Result<bool> JsonReader::take_null() {
  auto c = peek();
  if (!c || *c != 'n') return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return fail(r.error());
  return true;
}

Result<std::string> JsonReader::read_string() {
  auto c = peek();
  if (c && *c == '"') {
    ++pos_;
    return parse_string_body();
  }
  return fail(invalid_type("a string"));
}

Result<bool> JsonReader::read_bool() {
  auto c = peek();
  if (c && *c == 't') {
    ++pos_;
    if (auto r = parse_ident("rue"); !r) return fail(r.error());
    return true;
  }
  if (c && *c == 'f') {
    ++pos_;
    if (auto r = parse_ident("alse"); !r) return fail(r.error());
    return false;
  }
  return fail(invalid_type("a boolean"));
}

Result<std::uint64_t> JsonReader::read_u64() {
  auto c = peek();
  if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
    auto n = parse_number();
    if (!n) return fail(n.error());
    // is_number_integer is also true for unsigned values, so the unsigned test must come first.
    // What reaches the second test is negative, such as -1; an integer too large for 64 bits
    // arrives as a double and is reported as floating point.
    if (n->is_number_unsigned()) return n->get<std::uint64_t>();
    if (n->is_number_integer()) return fail(error("invalid value: integer `" + n->dump() + "`, expected u64"));
    return fail(error("invalid type: floating point `" + float_text(n->get<double>()) + "`, expected u64"));
  }
  return fail(invalid_type("u64"));
}

// null gives an empty optional, while "" gives an optional that holds an empty string.
Result<std::optional<std::string>> JsonReader::read_opt_string() {
  auto null = take_null();
  if (!null) return fail(null.error());
  if (*null) return std::optional<std::string>();
  auto s = read_string();
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Status JsonReader::expect_colon() {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing an object"));
  ++pos_;
  if (*c != ':') return fail(error("expected `:`"));
  return {};
}

// Called after an element or member. False means the closing bracket was consumed; true means a
// comma was consumed and something other than the bracket follows.
Result<bool> JsonReader::next_member(char close) {
  auto c = peek();
  const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  if (!c) return fail(error(eof));
  ++pos_;
  if (*c == static_cast<unsigned char>(close)) return false;
  if (*c != ',') return fail(error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
  auto n = peek();
  if (!n) return fail(error(close == '}' ? "EOF while parsing an object" : "EOF while parsing a value"));
  // Looking past the comma lets [1,] fail as a trailing comma and not as a missing value.
  if (*n == static_cast<unsigned char>(close)) {
    ++pos_;
    return fail(error("trailing comma"));
  }
  return true;
}

// on_element must consume exactly one element. The first is read without next_member, because no
// comma precedes it and an empty array has none.
template <class OnElement>
Status JsonReader::each_element(OnElement&& on_element) {
  auto c = peek();
  if (!c || *c != '[') return fail(invalid_type("a sequence"));
  if (auto r = open_nested(); !r) return fail(r.error());
  auto first = peek();
  if (first && *first == ']') {
    ++pos_;
  } else {
    for (;;) {
      if (auto r = on_element(); !r) return r;
      auto more = next_member(']');
      if (!more) return fail(more.error());
      if (!*more) break;
    }
  }
  // Leaving the container gives its level back, so siblings do not add up: [[],[]] reaches depth
  // 2, not 3.
  --depth_;
  return {};
}

// on_key runs before the colon is read, so a key it refuses is reported at the key and its value
// is not parsed. on_value must then consume exactly one value.
template <class OnKey, class OnValue>
Status JsonReader::each_member(std::string_view expected, OnKey&& on_key, OnValue&& on_value) {
  auto c = peek();
  if (!c || *c != '{') return fail(invalid_type(expected));
  if (auto r = open_nested(); !r) return fail(r.error());
  auto first = peek();
  if (first && *first == '}') {
    ++pos_;
  } else {
    for (;;) {
      auto k = peek();
      if (!k) return fail(error("EOF while parsing an object"));
      ++pos_;
      if (*k != '"') return fail(error("key must be a string"));
      auto key = parse_string_body();
      if (!key) return fail(key.error());
      if (auto r = on_key(*key); !r) return r;
      if (auto r = expect_colon(); !r) return fail(r.error());
      if (auto r = on_value(std::move(*key)); !r) return r;
      auto more = next_member('}');
      if (!more) return fail(more.error());
      if (!*more) break;
    }
  }
  --depth_;
  return {};
}

Result<nlohmann::json> JsonReader::read_value() {
  auto c = peek();
  if (!c) return fail(error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return fail(r.error());
      return nlohmann::json(nullptr);
    case 't':
    // read_bool peeks at the same letter again, so it must not be consumed here.
    case 'f': {
      auto b = read_bool();
      if (!b) return fail(b.error());
      return nlohmann::json(*b);
    }
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return fail(s.error());
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      nlohmann::json out = nlohmann::json::array();
      // The callback calls read_value again for each element; the depth check in open_nested ends
      // that recursion.
      auto done = each_element([&]() -> Status {
        auto v = read_value();
        if (!v) return fail(v.error());
        out.push_back(std::move(*v));
        return {};
      });
      if (!done) return fail(done.error());
      return out;
    }
    case '{': {
      nlohmann::json out = nlohmann::json::object();
      auto done = each_member("a map", any_key, [&](std::string&& key) -> Status {
        auto v = read_value();
        if (!v) return fail(v.error());
        out[std::move(key)] = std::move(*v);  // a repeated key keeps its last value
        return {};
      });
      if (!done) return fail(done.error());
      return out;
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
      ++pos_;
      return fail(error("expected value"));
  }
}

Result<std::vector<std::string>> JsonReader::read_string_list() {
  std::vector<std::string> out;
  auto done = each_element([&]() -> Status {
    auto s = read_string();
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!done) return fail(done.error());
  return out;
}

Result<std::vector<nlohmann::json>> JsonReader::read_value_list() {
  auto c = peek();
  // Tested up front because read_value would accept a value of another kind, and the loop over its
  // elements needs an array.
  if (!c || *c != '[') return fail(invalid_type("a sequence"));
  auto v = read_value();
  if (!v) return fail(v.error());
  return std::vector<nlohmann::json>(v->begin(), v->end());
}

Result<std::map<std::string, std::string>> JsonReader::read_string_map() {
  std::map<std::string, std::string> out;
  auto done = each_member("a map", any_key, [&](std::string&& key) -> Status {
    auto v = read_string();
    if (!v) return fail(v.error());
    // A repeated key overwrites the earlier value, as in read_value.
    out[std::move(key)] = std::move(*v);
    return {};
  });
  if (!done) return fail(done.error());
  return out;
}

// on_field gets the index of the field in `fields` and must consume its value. It is called for
// fields that are present, so a caller that requires a field has to notice for itself that it was
// missing.
Status JsonReader::read_record(std::string_view expected, std::span<const std::string_view> fields,
                               const std::function<Status(std::size_t)>& on_field, bool skip_unknown) {
  std::set<std::size_t> seen;
  std::size_t index = fields.size();  // of the member being read; fields.size() for an unknown one
  // Leaves its result in index for the value callback, which each_member runs right after it for
  // the same member. With skip_unknown, repeated unknown keys pass, since only known fields are
  // recorded in seen.
  auto check_key = [&](const std::string& key) -> Status {
    index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == key) index = i;
    if (index == fields.size() && !skip_unknown)
      return fail(error("unknown field `" + key + "`, " + field_list_text(fields)));
    if (index != fields.size() && !seen.insert(index).second) return fail(error("duplicate field `" + key + "`"));
    return {};
  };
  return each_member(expected, check_key, [&](std::string&&) -> Status {
    if (index != fields.size()) return on_field(index);
    // The value of an unknown field is still parsed in full to find its end, so malformed JSON
    // inside it fails the record.
    if (auto v = read_value(); !v) return fail(v.error());
    return {};
  });
}

// each_element is a template defined in this source, so this std::function form is what other
// sources can link to.
Status JsonReader::read_list(const std::function<Status()>& on_element) { return each_element(on_element); }

Status JsonReader::finish() {
  // peek skips whitespace, so blank space and newlines after the value are accepted and any other
  // byte is an error.
  if (peek()) {
    ++pos_;
    return fail(error("trailing characters"));
  }
  return {};
}

}  // namespace plugin_runtime
