/*
 * Turns a selection text into the one enabled provider that offers the chosen model. The text is
 * checked, split at its slash and percent-decoded, then compared with the model list of each
 * provider row. A result needs exactly one match: none and several are separate errors. Encoding
 * is the inverse of decoding for valid, non-empty ids without control characters, and no state is
 * kept between calls.
 */
#include "accounts/provider_selection.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace provider_selection {
namespace {

// Accepts both letter cases although encode_component writes capitals; -1 lets decode_component
// tell a bad digit from the value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Compares with fixed ASCII ranges, so the locale has no influence and bytes from 0x80 up are
// escaped.
bool unreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_': case '~':
      return true;
  }
  return false;
}

// A list of models, or nothing when the text is not a JSON array of objects with a string "id".
std::optional<std::vector<Model>> parse_models(const std::string& text) {
  auto doc = json_read::parse_or_discarded(text);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<Model> out;
  for (auto& entry : doc) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("id");
    // One malformed entry rejects the whole list, and resolve then skips that provider. An empty
    // array is valid but matches no model.
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    out.push_back({id->get<std::string>()});
  }
  return out;
}

// The cases follow the order of the alternatives in db::Value and must change along with it.
const char* type_name(const db::Value& v) {
  switch (v.index()) {
    case 0: return "Null";
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    default: return "Blob";
  }
}

}  // namespace

std::string encode_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  // The two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%2F" passes with 0 + 2 < 3, while "%2" fails with 0 +
    // 2 >= 2.
    if (i + 2 >= text.size()) return fail("Invalid model selection encoding");
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("Invalid model selection encoding");
    bytes.push_back(char(hi * 16 + lo));
    i += 2;
  }
  // Checked only once all bytes are joined, because one character may span several escapes:
  // "%C3%A9" is valid as a whole, "%C3" alone is not.
  if (!utf8::is_valid(bytes)) return fail("Invalid model selection encoding");
  if (bytes.empty() || text::has_control_character(bytes)) return fail("Invalid model selection");
  return bytes;
}

Result<SelectedProvider> resolve(db::Connection& conn, std::string_view selection) {
  if (selection.empty() || selection.size() > MAX_SELECTION_BYTES || !utf8::is_valid(selection) ||
      text::has_control_character(selection))
    return fail("Choose an available provider and model");

  std::optional<std::string> provider_id;
  std::string model_id;
  constexpr std::string_view prefix = "provider:";
  if (selection.starts_with(prefix)) {
    auto rest = selection.substr(prefix.size());
    auto slash = rest.find('/');
    // Exactly one slash is allowed, and the split comes before decoding so that an escaped slash
    // stays part of its id. "provider:a/b%2Fc" gives provider "a" and model "b/c";
    // "provider:a/b/c" is refused.
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos)
      return fail("Invalid model selection");
    auto provider = decode_component(rest.substr(0, slash));
    if (!provider) return fail(provider.error());
    auto model = decode_component(rest.substr(slash + 1));
    if (!model) return fail(model.error());
    provider_id = std::move(*provider);
    model_id = std::move(*model);
  } else {
    // A bare id is taken literally, without percent-decoding, and the unset provider_id lets all
    // enabled providers compete.
    model_id = std::string(selection);
  }

  auto stmt = db::prepare(conn, "SELECT id, kind, models_json FROM providers WHERE enabled = 1");
  if (!stmt) return fail("Read providers: " + stmt.error());
  static const char* names[] = {"id", "kind", "models_json"};
  std::vector<SelectedProvider> candidates;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string cols[3];
    for (int i = 0; i < 3; ++i) {
      auto v = stmt->column(i);
      if (auto* s = std::get_if<std::string>(&v)) {
        cols[i] = std::move(*s);
      } else {
        // A column that is not text ends the whole lookup, even in the row of another provider,
        // since types are checked before the id filter. An unusable model list merely skips its
        // row.
        return fail(std::string("Invalid column type ") + type_name(v) + " at index: " + std::to_string(i) +
                    ", name: " + names[i]);
      }
    }
    if (provider_id && cols[0] != *provider_id) continue;
    auto models = parse_models(cols[2]);
    if (!models) continue;
    for (auto& m : *models) {
      if (m.id == model_id) {
        candidates.push_back({cols[0], cols[1], model_id});
        // Stops at the first match, so an id listed twice by one provider does not look like two
        // providers.
        break;
      }
    }
  }
  if (candidates.empty()) return fail("The selected provider/model is unavailable. Enable it or choose another model.");
  if (candidates.size() > 1) return fail("This model belongs to multiple providers. Choose its provider explicitly.");
  return std::move(candidates.front());
}

}  // namespace provider_selection
