/*
 * Decides whether a chosen provider and model may be used, which URL the request goes to, and
 * whether a tool call may run. load_from reads one enabled row, checks the model against the row's
 * catalogue, and has endpoint turn kind and base URL into the address. The resulting RuntimeConfig
 * is compared as a whole by the turn, so a change to kind, key reference or address shows up as
 * inequality. dispatch_authorized is separate: it checks a model's tool call before handing it to
 * the dispatcher it is given.
 */
#include "providers/runtime/policy.hpp"

#include <algorithm>
#include <memory>

#include "core/app_paths.hpp"
#include "providers/runtime/gemini.hpp"
#include "providers/runtime/openai.hpp"
#include "store/db.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace runtime::policy {

using nlohmann::json;

namespace {

constexpr const char* UNREADABLE = "Cannot read the saved provider configuration";

// The limit is 512 bytes, not characters, and applies to provider and model IDs alike.
bool valid_selection(const std::string& s) {
  return !s.empty() && s.size() <= 512 && !text::has_control_character(s);
}

// The catalogue: an array of entries, each an object with exactly one string "id" (other keys
// ignored) or a one-element array holding the id.
Result<std::vector<std::string>> read_catalog(std::string_view text) {
  bool duplicate = false;
  // A member given twice is lost once parsed, so the parser reports it while reading.
  std::vector<std::vector<std::string>> keys;
  // Depth 2 is a member of an entry directly inside the outer array. Each open object has its own
  // key list, so after a nested object closes, keys.back() is the entry's list again.
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    else if (event == json::parse_event_t::object_end) { if (!keys.empty()) keys.pop_back(); }
    else if (event == json::parse_event_t::key && depth == 2 && !keys.empty()) {
      auto k = parsed.get<std::string>();
      // Only a repeated "id" counts: {"id":"a","id":"b"} is refused, while another key given twice
      // is accepted.
      if (k == "id" && std::find(keys.back().begin(), keys.back().end(), k) != keys.back().end()) duplicate = true;
      keys.back().push_back(std::move(k));
    }
    return true;
  };
  json v = json_read::parse_or_discarded(text, cb);
  if (v.is_discarded() || duplicate || !v.is_array()) return fail("Invalid provider model catalog");
  std::vector<std::string> ids;
  for (auto& e : v) {
    if (e.is_object()) {
      auto id = e.find("id");
      if (id == e.end() || !id->is_string()) return fail("Invalid provider model catalog");
      ids.push_back(*id);
    } else if (e.is_array() && e.size() == 1 && e[0].is_string()) {
      ids.push_back(e[0]);
    } else {
      return fail("Invalid provider model catalog");
    }
  }
  // An empty array is a valid catalogue, but load_from then finds no model in it and refuses every
  // selection.
  return ids;
}

}  // namespace

// A blank base URL takes the kind's default; a kind not named here is refused before any URL is
// built.
Result<std::string> endpoint(const std::string& kind, const std::string& base_url, const std::string& model) {
  const char* fallback = nullptr;
  if (kind == "openai") fallback = openai::DEFAULT_BASE;
  else if (kind == "google") fallback = gemini::DEFAULT_BASE;
  else if (kind == "nous_oauth") fallback = NOUS_BASE;
  else if (kind == "custom" || kind == "openai_compat") fallback = "";
  else return fail("This provider requires its own connector, not the HTTP runtime");

  std::string base = text::trim(base_url);
  if (base.empty()) base = fallback;
  auto u = url::parse_provider_base(base);
  if (!u) return std::unexpected(u.error());
  std::string href = u->href();

  if (kind == "google") {
    // These characters would start a new path segment, query, fragment or escape, and "." and ".."
    // are path steps, so "a/b" is refused.
    if (model.find_first_of("/\\?#%") != std::string::npos || model == "." || model == "..")
      return fail("Google model ID must be a model name, not a URL or path");
    return gemini::Gemini().endpoint(href, model);
  }
  if (kind == "nous_oauth") {
    // Trailing slashes are dropped for the comparison only, so ".../v1/" still equals NOUS_BASE.
    std::string bare = href;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    if (bare != NOUS_BASE) return fail("Nous subscription credentials can only be sent to the fixed Nous inference endpoint");
  }
  return openai::OpenAi().endpoint(href, model);
}

