/*
 * Turns a provider-neutral chat request into a Gemini HTTP request and each line of the streamed
 * answer back into text, tool call and usage items. The model goes into the URL, the key into a
 * header and the conversation into the body. No state is kept between lines, so each line is read
 * by itself, and one without a readable JSON payload yields nothing.
 */
#include "providers/runtime/gemini.hpp"

#include "providers/runtime/openai.hpp"
#include "providers/runtime/tools.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace runtime::gemini {

using nlohmann::json;
using namespace runtime::provider;

// With "alt=sse" the answer comes as "data:" lines, the form parse_sse_line reads. A base of
// "host/v1//" and model "m" give "host/v1/models/m:streamGenerateContent?alt=sse".
std::string Gemini::endpoint(const std::string& base, const std::string& model) const {
  return openai::trim_base(base, DEFAULT_BASE) + "/models/" + model + ":streamGenerateContent?alt=sse";
}

std::vector<std::pair<std::string, std::string>> Gemini::headers(const std::string& key) const {
  std::vector<std::pair<std::string, std::string>> out{{"content-type", "application/json"}};
  std::string k = text::trim(key);
  if (!k.empty()) out.emplace_back("x-goog-api-key", k);
  return out;
}

namespace {
json content(const char* role, json parts) {
  json c = json::object();
  c["parts"] = std::move(parts);
  c["role"] = role;
  return c;
}
json text_part(const std::string& t) {
  json p = json::object();
  p["text"] = t;
  return p;
}
}  // namespace

json Gemini::body(const ChatRequest& request) const {
  json contents = json::array();
  for (auto& m : request.messages) {
    if (m.role == "tool") {
      json response = json::object();
      response["result"] = m.content;
      json fr = json::object();
      // The result is tied to its call by function name alone; the message's tool_call_id is not
      // sent.
      fr["name"] = m.name.value_or("");
      fr["response"] = std::move(response);
      json part = json::object();
      part["functionResponse"] = std::move(fr);
      contents.push_back(content("user", json::array({part})));
    } else if (m.role == "assistant" && m.tool_calls) {
      json parts = json::array();
      if (!text::trim(m.content).empty()) parts.push_back(text_part(m.content));
      for (auto& c : *m.tool_calls) {
        json args = json_read::parse_or_discarded(c.arguments);
        // Arguments are stored as text but sent as JSON, so text that does not parse becomes {}
        // and the call stays in the history.
        if (args.is_discarded()) args = json::object();
        json fc = json::object();
        fc["args"] = std::move(args);
        fc["name"] = c.name;
        json part = json::object();
        part["functionCall"] = std::move(fc);
        parts.push_back(std::move(part));
      }
      contents.push_back(content("model", std::move(parts)));
    } else {
      // Any role other than "assistant" is sent as "user" here.
      contents.push_back(content(m.role == "assistant" ? "model" : "user", json::array({text_part(m.content)})));
    }
  }
  json body = json::object();
  body["contents"] = std::move(contents);
  if (!text::trim(request.system).empty()) {
    json si = json::object();
    si["parts"] = json::array({text_part(request.system)});
    body["system_instruction"] = std::move(si);
  }
  if (!request.tools.empty()) body["tools"] = tools::gemini_tools(request.tools);
  return body;
}

std::vector<StreamItem> Gemini::parse_sse_line(std::string_view line) const {
  std::vector<StreamItem> out;
  auto payload = data_payload(line);
  if (!payload) return out;
  json v = json_read::parse_or_discarded(*payload);
  if (v.is_discarded()) return out;
  const json* parts = member(first_of(v, "candidates", "content"), "parts");
  if (parts && parts->is_array()) {
    std::string joined;
    for (auto& p : *parts)
      if (const json* t = member(&p, "text"); t && t->is_string()) joined += t->get_ref<const std::string&>();
    // Text parts are joined into one item that goes out before the calls, whatever their order:
    // parts "a", a call, "b" give Text "ab", then the call.
    if (!joined.empty()) out.emplace_back(Text{std::move(joined)});
    for (auto& p : *parts) {
      const json* fc = member(&p, "functionCall");
      if (!fc) continue;
      ToolCallDelta d;
      d.index = -1;
      if (const json* n = member(fc, "name"); n && n->is_string()) d.name = n->get<std::string>();
      const json* a = member(fc, "args");
      // The arguments are a JSON value within the one part, so they are dumped back to the text
      // form that body() parses; a call without any gets "{}".
      d.arguments = a ? a->dump() : "{}";
      out.emplace_back(std::move(d));
    }
  }
  if (const json* u = member(&v, "usageMetadata"); u && u->is_object())
    out.emplace_back(Usage{count_or_zero(*u, "promptTokenCount"), count_or_zero(*u, "candidatesTokenCount")});
  return out;
}

}  // namespace runtime::gemini
