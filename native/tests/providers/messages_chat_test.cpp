#include "net_fixtures.hpp"
#include "providers/messages_chat.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "accounts/api_key.hpp"
#include "providers/autocomplete.hpp"
#include "core/events.hpp"
#include "keyring_session.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Opened as binary so the line ends arrive untouched. A file that cannot be opened gives an empty
// string, which shows up only in the comparison that follows.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(test_paths::FIXTURES) + "/providers/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every event emitted while it lives.
struct Captured {
  // Runs on the tasks executor emit from another thread than the test's, so adding an event takes
  // the lock.
  std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  Captured() {
    events::set_sink([this](const std::string& name, const json& payload) {
      std::lock_guard lock(m);
      events.emplace_back(name, payload);
    });
  }
  // Clears the sink instead of putting an earlier one back. The sink also holds `this`, so it must
  // not outlive the object.
  ~Captured() { events::set_sink(nullptr); }
};

// Feeds the bytes in pieces of `step` bytes; answers the stream's outcome.
Status feed(messages_chat::Stream& s, const std::string& bytes, std::size_t step) {
  // substr stops at the end of the bytes, so the last piece may be shorter. The step must be above
  // zero, or the loop would stay in place.
  for (std::size_t at = 0; at < bytes.size(); at += step)
    if (auto ok = s.push(std::string_view(bytes).substr(at, step)); !ok) return ok;
  return {};
}

// Nine readings of one recording, three kinds of line end by three sizes of piece, must give the
// same events.
TEST(MessagesChatStream, TextToolBlocksAndCostWhateverTheLineEndsAndCuts) {
  const std::string lf = fixture("anthropic/tools.sse");
  std::string crlf;
  // Each "\n" becomes "\r\n"; the other bytes are copied.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string cr = lf;
  std::replace(cr.begin(), cr.end(), '\n', '\r');

  // An empty delta is still passed on. The three tools show three inputs that must stay apart: an
  // object, an empty object and null.
  const std::vector<std::pair<std::string, json>> expected = {
      {"chat:delta", {{"chatId", "c1"}, {"text", "Hi"}}},
      {"chat:delta", {{"chatId", "c1"}, {"text", ""}}},
      {"chat:tool_use", {{"chatId", "c1"}, {"id", "toolu_1"}, {"name", "read"}, {"input", {{"a", 1}}}}},
      {"chat:tool_use", {{"chatId", "c1"}, {"id", "toolu_2"}, {"name", "list"}, {"input", json::object()}}},
      {"chat:tool_use", {{"chatId", "c1"}, {"id", "toolu_3"}, {"name", "bad"}, {"input", nullptr}}},
  };
  for (const auto& bytes : {lf, crlf, cr}) {
    // Whole, byte by byte, and in sevens. With a step of 1 every "\r\n" is cut in the middle, so a
    // "\r" at the end of a piece must not count as one line end and the "\n" after it as another.
    // An extra empty line would end an event too early.
    for (std::size_t step : {bytes.size(), std::size_t(1), std::size_t(7)}) {
      Captured got;
      // A new reader each time, since it carries half-read lines, open tool blocks and the cost
      // from one push to the next.
      messages_chat::Stream s("c1", "claude-opus-4-8");
      ASSERT_TRUE(feed(s, bytes, step));
      EXPECT_EQ(got.events, expected) << "step " << step;
      // Only the message_delta's usage counts: 1M in and 1M out on an opus model.
      EXPECT_EQ(s.done_payload().dump(), R"({"chatId":"c1","totalCostUsd":90.0,"stopReason":"tool_use"})");
    }
  }
}

