#include "providers/runtime/openai.hpp"

#include "providers/runtime/tools.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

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

std::vector<StreamItem> OpenAi::parse_sse_line(std::string_view line) const {
  std::vector<StreamItem> out;
  auto payload = data_payload(line);
  if (!payload) return out;
  if (*payload == "[DONE]") {
    out.emplace_back(Done{});
    return out;
  }
  json v = json_read::parse_or_discarded(*payload);
  if (v.is_discarded()) return out;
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
  return out;
}

}  // namespace runtime::openai
