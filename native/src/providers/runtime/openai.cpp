#include "providers/runtime/openai.hpp"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "providers/runtime/tools.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace runtime::openai {

using nlohmann::json;
using namespace runtime::provider;

std::string trim_base(const std::string& base, const char* fallback) {
  std::string b = text::trim(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b.empty() ? std::string(fallback) : b;
}

std::string OpenAi::endpoint(const std::string& base, const std::string&) const {
  return trim_base(base, DEFAULT_BASE) + "/chat/completions";
}

std::vector<std::pair<std::string, std::string>> OpenAi::headers(const std::string& key) const {
  std::vector<std::pair<std::string, std::string>> out{{"content-type", "application/json"}};
  std::string k = text::trim(key);
  if (!k.empty()) out.emplace_back("authorization", "Bearer " + k);
  return out;
}

json OpenAi::body(const ChatRequest& request) const {
  json messages = json::array();
  if (!text::trim(request.system).empty()) messages.push_back({{"content", request.system}, {"role", "system"}});
  for (auto& m : request.messages) {
    if (m.role == "tool") {
      messages.push_back({{"content", m.content}, {"role", "tool"}, {"tool_call_id", m.tool_call_id.value_or("")}});
    } else if (m.role == "assistant" && m.tool_calls) {
      json calls = json::array();
      for (auto& c : *m.tool_calls)
        calls.push_back({{"function", {{"arguments", c.arguments}, {"name", c.name}}}, {"id", c.id}, {"type", "function"}});
      json rec = json::object();
      rec["content"] = m.content;
      rec["role"] = "assistant";
      rec["tool_calls"] = std::move(calls);
      messages.push_back(std::move(rec));
    } else {
      messages.push_back({{"content", m.content}, {"role", m.role}});
    }
  }
  json body = json::object();
  body["messages"] = std::move(messages);
  body["model"] = request.model;
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (!request.tools.empty()) body["tools"] = tools::openai_tools(request.tools);
  return body;
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
bool high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
// data_payload without copying the line, as this runs once per streamed token. Where other
// white space than ASCII's may be at an end, data_payload itself decides, into `storage`.
std::optional<std::string_view> data_view(std::string_view line, std::string& storage) {
  auto general = [&]() -> std::optional<std::string_view> {
    auto payload = data_payload(line);
    if (!payload) return std::nullopt;
    storage = std::move(*payload);
    return storage;
  };
  auto t = trimmed(line);
  if (!t.empty() && (high(t.front()) || high(t.back()))) return general();
  if (t.size() < 5 || !t.starts_with("data:")) return std::nullopt;
  auto rest = trimmed(t.substr(5));
  if (rest.empty()) return std::nullopt;
  if (high(rest.front())) return general();
  return rest;
}

// Most lines of a stream are text chunks, {"choices":[{"delta":{"content":"…"},…}],…}, and a
// document per streamed token was most of a turn's cost. This strict scan reads such a chunk
// without building one; at anything it does not take for certain (a \u escape, tool calls,
// usage, a repeated member on the path, deep nesting, a number it would have to judge) it gives
// up and the full reader decides, so both agree on every line.
class ChunkScan {
 public:
  explicit ChunkScan(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // True when the line is such a chunk; `text` is then the delta's text, empty when none.
  bool run(std::string& text) {
    ws();
    if (!at('{') || !nested([&] { return members(Level::Top); })) return false;
    ws();
    if (p_ != end_) return false;
    text.clear();
    if (!content_) return true;
    if (!escaped_) {
      text.assign(*content_);
      return true;
    }
    for (std::size_t i = 0; i < content_->size(); ++i) {
      char c = (*content_)[i];
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      switch ((*content_)[++i]) {
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        default: text.push_back((*content_)[i]);  // '"', '\\' or '/'
      }
    }
    return true;
  }

 private:
  enum class Level { Top, Choice, Delta, Other };
  static constexpr int MAX_DEPTH = 16;

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A string at '"': its raw inside, and whether it holds escapes (none of them \u).
  bool string(std::string_view& raw, bool& escaped) {
    const char* begin = ++p_;
    escaped = false;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(begin, std::size_t(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - p_ < 2 || p_[1] == 0 || !std::strchr("\"\\/bfnrt", p_[1])) return false;
        escaped = true;
        p_ += 2;
        continue;
      }
      ++p_;
    }
    return false;
  }

  // Integers and plain decimals of up to 18 digits; exponents and longer numbers are left to
  // the full reader, which knows their limits.
  bool number() {
    if (at('-')) ++p_;
    int digits = 0;
    auto run = [&] {
      const char* b = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      digits += int(p_ - b);
      return p_ > b;
    };
    if (at('0')) {
      ++p_;
      ++digits;
    } else if (!run()) {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!run()) return false;
    }
    if (at('e') || at('E')) return false;
    return digits <= 18;
  }

  bool word(std::string_view w) {
    if (std::size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // Reads a nested object or array with `read`, within the depth this scan takes.
  template <class F>
  bool nested(F&& read) {
    if (++depth_ > MAX_DEPTH || !read()) return false;
    --depth_;
    return true;
  }

  bool value() {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return nested([&] { return members(Level::Other); });
      case '[': return nested([&] { return elements(false); });
      case '"': {
        std::string_view raw;
        bool escaped;
        return string(raw, escaped);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // The members of an object at '{'; `level` says which object of the chunk's path it is.
  bool members(Level level) {
    ++p_;
    ws();
    if (at('}')) return ++p_, true;
    for (;;) {
      ws();
      if (!at('"')) return false;
      std::string_view key;
      bool key_escaped;
      if (!string(key, key_escaped)) return false;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      bool read = false;
      if (level == Level::Top) {
        if (key == "usage") return false;
        if (key == "choices") {
          if (std::exchange(seen_choices_, true)) return false;
          if (at('[')) {
            if (!nested([&] { return elements(true); })) return false;
            read = true;
          }
        }
      } else if (level == Level::Choice && key == "delta") {
        if (std::exchange(seen_delta_, true)) return false;
        if (at('{')) {
          if (!nested([&] { return members(Level::Delta); })) return false;
          read = true;
        }
      } else if (level == Level::Delta) {
        if (key == "tool_calls") return false;
        if (key == "content") {
          if (std::exchange(seen_content_, true)) return false;
          if (at('"')) {
            std::string_view raw;
            if (!string(raw, escaped_)) return false;
            content_ = raw;
            read = true;
          }
        }
      }
      if (!read && !value()) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) return ++p_, true;
      return false;
    }
  }

  // The elements of an array at '['; the first element of the choices list is the choice read.
  bool elements(bool choices) {
    ++p_;
    ws();
    if (at(']')) return ++p_, true;
    for (bool first = true;; first = false) {
      ws();
      if (choices && first && at('{')) {
        if (!nested([&] { return members(Level::Choice); })) return false;
      } else if (!value()) {
        return false;
      }
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) return ++p_, true;
      return false;
    }
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool seen_choices_ = false, seen_delta_ = false, seen_content_ = false, escaped_ = false;
  std::optional<std::string_view> content_;
};

}  // namespace

std::vector<StreamItem> OpenAi::parse_sse_line(std::string_view line) const {
  std::vector<StreamItem> out;
  // Ill-formed UTF-8 in a data line is unreadable JSON, so such a line yields nothing.
  if (utf8::is_valid(line)) parse_sse_line(line, out);
  return out;
}

void OpenAi::parse_sse_line(std::string_view line, std::vector<StreamItem>& out) const {
  std::string storage;
  auto payload = data_view(line, storage);
  if (!payload) return;
  if (*payload == "[DONE]") {
    out.emplace_back(Done{});
    return;
  }
  std::string text;
  if (ChunkScan(*payload).run(text)) {
    if (!text.empty()) out.emplace_back(Text{std::move(text)});
    return;
  }
  json v = json_read::parse_or_discarded(*payload);
  if (v.is_discarded()) return;
  const json* delta = first_of(v, "choices", "delta");
  const json* content = member(delta, "content");
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
    out.emplace_back(Text{content->get<std::string>()});
  if (const json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
    for (auto& el : *calls) {
      ToolCallDelta d;
      if (el.is_object()) {
        if (auto i = el.find("index"); i != el.end()) {
          if (i->is_number_unsigned()) {
            if (i->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
              d.index = static_cast<std::int64_t>(i->get<std::uint64_t>());
          } else if (i->is_number_integer()) {
            d.index = i->get<std::int64_t>();
          }
        }
        if (auto i = el.find("id"); i != el.end() && i->is_string()) d.id = i->get<std::string>();
        if (auto f = el.find("function"); f != el.end() && f->is_object()) {
          if (auto n = f->find("name"); n != f->end() && n->is_string()) d.name = n->get<std::string>();
          if (auto a = f->find("arguments"); a != f->end() && a->is_string()) d.arguments = a->get<std::string>();
        }
      }
      out.emplace_back(std::move(d));
    }
  }
  if (v.is_object()) {
    if (auto u = v.find("usage"); u != v.end() && u->is_object())
      out.emplace_back(Usage{count_or_zero(*u, "prompt_tokens"), count_or_zero(*u, "completion_tokens")});
  }
}

}  // namespace runtime::openai
