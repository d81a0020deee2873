/*
 * Pins down the pieces of an HTTP provider turn by calling them directly and comparing exact
 * strings or values. A turn's inputs come first: endpoint rules, the provider row with its model
 * catalogue, and tool authorization and filtering. Then both adapters turn one shared conversation
 * into request JSON, and their stream lines are parsed into items that a small formatter renders
 * for comparison. The rest covers reading saved history, merging tool call fragments, holding one
 * turn per chat and pricing. Most tests are tables whose expected string is either the result or
 * the error text, so a changed message fails them just as a changed result does.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/runtime/gemini.hpp"
#include "providers/runtime/openai.hpp"
#include "providers/runtime/policy.hpp"
#include "providers/runtime/pricing.hpp"
#include "providers/runtime/runtime.hpp"
#include "providers/runtime/tools.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace runtime;
using provider::Msg;
using provider::ToolCall;

// Shared by the table rows whose URL breaks one of several rules; they all expect this one
// message, so a failure has to be told apart by the base URL printed with it.
const std::string refused =
    "Provider URLs require HTTPS (HTTP is allowed only for loopback servers), without embedded credentials, query or "
    "fragment";

TEST(RuntimePolicy, EndpointRules) {
  struct Case {
    // `want` holds the endpoint for an accepted row and the error message for a refused one. Kinds
    // match by exact case, so `OpenAI` is refused like a kind that needs another connector, and
    // `anthropic` gets that same answer even with a base that is no URL.
    const char *kind, *base, *model;
    std::string want;
  } cases[] = {
      {"openai", "", "gpt-4o", "https://api.openai.com/v1/chat/completions"},
      {"custom", "HTTP://LOCALHOST:8080/v1//", "m", "http://localhost:8080/v1/chat/completions"},
      {"openai_compat", " http://[::1]:9/v1 ", "m", "http://[::1]:9/v1/chat/completions"},
      {"custom", "http://127.9.9.9/v1", "m", "http://127.9.9.9/v1/chat/completions"},
      {"custom", "http://10.0.0.5/v1", "m", refused},
      {"custom", "http://localhost./v1", "m", refused},
      {"custom", "http://a.localhost/v1", "m", refused},
      {"custom", "https://user@api.example.com/v1", "m", refused},
      {"custom", "https://api.example.com/v1?", "m", refused},
      {"custom", "https://api.example.com/v1#x", "m", refused},
      {"custom", "", "m", "Configure a valid provider URL"},
      {"nous_oauth", "", "m", "https://inference-api.nousresearch.com/v1/chat/completions"},
      {"nous_oauth", "https://inference-api.nousresearch.com/v1/", "m", "https://inference-api.nousresearch.com/v1/chat/completions"},
      {"nous_oauth", "http://127.0.0.1:9/v1", "m", "Nous subscription credentials can only be sent to the fixed Nous inference endpoint"},
      {"google", "", "gemini-2.5-flash",
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"},
      {"google", "", "models/gemini-2.5-flash", "Google model ID must be a model name, not a URL or path"},
      {"google", "", "a%2F", "Google model ID must be a model name, not a URL or path"},
      {"google", "", "..", "Google model ID must be a model name, not a URL or path"},
      {"anthropic", "not a url", "m", "This provider requires its own connector, not the HTTP runtime"},
      {"OpenAI", "", "m", "This provider requires its own connector, not the HTTP runtime"},
  };
  for (auto& c : cases) {
    auto r = policy::endpoint(c.kind, c.base, c.model);
    // Folds success and failure into one string, so a row that expects an error also fails when
    // the call unexpectedly returns a URL.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.kind << " " << c.base << " " << c.model;
  }
}

// Gives each test its own database directory with a providers table, which `row` fills and `load`
// reads back through the policy code. Connections are local to the helpers; what they share is the
// directory, so the reader finds the rows on disk as it would in a saved configuration.
class PolicyDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::fresh_dir("policy");
    auto conn = db::open(dir_ / "vorne.db", db::OpenMode::CreateOrOpen);
    ASSERT_TRUE(conn);
    // The columns carry no NOT NULL constraint, which lets a test store a row with a null kind and
    // see how the reader takes it.
    ASSERT_TRUE(db::exec_script(*conn,
                                "CREATE TABLE providers (id TEXT PRIMARY KEY, kind TEXT, base_url TEXT, key_ref TEXT, "
                                "models_json TEXT, enabled INTEGER);"));
  }
  // The base URL is fixed to a loopback address that passes the endpoint rules, so a refusal comes
  // from the columns a test varies. The ASSERT checks need a void function and leave just this
  // helper: after a failed insert the test body runs on.
  void row(const std::string& id, const std::string& models, int enabled = 1, db::Value kind = std::string("custom")) {
    auto conn = db::open(dir_ / "vorne.db", db::OpenMode::MustExist);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::execute(*conn, "INSERT INTO providers VALUES (?1, ?2, 'http://127.0.0.1:1/v1', 'k', ?3, ?4)",
                            {id, kind, models, int64_t(enabled)}));
  }
  // Returns the endpoint or the error text, letting one table hold both outcomes.
  std::string load(const std::string& id, const std::string& model) {
    auto r = policy::load_from(dir_, id, model);
    return r ? r->endpoint : r.error();
  }
  fs::path dir_;
};

// Each row is sound except for the one thing it tests. The selection must match a catalogue id
// exactly, so `M` and `m ` are not `m`; a trailing newline, an empty provider id or a
// 513-character model is turned down as an invalid selection instead.
TEST_F(PolicyDb, RowAndCatalogueChecks) {
  const std::string ok = "http://127.0.0.1:1/v1/chat/completions";
  std::string padded = R"([{"id":"m"}])";
  // The text around the padding is 21 characters, 18 before and 3 after, so 1,000,000 - 21 letters
  // make exactly one million. That size still loads; the `big` row adds one space, which is
  // harmless JSON, and goes over the limit.
  std::string exact = R"([{"id":"m","pad":")" + std::string(1'000'000 - 21, 'x') + R"("}])";
  ASSERT_EQ(exact.size(), 1'000'000u);
  // A catalogue entry may be an object or an array with the id first, so both `m` and `n` can be
  // selected from this row.
  row("plain", R"([{"id":"m","name":"M"},["n"]])");
  row("off", padded, 0);
  // One entry without an id spoils the whole catalogue, even though the requested `m` is present
  // and well formed.
  row("noid", R"([{"id":"m"},{"name":"x"}])");
  // A key repeated within one object makes the catalogue invalid, even when both values agree.
  row("twice", R"([{"id":"m","id":"m"}])");
  row("exact", exact);
  row("big", exact + " ");
  row("nullkind", padded, 1, nullptr);
  row("bad", "{}");
  struct Case {
    std::string id, model, want;
  } cases[] = {
      {"plain", "m", ok},
      {"plain", "n", ok},
      {"plain", "M", "The selected model is not configured for this provider"},
      {"plain", "m ", "The selected model is not configured for this provider"},
      {"off", "m", "The selected provider is unavailable or disabled"},
      {"missing", "m", "The selected provider is unavailable or disabled"},
      {"noid", "m", "Invalid provider model catalog"},
      {"twice", "m", "Invalid provider model catalog"},
      {"bad", "m", "Invalid provider model catalog"},
      {"exact", "m", ok},
      {"big", "m", "Provider model catalog is too large"},
      {"nullkind", "m", "Cannot read the saved provider configuration"},
      {"plain", std::string(513, 'm'), "Invalid provider/model selection"},
      {"plain", "m\n", "Invalid provider/model selection"},
      {"", "m", "Invalid provider/model selection"},
  };
  for (auto& c : cases) EXPECT_EQ(load(c.id, c.model), c.want) << c.id << " " << c.model.substr(0, 20);
  // A directory without a database gives the same message as an unreadable row, not the one for an
  // unavailable provider.
  EXPECT_EQ(policy::load_from(dir_ / "nowhere", "plain", "m").error(), "Cannot read the saved provider configuration");
}

// A call has to name an offered tool, keep its arguments within the size limit and carry a JSON
// object before the callback runs. Valid JSON of another type, such as `[1]`, gets its own
// message, distinct from text that does not parse.
TEST(RuntimePolicy, DispatchAuthorized) {
  std::vector<tools::ToolDef> offered{{"vorne_read_file", "", json::object()}};
  std::string seen;
  // Stands for the real tool runner: it notes the name and the parsed arguments, and its `ok` in a
  // result means the call got through.
  auto dispatch = [&](std::string_view name, const json& args) -> Result<std::string> {
    seen = std::string(name) + args.dump();
    return "ok";
  };
  // The wrapping `{"a":"` and `"}` take 6 + 2 = 8 characters, so the whole text lands exactly on
  // the limit and is accepted. The later row with one extra space is over it, which shows that the
  // raw text is measured, not the parsed value.
  std::string big = R"({"a":")" + std::string(policy::ARGUMENTS_LIMIT - 8, 'x') + R"("})";
  ASSERT_EQ(big.size(), policy::ARGUMENTS_LIMIT);
  struct Case {
    ToolCall call;
    std::string want;
  } cases[] = {
      {{"1", "vorne_read_file", R"({"path":"a"})"}, "ok"},
      {{"1", "vorne_write_file", "{}"}, "Tool is not authorized for this turn"},
      {{"1", "", "{}"}, "Tool is not authorized for this turn"},
      {{"1", "vorne_read_file", big}, "ok"},
      {{"1", "vorne_read_file", big + " "}, "Tool arguments exceed the size limit"},
      {{"1", "vorne_read_file", "{"}, "Tool arguments must be valid JSON"},
      {{"1", "vorne_read_file", "[1]"}, "Tool arguments must be a JSON object"},
  };
  for (auto& c : cases) {
    auto r = policy::dispatch_authorized(c.call, offered, dispatch);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.call.arguments.substr(0, 20);
  }
  // `seen` holds the name followed by the dumped arguments, so the first 15 characters, the length
  // of the name, are compared.
  EXPECT_EQ(seen.substr(0, 15), "vorne_read_file");
}

// Covers which catalogue entries an allow list picks and how each adapter writes them out. Entries
// with an empty or absent name are dropped, which leaves three of the five.
TEST(RuntimeTools, FilterAndRender) {
  json catalogue = json::parse(R"([
    {"name":"vorne_b","description":"B","inputSchema":{"properties":{"x":{"type":"string"}},"type":"object"}},
    {"name":"vorne_a"},
    {"name":"vorne_n","inputSchema":null},
    {"name":""}, {"description":"nameless"}])");
  EXPECT_TRUE(tools::filter_catalogue(catalogue, {}).empty());
  // A tool name with the `mcp__vorne__` prefix does not select the tool; the bare name does.
  EXPECT_TRUE(tools::filter_catalogue(catalogue, {"mcp__vorne__vorne_a", "Read"}).empty());
  // The list is out of order and names `vorne_a` twice. The result follows the catalogue's order,
  // b, a, n, and has each tool once.
  auto picked = tools::filter_catalogue(catalogue, {"vorne_n", "vorne_a", "vorne_b", "vorne_a"});
  ASSERT_EQ(picked.size(), 3u);
  // The bare server entry `mcp__vorne` admits all the named tools, and the unknown `x` beside it
  // is ignored.
  EXPECT_EQ(tools::filter_catalogue(catalogue, {"x", "mcp__vorne"}).size(), 3u);
  // An absent schema becomes an empty object schema here, while an explicit null is passed on as
  // null. The dump has sorted keys because nlohmann's default object is an ordered map, so the
  // text is stable to compare.
  EXPECT_EQ(tools::openai_tools(picked).dump(),
            R"([{"function":{"description":"B","name":"vorne_b","parameters":{"properties":{"x":{"type":"string"}},"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"","name":"vorne_a","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"","name":"vorne_n","parameters":null},"type":"function"}])");
  // Gemini's form leaves `parameters` out for both an absent and a null schema.
  EXPECT_EQ(tools::gemini_tools(picked).dump(),
            R"([{"functionDeclarations":[{"description":"B","name":"vorne_b","parameters":{"properties":{"x":{"type":"string"}},"type":"object"}},)"
            R"({"description":"","name":"vorne_a"},{"description":"","name":"vorne_n"}]}])");
}

// One history for both adapters, chosen for its awkward turns: a system record among the messages,
// call arguments with unsorted keys and others that are not JSON, a tool result without an id or
// name, and a blank assistant turn whose call list is present but empty. Changing a turn changes
// the expected JSON of both request tests.
std::vector<Msg> conversation() {
  return {{"system", "sys record"},
          {"user", "hi"},
          {"assistant", "", std::vector<ToolCall>{{"c1", "vorne_a", R"({"z":1,"a":2})"}, {"c2", "vorne_b", "not json"}}},
          {"tool", "result", std::nullopt, std::nullopt, std::nullopt},
          {"assistant", " ", std::vector<ToolCall>{}},
          {"assistant", "plain"}};
}

// Arguments travel as the original string, so `z` stays ahead of `a` and `not json` goes out
// untouched. An absent tool call id becomes an empty string, and an empty call list is still
// written as `[]`.
TEST(RuntimeAdapters, OpenAiRequest) {
  openai::OpenAi a;
  provider::ChatRequest req{"gpt", "\n\nsys", conversation(), {}};
  EXPECT_EQ(a.body(req).dump(),
            R"({"messages":[{"content":"\n\nsys","role":"system"},{"content":"sys record","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"z\":1,\"a\":2}","name":"vorne_a"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"not json","name":"vorne_b"},"id":"c2","type":"function"}]},)"
            R"({"content":"result","role":"tool","tool_call_id":""},{"content":" ","role":"assistant","tool_calls":[]},)"
            R"({"content":"plain","role":"assistant"}],"model":"gpt","stream":true,"stream_options":{"include_usage":true}})");
  // A system prompt of nothing but spaces adds no message, whereas the one above keeps its leading
  // newlines.
  EXPECT_EQ(a.body({"gpt", "  ", {}, {}}).dump(),
            R"({"messages":[],"model":"gpt","stream":true,"stream_options":{"include_usage":true}})");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(a.headers(" sk-1 "), (H{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}}));
  // A blank key leaves the authorization header out altogether instead of sending an empty bearer
  // value.
  EXPECT_EQ(a.headers("  "), (H{{"content-type", "application/json"}}));
}

// Gemini takes arguments as JSON values, so they are parsed: the keys come out sorted and `not
// json` turns into `{}`. The system record in the history becomes a user turn, the tool result a
// `functionResponse` under the user role, and the blank assistant turn keeps its place with no
// parts.
TEST(RuntimeAdapters, GeminiRequest) {
  gemini::Gemini g;
  provider::ChatRequest req{"gem", " sys ", conversation(), {}};
  EXPECT_EQ(g.body(req).dump(),
            R"({"contents":[{"parts":[{"text":"sys record"}],"role":"user"},{"parts":[{"text":"hi"}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":{"a":2,"z":1},"name":"vorne_a"}},{"functionCall":{"args":{},"name":"vorne_b"}}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"","response":{"result":"result"}}}],"role":"user"},)"
            R"({"parts":[],"role":"model"},{"parts":[{"text":"plain"}],"role":"model"}],)"
            R"("system_instruction":{"parts":[{"text":" sys "}]}})");
  EXPECT_EQ(g.endpoint("https://x.test/v1beta/", "a b"), "https://x.test/v1beta/models/a b:streamGenerateContent?alt=sse");
  EXPECT_EQ(g.headers(" k ").back(), (std::pair<std::string, std::string>{"x-goog-api-key", "k"}));
}

// Stream items in a compact form.
std::string items(const std::vector<provider::StreamItem>& list) {
  // A dash marks an absent id or name, and nothing at all an empty one: `C(0,,-,)` has index 0, an
  // empty id, no name and no arguments. The expected strings below rely on that difference.
  std::string out;
  for (auto& item : list) {
    if (auto* t = std::get_if<provider::Text>(&item)) out += "T(" + t->text + ")";
    else if (auto* d = std::get_if<provider::ToolCallDelta>(&item))
      out += "C(" + std::to_string(d->index) + "," + d->id.value_or("-") + "," + d->name.value_or("-") + "," + d->arguments + ")";
    else if (auto* u = std::get_if<provider::Usage>(&item))
      out += "U(" + std::to_string(u->input_tokens) + "," + std::to_string(u->output_tokens) + ")";
    else out += "D";
  }
  return out;
}

// Lines that are not data, or whose JSON is bad anywhere, yield nothing, even if the text came
// before the bad part. A missing or fractional tool index reads as 0, while -1 is kept. Of several
// choices the first counts, and of a repeated key the last. A 30-digit integer is accepted but
// `1e400` is out of range. Gemini joins its text parts ahead of the calls, gives calls index -1
// and reads a negative token count as 0.
TEST(RuntimeAdapters, StreamLines) {
  openai::OpenAi a;
  gemini::Gemini g;
  struct Case {
    // A reference to the base class lets one table drive both adapters, which therefore have to be
    // declared before it and outlive it.
    const provider::Provider& p;
    std::string line, want;
  } cases[] = {
      {a, "data: [DONE]", "D"},
      {a, "data:[DONE]  ", "D"},
      {a, "event: message", ""},
      {a, ": comment", ""},
      {a, "data: {not json", ""},
      {a, R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
      {a, R"(data: {"choices":[{"delta":{"content":"Hi","tool_calls":[{"id":"x","function":{"name":"f","arguments":"{"}},{"index":-1},{"index":3.0,"id":""}]}}]})",
       "T(Hi)C(0,x,f,{)C(-1,-,-,)C(0,,-,)"},
      {a, R"(data: {"choices":[],"usage":{"prompt_tokens":5}})", "U(5,0)"},
      {a, R"(data: {"choices":[],"usage":null})", ""},
      // Text chunks: escapes, what may stand around the delta, and what only the full reader judges.
      {a, R"(data: {"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"a\"b\\c\/d\n\t"},"finish_reason":null}],"created":-1.5,"x":[true,false,null,{}]})",
       "T(a\"b\\c/d\n\t)"},
      {a, R"(data: {"choices":[{"delta":{"content":"\u00e9\ud83d\ude00"}}]})", "T(\xC3\xA9\xF0\x9F\x98\x80)"},
      {a, R"(data: {"choices":[{"delta":{"content":"\ud800"}}]})", ""},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", "T(a)"},
      {a, R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})", "T(b)"},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":[]})", ""},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}],"x":1e400})", ""},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}],"x":123456789012345678901234567890})", "T(a)"},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}],"x":01})", ""},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}]} x)", ""},
      {a, "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}", ""},
      {a, "data: {\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", ""},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":2,"completion_tokens":3}})", "T(a)U(2,3)"},
      {a, R"(data: {"choices":[{"delta":{"content":"a"}}],"deep":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]})", "T(a)"},
      {a, R"(data: {"choices":[{"delta":{"content":7}}]})", ""},
      {a, R"(data: {"choices":{"delta":{"content":"a"}}})", ""},
      {g, "data: [DONE]", ""},
      {g, R"(data: {"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"z":1,"a":[]}}},{"text":"b"},{"functionCall":{}}]}}]})",
       "T(ab)C(-1,-,f,{\"a\":[],\"z\":1})C(-1,-,-,{})"},
      {g, R"(data: {"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":-1}})", "U(3,0)"},
  };
  for (auto& c : cases) EXPECT_EQ(items(c.p.parse_sse_line(c.line)), c.want) << c.line;
}

// Past the readers' depth limit a stream line yields nothing and a tool call's arguments count as
// unreadable; at the limit both pass whole.
TEST(RuntimeAdapters, ValuesNestedTooDeepAreUnreadable) {
  openai::OpenAi a;
  gemini::Gemini g;
  // Balanced brackets, so such a value is well formed and depth is the sole reason to refuse it;
  // `million` below never closes.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string million(1'000'000, '[');
  // Ends where the arguments begin, with seven levels open, which is why complete rows append
  // `}}]}}]}`. Arguments of 505 levels then bring the line to 512 in total, just as 4 + 508 does
  // for the other adapter.
  const std::string gemini_call = R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":)";
  struct Case {
    const provider::Provider& p;
    std::string line, want;
  } cases[] = {
      {a, R"(data: {"choices":[{"delta":{"content":"Hi","x":)" + million, ""},
      {a, R"(data: {"choices":[{"delta":{"content":"Hi","x":)" + nested(508) + "}}]}", "T(Hi)"},
      {g, gemini_call + million, ""},
      {g, gemini_call + nested(1'000'000) + "}}]}}]}", ""},
      // The functionCall's arguments start seven levels down.
      {g, gemini_call + nested(505) + "}}]}}]}", "C(-1,-,f," + nested(505) + ")"},
  };
  for (auto& c : cases) EXPECT_EQ(items(c.p.parse_sse_line(c.line)), c.want) << c.line.substr(0, 80);

  // Here the arguments are parsed by themselves, with no levels around them, so all 512 are
  // available to the value. The two deeper ones keep their block and its place, with an empty
  // object as input.
  auto blocks = tool_use_blocks("", {ToolCall{"1", "f", million}, ToolCall{"2", "f", nested(1'000'000)},
                                     ToolCall{"3", "f", nested(512)}});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["input"], json::object());
  EXPECT_EQ(blocks[1]["input"], json::object());
  EXPECT_EQ(blocks[2]["input"].dump(), nested(512));
}

// A message or tool call may be an object with named fields or an array read by position. Unknown
// fields are ignored and a short array leaves the optional members unset, but role and content are
// required: `["user"]` fails with length 1.
TEST(RuntimeHistory, ReadsObjectsAndArrays) {
  auto ok = provider::read_history(json::parse(R"([
    {"role":"user","content":"hi","extra":1},
    {"role":"assistant","content":"","tool_calls":null},
    {"role":"assistant","content":"","tool_calls":[]},
    ["tool","r"],
    ["assistant","x",[["i","n","{}"]],null,"n"]])"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 5u);
  // A null call list reads as absent and `[]` as present but empty. The difference matters later,
  // since the OpenAI body writes an empty list out.
  EXPECT_FALSE((*ok)[1].tool_calls);
  EXPECT_EQ((*ok)[2].tool_calls, std::vector<ToolCall>{});
  EXPECT_EQ((*ok)[4], (Msg{"assistant", "x", std::vector<ToolCall>{{"i", "n", "{}"}}, std::nullopt, "n"}));
  struct Case {
    const char* history;
    std::string want;
  } cases[] = {
      {R"({"role":"user"})", "invalid type: map, expected a sequence"},
      {R"([{"content":"x"}])", "missing field `role`"},
      {R"([{"role":1,"content":"x"}])", "invalid type: integer `1`, expected a string"},
      {R"([["user"]])", "invalid length 1, expected struct Msg with 5 elements"},
      {R"([["assistant","x",[["i","n"]]]])", "invalid length 2, expected struct ToolCall with 3 elements"},
      {R"([{"role":"assistant","content":"","tool_calls":[{"id":"i","name":"n"}]}])", "missing field `arguments`"},
      {R"([5])", "invalid type: integer `5`, expected struct Msg"},
  };
  for (auto& c : cases) {
    auto r = provider::read_history(json::parse(c.history));
    // A history that is wrongly accepted shows up as `read`, which matches none of the expected
    // messages.
    EXPECT_EQ(r ? "read" : r.error(), c.want) << c.history;
  }
}

// Fragments with the same index join their arguments, so `{"x":` and `1}` become `{"x":1}`, and a
// later empty id or name does not erase the earlier one. Each push with index -1 opens a new call,
// which is what keeps Gemini's calls apart. Calls without an id are named after their position,
// `call_2` and `call_3`, and blank arguments become `{}`.
TEST(RuntimeToolCalls, AccumulatorMergesByIndex) {
  ToolCallAccumulator acc;
  acc.push(0, "a", "f", "{\"x\":");
  acc.push(1, "b", "g", "[");
  acc.push(0, "", std::nullopt, "1}");
  acc.push(1, std::nullopt, "", "]");
  acc.push(-1, std::nullopt, "h", "");
  acc.push(-1, std::nullopt, std::nullopt, " ");
  auto calls = acc.finish();
  EXPECT_EQ(calls, (std::vector<ToolCall>{{"a", "f", "{\"x\":1}"}, {"b", "g", "[]"}, {"call_2", "h", "{}"}, {"call_3", "", "{}"}}));
  // Finishing hands the calls over and leaves the accumulator empty.
  EXPECT_TRUE(acc.empty());
  // Blank text produces no text block. Arguments that do not parse become an empty object, but
  // valid JSON of another type, such as `[1]`, is kept as it is.
  EXPECT_EQ(tool_use_blocks(" \n", {{"a", "f", "nope"}, {"b", "g", "[1]"}}).dump(),
            R"([{"id":"a","input":{},"name":"f","type":"tool_use"},{"id":"b","input":[1],"name":"g","type":"tool_use"}])");
}

// The guard is what marks a chat as busy: a second start for the same id fails while it lives, and
// cancelling by id reaches it through its signal.
TEST(RuntimeRegistry, OneTurnPerChat) {
  auto first = RunGuard::start(std::string(512, 'c'));
  ASSERT_TRUE(first);
  EXPECT_EQ(RunGuard::start(std::string(512, 'c')).error(), "The previous turn is still running or stopping");
  cancel(std::string(512, 'c'));
  EXPECT_TRUE(first->signal()->cancelled.load());
  {
    // Moving hands the claim on the chat to the inner guard, whose destruction at the closing
    // brace frees it. `first` is still in scope at the next start, so a moved-from guard must not
    // go on holding the chat.
    auto moved = std::move(*first);
  }
  EXPECT_TRUE(RunGuard::start(std::string(512, 'c')));
}

// With a million tokens each way, the expected cost is the input and output rates per million
// added together. Both kind and model matter: `pro-mini` under google costs 6.25, while `o3-mini`
// under openai costs the same 0.75 as `GPT-4o-Mini`, whose capitals make no difference. An
// unfamiliar model such as `llama` still gets a price, 2.0, not zero.
TEST(RuntimePricing, Rates) {
  struct Case {
    const char *kind, *model;
    double want;
  } cases[] = {
      {"google", "gemini-2.5-flash", 0.375}, {"google", "pro-mini", 6.25},   {"openai", "GPT-4o-Mini", 0.75},
      {"openai", "o3-mini", 0.75},           {"custom", "gpt-4o", 12.5},     {"custom", "llama", 2.0},
      {"nous_oauth", "o1-preview", 75.0},    {"openai", "İO3", 75.0},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(pricing::estimate_cost(c.kind, c.model, 1'000'000, 1'000'000), c.want) << c.model;
  EXPECT_EQ(pricing::estimate_cost("openai", "gpt-4o", 0, 0), 0.0);
}

}  // namespace