// One million tokens each way cost 90 on an opus model and 18 on the others; "claude-opu" falls
// just short of the name and gets 18. Usage adds up over several message_delta events, so twice
// the million makes 180. No usage at all leaves the cost null, but an empty one makes it 0.0, and
// a negative or non-numeric count adds nothing.
TEST(MessagesChatStream, CostByModelAndUsage) {
  auto delta = [](const std::string& usage) {
    // The argument goes in after the delta with its own leading comma, so an empty string leaves
    // the usage out altogether.
    return "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{}" + usage + "}\n\n";
  };
  const std::string million = delta(",\"usage\":{\"input_tokens\":1000000,\"output_tokens\":1000000}");
  struct Case {
    std::string model, stream;
    json cost;
  } cases[] = {
      {"claude-opus-4-8", million, 90.0},
      {"claude-sonnet-4-6", million, 18.0},
      {"claude-opu", million, 18.0},
      {"claude-opus-4-8", million + million, 180.0},
      {"claude-opus-4-8", delta(""), nullptr},
      {"claude-opus-4-8", delta(",\"usage\":{}"), 0.0},
      {"claude-opus-4-8", delta(",\"usage\":{\"input_tokens\":-5,\"output_tokens\":\"x\"}"), 0.0},
  };
  for (const auto& c : cases) {
    Captured got;
    messages_chat::Stream s("c", c.model);
    ASSERT_TRUE(s.push(c.stream));
    EXPECT_EQ(s.done_payload()["totalCostUsd"], c.cost) << c.model << " " << c.stream;
    // A message_delta changes only what the closing payload says; it emits nothing itself.
    EXPECT_TRUE(got.events.empty());
  }
}

TEST(MessagesChatStream, SkipsWhatItCannotReadAndEndsOnErrors) {
  {
    Captured got;
    messages_chat::Stream s("c", "m");
    std::string bad_utf8 = "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"\xff\"}}\n\n";
    // Five events, of which one gets through. The first holds a byte that is not UTF-8, the second
    // is no JSON, the third is named "ping" and is skipped though its data looks like a delta, and
    // the last lacks the blank line that would end it. None of them makes push fail.
    ASSERT_TRUE(s.push(bad_utf8 + "data: not json\n\nevent: ping\ndata: {\"type\":\"content_block_delta\",\"delta\":"
                                  "{\"text\":\"p\"}}\n\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"ok\"}}\n\n"
                                  "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"unfinished\"}}\n"));
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].second["text"], "ok");
  }
  {
    Captured got;
    messages_chat::Stream s("c", "m");
    // An error event in the stream makes push itself fail, with the error's type and message
    // joined by a colon.
    auto ended = s.push(fixture("anthropic/error.sse"));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "overloaded_error: Overloaded");
    EXPECT_EQ(got.events.size(), 1u);  // the text before the error, nothing after it
  }
  {
    // Data lines without a blank line between them cannot grow without end.
    messages_chat::Stream s("c", "m");
    // Each line is 1,007 bytes, so 2,000 of them come to about 2 MB. The limit has to be met
    // before that, and the loop stops at the first refusal.
    std::string line = "data: " + std::string(1000, 'x') + "\n";
    Status ok;
    for (int i = 0; i < 2000 && ok; ++i) ok = s.push(line);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), messages_chat::FRAME_LIMIT);
  }
}

