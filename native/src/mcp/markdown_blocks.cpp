/*
 * Converts Markdown to editor blocks in two levels. md_to_blocks walks the trimmed text line by
 * line, collects plain lines in a pending paragraph and flushes it before any other kind of block,
 * which keeps the blocks in source order. The text of each heading, item or paragraph goes through
 * parse_inline, which scans it once from left to right and cuts it into styled runs, and md_block
 * wraps the result with an id and props.
 */
#include "mcp/markdown_blocks.hpp"

#include <vector>

#include "util/text.hpp"
#include "util/ulid.hpp"
#include "util/utf8.hpp"

namespace mcp_server {
namespace {

using nlohmann::json;

// The text split into its characters, each kept as its UTF-8 bytes.
std::vector<std::string_view> characters(std::string_view s) {
  // The views point into the caller's bytes, so the source string must outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is
    // 0xE, so 3; 0xF0 >> 3 is 0x1E, so 4. A stray byte counts as one, so the loop always advances.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = s.size() - i;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

json run(std::string text, const char* style) {
  json styles = json::object();
  if (style) styles[style] = true;
  return json{{"styles", std::move(styles)}, {"text", std::move(text)}, {"type", "text"}};
}

std::string join(const std::vector<std::string_view>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out.append(chars[i]);
  return out;
}

bool starts_with_digits_dot_space(std::string_view line, size_t& rest) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // For "12. Buy" the digits end at i = 2, the dot and space follow, and rest becomes 4. A line
  // with no digits, or with nothing after the dot, is refused.
  if (i == 0 || i + 1 >= line.size() || line[i] != '.' || line[i + 1] != ' ') return false;
  rest = i + 2;
  return true;
}

}  // namespace

json parse_inline(std::string_view text_in) {
  // Input from JSON is UTF-8 already; anything else is made so before it is split.
  std::string owned = utf8::is_valid(text_in) ? std::string(text_in) : utf8::decode_lossy(text_in);
  // These are views into owned, which therefore has to stay alive and unchanged until the function
  // returns.
  auto c = characters(owned);
  const size_t n = c.size();
  json runs = json::array();
  std::string buffer;
  auto flush = [&] {
    if (!buffer.empty()) runs.push_back(run(std::move(buffer), nullptr));
    // A moved-from string has an unspecified value, so it is cleared before it collects text
    // again.
    buffer.clear();
  };
  auto find_from = [&](size_t from, std::string_view ch) -> size_t {
    for (size_t k = from; k < n; ++k) {
      if (c[k] == ch) return k;
    }
    return n;
  };

  size_t i = 0;
  while (i < n) {
    const std::string_view ch = c[i];
    // Bold is tried before italic because both start with the same character. In "**a**" the
    // search stops at k = 3, the run is "a" and scanning resumes at 5. Without a closing pair,
    // control falls through to the tests below.
    if (ch == "*" && i + 1 < n && c[i + 1] == "*" && i + 3 < n) {
      size_t k = i + 2;
      while (k + 1 < n && !(c[k] == "*" && c[k + 1] == "*")) ++k;
      if (k + 1 < n) {
        flush();
        runs.push_back(run(join(c, i + 2, k), "bold"));
        i = k + 2;
        continue;
      }
    }
    if (ch == "*" || ch == "_") {
      size_t k = find_from(i + 1, ch);
      // Adjacent markers make no italic run, so the first star of an unclosed "**" ends up as
      // plain text. "**a*" thus gives a plain "*" followed by an italic "a".
      if (k < n && k != i + 1) {
        flush();
        runs.push_back(run(join(c, i + 1, k), "italic"));
        i = k + 1;
        continue;
      }
    } else if (ch == "`") {
      size_t k = find_from(i + 1, ch);
      if (k < n) {
        flush();
        // The text between the markers is copied as it stands, so stars inside a code run stay
        // literal.
        runs.push_back(run(join(c, i + 1, k), "code"));
        i = k + 1;
        continue;
      }
    }
    buffer.append(ch);
    ++i;
  }
  flush();
  if (runs.empty()) runs.push_back(run("", nullptr));
  return runs;
}

json md_block(std::string_view type, json content, const json& extra_props) {
  json props{{"backgroundColor", "default"}, {"textColor", "default"}, {"textAlignment", "left"}};
  if (extra_props.is_object()) {
    // Extra props win over defaults with the same key, and new keys such as "level" are added. A
    // value that is not an object is ignored.
    for (auto it = extra_props.begin(); it != extra_props.end(); ++it) props[it.key()] = it.value();
  }
  return json{{"id", ulid::generate()},
              {"type", std::string(type)},
              {"props", std::move(props)},
              {"content", std::move(content)},
              {"children", json::array()}};
}

std::string md_to_blocks(std::string_view markdown) {
  std::string whole = text::trim(markdown);
  if (whole.empty()) return "[]";

  json blocks = json::array();
  std::vector<std::string> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) {
      // Consecutive plain lines form one paragraph: "a" and "b" on neighbouring lines become "a
      // b".
      if (i) joined.push_back(' ');
      joined += pending[i];
    }
    blocks.push_back(md_block("paragraph", parse_inline(joined), json::object()));
    pending.clear();
  };
  auto heading = [&](int level, std::string_view rest) {
    flush();
    blocks.push_back(md_block("heading", parse_inline(text::trim(rest)), json{{"level", level}}));
  };

  size_t start = 0;
  while (start <= whole.size()) {
    size_t nl = whole.find('\n', start);
    std::string_view raw = std::string_view(whole).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = text::trim(raw);
    std::string_view l = line;
    size_t rest = 0;
    if (l.empty()) {
      flush();
    } else if (l.starts_with("### ")) {
      heading(3, l.substr(4));
    } else if (l.starts_with("## ")) {
      heading(2, l.substr(3));
    } else if (l.starts_with("# ")) {
      heading(1, l.substr(2));
    } else if (l == "---" || l == "***" || l == "___") {
      // A rule yields no block of its own; it only ends the paragraph before it.
      flush();
    } else if (l.starts_with("- ") || l.starts_with("* ")) {
      flush();
      blocks.push_back(md_block("bulletListItem", parse_inline(text::trim(l.substr(2))), json::object()));
    } else if (starts_with_digits_dot_space(l, rest)) {
      flush();
      blocks.push_back(md_block("numberedListItem", parse_inline(text::trim(l.substr(rest))), json::object()));
    } else {
      pending.push_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The last paragraph may have no blank line or other block after it to flush it.
  flush();
  // An empty paragraph closes every non-empty note, as the editor itself leaves one.
  blocks.push_back(md_block("paragraph", json::array(), json::object()));
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  return blocks.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mcp_server