// The checks run from cheap to specific and the first failure decides the message; an unopenable
// database is reported even when the selection is also invalid.
Result<RuntimeConfig> load_from(const std::filesystem::path& config_dir, const std::string& provider_id,
                                const std::string& model) {
  auto conn = db::open(config_dir / "vorne.db", db::OpenMode::ReadOnly, db::Options{.busy_timeout_ms = 1000});
  if (!conn) return fail(UNREADABLE);
  if (!valid_selection(provider_id) || !valid_selection(model)) return fail("Invalid provider/model selection");
  auto stmt = db::prepare(*conn, "SELECT kind, base_url, key_ref, models_json FROM providers WHERE id = ?1 AND enabled = 1");
  if (!stmt) return fail(UNREADABLE);
  if (!stmt->bind(1, provider_id)) return fail(UNREADABLE);
  auto row = stmt->step();
  if (!row) return fail(UNREADABLE);
  // An unknown ID and a disabled provider both yield no row and cannot be told apart here.
  if (!*row) return fail("The selected provider is unavailable or disabled");
  std::string cols[4];
  for (int i = 0; i < 4; ++i) {
    auto v = stmt->column(i);
    // All four columns must hold text. A NULL base_url fails here, whereas an empty one goes on to
    // the kind's default.
    if (!std::holds_alternative<std::string>(v)) return fail(UNREADABLE);
    cols[i] = std::get<std::string>(std::move(v));
  }
  auto& [kind, base_url, key_ref, models_json] = cols;
  // The size is checked before parsing, so an oversized catalogue costs no parse.
  if (models_json.size() > CATALOG_LIMIT) return fail("Provider model catalog is too large");
  auto ids = read_catalog(models_json);
  if (!ids) return std::unexpected(ids.error());
  if (std::find(ids->begin(), ids->end(), model) == ids->end())
    return fail("The selected model is not configured for this provider");
  auto ep = endpoint(kind, base_url, model);
  if (!ep) return std::unexpected(ep.error());
  return RuntimeConfig{kind, key_ref, *ep};
}

Result<RuntimeConfig> load(const std::string& provider_id, const std::string& model) {
  return load_from(app_paths::config_dir(), provider_id, model);
}

// Unknown kinds also get the OpenAI adapter, but endpoint has already refused them for a
// configuration that came from load_from.
std::unique_ptr<provider::Provider> adapter_for(const std::string& kind) {
  if (kind == "google") return std::make_unique<gemini::Gemini>();
  return std::make_unique<openai::OpenAi>();
}

// The dispatcher is reached only after every check has passed; the name is checked first and the
// size before the parse.
Result<std::string> dispatch_authorized(const provider::ToolCall& call, const std::vector<tools::ToolDef>& tools,
                                        const Dispatcher& dispatch) {
  bool offered = std::any_of(tools.begin(), tools.end(), [&](const tools::ToolDef& t) { return t.name == call.name; });
  if (!offered || call.name.empty()) return fail("Tool is not authorized for this turn");
  if (call.arguments.size() > ARGUMENTS_LIMIT) return fail("Tool arguments exceed the size limit");
  json args = json_read::parse_or_discarded(call.arguments);
  // Empty text is not JSON and fails here; ToolCallAccumulator::finish has already replaced blank
  // arguments with "{}".
  if (args.is_discarded()) return fail("Tool arguments must be valid JSON");
  if (!args.is_object()) return fail("Tool arguments must be a JSON object");
  return dispatch(call.name, args);
}

}  // namespace runtime::policy