// A million levels of brackets would overflow the stack where the value is copied or written
// out; the event is skipped as unreadable, a tool input becomes null, and the stream goes on.
TEST(MessagesChatStream, ValuesNestedTooDeepCountAsUnreadable) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto event = [](const std::string& data) { return "data: " + data + "\n\n"; };
  // The events of one tool call: its start, one delta for each part, and its stop. The parts are
  // put between the quotes as they are, so they must not contain anything JSON would escape.
  auto tool = [&](int index, const std::vector<std::string>& parts) {
    std::string out = event(R"({"type":"content_block_start","index":)" + std::to_string(index) +
                            R"(,"content_block":{"type":"tool_use","id":"t)" + std::to_string(index) + R"(","name":"f"}})");
    for (auto& p : parts)
      out += event(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                   R"(,"delta":{"type":"input_json_delta","partial_json":")" + p + "\"}}");
    return out + event(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
  };
  const std::string text_ok = event(R"({"type":"content_block_delta","delta":{"text":"ok"}})");
  struct Case {
    std::string name, stream;
    std::vector<std::pair<std::string, json>> events;
  };
  // The first event is itself a million levels deep. In the second case each delta is a harmless
  // string of 200,000 brackets and only the five joined are too deep, so the depth has to be
  // checked on the collected input. The third has exactly 512 levels, split between opening and
  // closing brackets, and is kept.
  const Case cases[] = {
      {"an event", event(R"({"type":"content_block_delta","delta":{"text":"x","n":)" + std::string(1'000'000, '[')) + text_ok,
       {{"chat:delta", {{"chatId", "c"}, {"text", "ok"}}}}},
      {"a tool input", tool(0, std::vector<std::string>(5, std::string(200'000, '['))) + text_ok,
       {{"chat:tool_use", {{"chatId", "c"}, {"id", "t0"}, {"name", "f"}, {"input", nullptr}}},
        {"chat:delta", {{"chatId", "c"}, {"text", "ok"}}}}},
      {"a tool input at the limit", tool(1, {std::string(512, '['), std::string(512, ']')}),
       {{"chat:tool_use", {{"chatId", "c"}, {"id", "t1"}, {"name", "f"}, {"input", json::parse(nested(512))}}}}},
  };
  for (const auto& c : cases) {
    Captured got;
    messages_chat::Stream s("c", "m");
    ASSERT_TRUE(s.push(c.stream)) << c.name;
    EXPECT_EQ(got.events, c.events) << c.name;
  }
}

// A NUL is text after the value, not the end of the event or of a tool's input.
TEST(MessagesChatStream, ANulIsNoEndOfTheValue) {
  Captured got;
  messages_chat::Stream s("c", "m");
  // The length is given because the literal contains a NUL, where a plain conversion would stop.
  // 59 bytes come before it, then the NUL, "junk" and two newlines make 66. Update the number when
  // changing the text. The tool's input gets its NUL through the JSON escape instead, so it
  // appears only once the delta has been read.
  std::string stream = std::string("data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"cut\"}}\0junk\n\n", 66) +
                       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"f\"}}\n\n"
                       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"partial_json\":\"{\\\"a\\\":1}\\u0000junk\"}}\n\n"
                       "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  ASSERT_TRUE(s.push(stream));
  // The delta "cut" is dropped although its JSON was complete before the NUL, and the tool keeps
  // its event with a null input.
  EXPECT_EQ(got.events, (std::vector<std::pair<std::string, json>>{
                            {"chat:tool_use", {{"chatId", "c"}, {"id", "t"}, {"name", "f"}, {"input", nullptr}}}}));
}

TEST(MessagesChatRequest, MessagesObjectsOrPairsAndTheBody) {
  // Objects and pairs may be mixed in one list, and an unknown key such as "x" is ignored. Reading
  // does not judge the role, so all five entries are accepted here.
  auto pairs = messages_chat::read_messages(json::parse(R"([["user","hi"],{"role":"assistant","content":[{"type":"text","text":"yo"}],"x":1},
      {"role":"system","content":"s"},["tool","t"],{"role":"User","content":"u"}])"));
  ASSERT_TRUE(pairs) << pairs.error();
  auto body = messages_chat::build_body("", *pairs, nullptr, messages_chat::choose_model(std::nullopt));
  // Only the exact roles "user" and "assistant" reach the body: "system", "tool" and "User" are
  // dropped. Null tools leave the key out, but an empty system text is sent.
  EXPECT_EQ(body.dump(), R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"},{"content":[{"text":"yo","type":"text"}],"role":"assistant"}],"model":"claude-opus-4-8","stream":true,"system":""})");
  // An empty array of tools is not the same as null: the key stays.
  EXPECT_EQ(messages_chat::build_body("s", {}, json::array(), " ")["tools"], json::array());
  EXPECT_EQ(messages_chat::choose_model(std::string()), "claude-opus-4-8");
  // Only a missing or empty model is replaced by the default. A blank is passed on as it is.
  EXPECT_EQ(messages_chat::choose_model(std::string(" ")), " ");

  const std::pair<const char*, const char*> bad[] = {
      {R"([{"role":"user"}])", "missing field `content`"},
      {R"([{"content":"x"}])", "missing field `role`"},
      {R"([{"role":1,"content":"x"}])", "invalid type: integer `1`, expected a string"},
      {R"([["user"]])", "invalid length 1, expected struct ChatMessageInput with 2 elements"},
      {R"(["user"])", "invalid type: string \"user\", expected struct ChatMessageInput"},
      {R"({"role":"user"})", "invalid type: map, expected a sequence"},
  };
  // The messages carry no command or argument name at this level; the dispatcher puts those in
  // front.
  for (auto [input, error] : bad) {
    auto r = messages_chat::read_messages(json::parse(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error(), error);
  }
}

// An id may be used again as soon as its run is cancelled, while the old run is still winding up.
// What start() returns tells the two apart, and finish() removes the entry only for the one that
// owns it.
TEST(MessagesChatRegistry, OnlyTheOwnerRemovesItsEntry) {
  auto& streams = messages_chat::STREAMS;
  auto first = streams.start("same");
  ASSERT_TRUE(first);
  EXPECT_FALSE(streams.start("same"));  // refused while the first runs
  EXPECT_TRUE(streams.cancel("same"));
  // The cancelled run learns of it through its own handle, since its entry is already gone.
  EXPECT_TRUE(first->woken());
  auto second = streams.start("same");
  ASSERT_TRUE(second);
  streams.finish("same", first);  // the cancelled run ends late: the newer entry stays
  EXPECT_TRUE(streams.contains("same"));
  streams.finish("same", second);
  EXPECT_FALSE(streams.contains("same"));
  // A cancel reports whether there was anything to cancel.
  EXPECT_FALSE(streams.cancel("none"));
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in, with a key in a private keyring

using test_net::block_on;

using test_net::Certificates;
using test_net::make_certificates;

// The provider stand-in over TLS, reached as api.anthropic.com through the client's route.
class StandIn {
 public:
  // Without certificates: plain HTTP on loopback, for the SDK.
  StandIn(const Certificates* certs, std::vector<std::string> args = {}) {
    record_ = test_support::fresh_dir("standin") / "record.jsonl";
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/provider_standin.mjs").arg("--record").arg(record_.string());
    if (certs) cmd.arg("--tls").arg(certs->cert.string()).arg(certs->key.string());
    cmd.args(args);
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    // Read one byte at a time up to the newline. The loop also ends when the child closes its
    // output, and the check below then reports whatever text had come.
    auto out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    port = std::stoi(line.substr(10));
    if (!certs) return;
    http_client::set_ca_file(certs->ca.string());
    EXPECT_TRUE(http_client::set_routes({"api.anthropic.com:443:127.0.0.1:" + std::to_string(port)}));
  }
  ~StandIn() {
    (void)child_->kill(9);
    (void)child_->wait();
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j["kind"] == "request") out.push_back(j);
    }
    return out;
  }
  int port = 0;

 private:
  fs::path record_;
  std::unique_ptr<child_process::Child> child_;
};

std::string header(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (h[0] == name) return h[1];
  return "<none>";
}

// Blocks until the run is over. The messages must be readable, as the result is used without a
// check.
Status run_chat(const std::string& id, const char* messages = R"([["user","hi"]])") {
  return block_on(messages_chat::run(id, "sys", *messages_chat::read_messages(json::parse(messages)), nullptr,
                                     std::string("claude-opus-4-8")));
}

TEST(MessagesChatRun, StreamsFromTheApiWithTheStoredKey) {
  // Outside the keyring session it asks for, the test has nothing to do and returns.
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  // Made out for the real host name, because that is the name the client connects to; the route
  // changes only where the connection goes.
  auto certs = make_certificates("api.anthropic.com");
  StandIn api(&certs);
  {
    // No key: one error event, and no request.
    Captured got;
    auto r = run_chat("c0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), messages_chat::NO_KEY);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0], (std::pair<std::string, json>{"chat:error", {{"chatId", "c0"}, {"message", messages_chat::NO_KEY}}}));
    EXPECT_TRUE(api.requests().empty());
  }
  // The key is stored after the first run on purpose: that run needs a keyring that works but
  // holds no key.
  ASSERT_TRUE(api_key::set_anthropic("sk-test"));
  {
    Captured got;
    ASSERT_TRUE(run_chat("c1", R"([["user","hi"],["system","dropped"]])"));
    std::vector<std::string> names;
    for (auto& e : got.events) names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"chat:delta", "chat:delta", "chat:tool_use", "chat:done"}));
    EXPECT_EQ(got.events[1].second["text"], " from Claude");
    EXPECT_EQ(got.events[2].second["input"], (json{{"path", "README.md"}}));
    // 15 * 75 / 1e6 is 0.001125 dollars.
    EXPECT_EQ(got.events[3].second, (json{{"chatId", "c1"}, {"totalCostUsd", 15 * 75 / 1e6}, {"stopReason", "tool_use"}}));
    EXPECT_FALSE(messages_chat::STREAMS.contains("c1"));

    auto requests = api.requests();
    // One request in all: the run without a key sent none, and the second sent its own just once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/v1/messages");
    EXPECT_EQ(header(requests[0], "x-api-key"), "sk-test");
    EXPECT_EQ(header(requests[0], "anthropic-version"), "2023-06-01");
    EXPECT_EQ(header(requests[0], "content-type"), "application/json");
    // Parsed on both sides, so the order of the keys does not matter. The "system" message is
    // gone, and with null tools the body has no such key.
    EXPECT_EQ(json::parse(std::string(requests[0]["body"])),
              json::parse(R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"claude-opus-4-8","stream":true,"system":"sys"})"));
  }
}

TEST(MessagesChatRun, ErrorStatusAndCancel) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  ASSERT_TRUE(api_key::set_anthropic("sk-test"));
  auto certs = make_certificates("api.anthropic.com");
  {
    StandIn api(&certs, {"--defaults", "status=401"});
    Captured got;
    auto r = run_chat("e1");
    // The body of a refused request goes into the message as it came. Here it is a whole event
    // stream, and the single event below shows that it was not read as one.
    std::string expected = "HTTP 401 Unauthorized: " + fixture("anthropic_messages_stream.sse");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].second, (json{{"chatId", "e1"}, {"message", expected}}));
    EXPECT_FALSE(messages_chat::STREAMS.contains("e1"));
  }
  {
    // The head and then silence: a cancel ends the run with "chat:done".
    StandIn api(&certs, {"--defaults", "stall=0"});
    Captured got;
    // Copies share one slot: the coroutine fills it through its own copy while the test waits on
    // this one.
    tasks::OneShot<Status> done;
    // The coroutine takes the slot as a parameter and captures nothing. The lambda object is gone
    // after this statement, and captures would go with it, while parameters live on in the
    // coroutine's frame.
    tasks::spawn([](tasks::OneShot<Status> done) -> asio::awaitable<void> {
      done.send(co_await messages_chat::run("k1", "", {}, nullptr, std::nullopt));
    }(done));
    while (api.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above has seen the request recorded, so the cancel reaches a run that waits for its
    // answer and not one yet to start.
    messages_chat::cancel("k1");
    auto r = done.receive_for(std::chrono::minutes(1));
    // Two checks in one: that the run ended within the minute, and that it ended well.
    ASSERT_TRUE(r && *r);
    ASSERT_EQ(got.events.size(), 1u);
    // No usage and no stop reason had arrived, so both are null.
    EXPECT_EQ(got.events[0].second, (json{{"chatId", "k1"}, {"totalCostUsd", nullptr}, {"stopReason", nullptr}}));
    EXPECT_FALSE(messages_chat::STREAMS.contains("k1"));
  }
}

// A keychain that cannot be asked is not the same as one without a key: the caller gets the error,
// but no "chat:error" is emitted.
TEST(MessagesChatRun, AKeychainFailureRejectsWithoutAnEvent) {
  if (!keyring_session::inside(keyring_session::Bus::NoService)) return;
  Captured got;
  auto r = run_chat("n1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Secret storage unavailable")) << r.error();
  // Autocomplete reads the key as well and has to fail with the same text.
  auto completion = block_on(autocomplete::run({"a", "b", "c", "d", std::nullopt, std::nullopt}));
  ASSERT_FALSE(completion);
  EXPECT_EQ(completion.error(), r.error());
  EXPECT_TRUE(got.events.empty());
  EXPECT_FALSE(messages_chat::STREAMS.contains("n1"));
}

TEST(MessagesChatCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  Captured got;
  auto missing = test_support::call("messages_chat_run", {{"chatId", "a"}, {"system", ""}, {"messages", json::parse(R"([{"role":"user"}])")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `messages` for command `messages_chat_run`: missing field `content`");
  auto ctx = test_support::call("autocomplete_run", {{"ctx", json::parse(R"(["p","l"])")}});
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error(), "invalid args `ctx` for command `autocomplete_run`: invalid length 2, expected struct AutocompleteCtx with 6 elements");
  // Cancelling a chat that is not running succeeds and answers null.
  EXPECT_EQ(test_support::call("messages_chat_cancel", {{"chatId", "nobody"}}), json(nullptr));
  EXPECT_TRUE(got.events.empty());
}

// The vendor's own SDK, against the same stand-in: it sends the bodies we send, and reads from the
// recorded stream what our events carry.
TEST(MessagesChatPeer, TheSdkSendsOurBodiesAndReadsOurEvents) {
  // Without certificates the client's routes stay as they are. The SDK gets the address directly.
  StandIn api(nullptr);
  const std::vector<messages_chat::ChatMessageInput> messages = {
      {"user", "hi"}, {"assistant", json::parse(R"([{"type":"text","text":"yo"}])")}};
  const json tools = json::parse(R"([{"name":"t","description":"d","input_schema":{"type":"object"}}])");
  json chat = messages_chat::build_body("sys", messages, tools, "claude-opus-4-8");
  const autocomplete::AutocompleteCtx ctx{"a.py", "python", "x = ", "\n", std::string("E1"), std::nullopt};
  json complete = json::parse(autocomplete::build_body(ctx));
  json sdk_chat = chat;
  sdk_chat.erase("stream");  // the SDK's stream call sets it itself
  // The two calls are awaited one after the other, so the chat is the first recorded request and
  // the completion the second. Retries are off, so a failure shows at once and cannot add to the
  // count of two.
  const std::string peer = R"(
const { createRequire } = require('node:module');
const [peers, base, spec] = process.argv.slice(1);
const sdk = createRequire(peers + '/package.json')('@anthropic-ai/sdk');
const Anthropic = sdk.default ?? sdk;
(async () => {
  const a = new Anthropic({ apiKey: 'k', baseURL: base, maxRetries: 0 });
  const s = JSON.parse(spec);
  const m = await a.messages.stream(s.chat).finalMessage();
  await a.messages.create(s.complete);
  process.stdout.write(JSON.stringify({
    text: m.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    tools: m.content.filter((b) => b.type === 'tool_use').map((b) => b.input),
    stop: m.stop_reason,
  }));
})().catch((e) => { process.stderr.write(String(e)); process.exit(1); });
)";
  // The proxy variables are emptied so that the requests go straight to loopback whatever the
  // surroundings have set.
  auto r = test_support::run({"node", "-e", peer, std::string(test_paths::FIXTURES) + "/../peers/providers",
                              "http://127.0.0.1:" + std::to_string(api.port),
                              json{{"chat", sdk_chat}, {"complete", complete}}.dump()},
                             "", {"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Compared with the body that still has "stream", so the SDK must have put back the key taken
  // out above.
  EXPECT_EQ(json::parse(std::string(requests[0]["body"])), chat);
  EXPECT_EQ(json::parse(std::string(requests[1]["body"])), complete);

  Captured got;
  messages_chat::Stream s("p", "claude-opus-4-8");
  ASSERT_TRUE(s.push(fixture("anthropic_messages_stream.sse")));
  // The same three values the script prints. With no stop reason the field is an empty string,
  // which would differ from the null the SDK reports.
  json ours{{"text", ""}, {"tools", json::array()}, {"stop", s.stop_reason().value_or("")}};
  // The deltas are joined and the tool inputs kept in order of arrival, as the script does with
  // the blocks of the finished message.
  for (auto& [name, payload] : got.events) {
    if (name == "chat:delta") ours["text"] = ours["text"].get<std::string>() + payload["text"].get<std::string>();
    if (name == "chat:tool_use") ours["tools"].push_back(payload["input"]);
  }
  EXPECT_EQ(ours, json::parse(r.out));
}

}  // namespace
