/*
 * Tests the autocomplete provider in two layers. The first calls its pure functions directly:
 * fence stripping, prompt and body building, reply and error text, and context parsing. The second
 * runs whole completions against a local Node server that stands in for api.anthropic.com over TLS
 * and records what it receives, so a test can check both the result and the request sent. The
 * client's CA file and routes are shared by the whole process, so the StandIn constructed last
 * receives new requests. Those tests also need the keyring session, because the key is read from
 * there.
 */
#include "net_fixtures.hpp"
#include "providers/autocomplete.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/api_key.hpp"
#include "keyring_session.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using autocomplete::AutocompleteCtx;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(test_paths::FIXTURES) + "/providers/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autocomplete, StripFence) {
  // A fence is removed only when it is closed and nothing but line breaks precedes it: one leading
  // space or a missing closing fence leaves the text as it is. Indentation inside the fence
  // survives, while trailing whitespace goes, including Unicode spaces such as U+00A0 and U+2003.
  const std::pair<const char*, const char*> cases[] = {
      {"```py\nx = 1\n```\n", "x = 1"},
      {"\r\n```\n  indented\n```  ", "  indented"},
      {"```\n```", ""},
      {"```py\n\n```", ""},
      {"x = 1\n", "x = 1"},
      {"x = 1\u00a0\u2003", "x = 1"},
      {" ```\nx\n```", " ```\nx\n```"},
      {"```py", "```py"},
      {"```py\nx = 1", "```py\nx = 1"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(autocomplete::strip_fence(in), out) << in;
}

TEST(Autocomplete, ContextMessageAndBody) {
  AutocompleteCtx ctx{"/src/a.py", "python", "x = ", "\nprint(x)", std::nullopt, std::nullopt};
  EXPECT_EQ(autocomplete::build_user_message(ctx),
            "File: /src/a.py\nLanguage: python\n\n--- BEFORE CURSOR ---\nx = <CURSOR>\n--- AFTER CURSOR ---\n\nprint(x)");
  // Diagnostics of only whitespace are left out together with their heading. Recent edits are
  // inserted untrimmed, so their own newline plus the two separating ones gives three before the
  // next section.
  ctx.diagnostics = " \n\t";
  ctx.recentEdits = "  edited line 3\n";
  EXPECT_EQ(autocomplete::build_user_message(ctx),
            "File: /src/a.py\nLanguage: python\n\n  edited line 3\n\n\n--- BEFORE CURSOR ---\nx = <CURSOR>\n--- AFTER "
            "CURSOR ---\n\nprint(x)");
  ctx.diagnostics = "E1 line 2";
  ctx.recentEdits.reset();
  EXPECT_NE(autocomplete::build_user_message(ctx).find("python\n\nNearby diagnostics:\nE1 line 2\n\n--- BEFORE"),
            std::string::npos);

  // Pins the prompt's length in bytes, so an edit to the prompt has to update this number too.
  EXPECT_EQ(autocomplete::SYSTEM.size(), 525u);
  // The body is compared as exact text, so compact output and alphabetical key order are part of
  // the expectation.
  EXPECT_EQ(autocomplete::build_body(ctx),
            R"({"max_tokens":200,"messages":[{"content":)" + json(autocomplete::build_user_message(ctx)).dump() +
                R"(,"role":"user"}],"model":"claude-haiku-4-5-20251001","system":)" +
                json(std::string(autocomplete::SYSTEM)).dump() + R"(,"temperature":0})");

  // Only blocks of type text count: the tool_use block is skipped although it has a text field,
  // and a text block without one adds nothing.
  EXPECT_EQ(autocomplete::completion_text(json::parse(
                R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","text":"no"},{"type":"text"},{"type":"text","text":"b"}]})")),
            "ab");
  EXPECT_EQ(autocomplete::completion_text(json::parse(R"({"content":"x"})")), "");

  // 400 characters of two bytes each: the first 300 characters are kept.
  std::string body;
  for (int i = 0; i < 400; ++i) body += "é";
  http_client::Head head{500, "Internal Server Error", {}};
  // The limit counts characters, not bytes: 300 characters of two bytes are 600 bytes, and no
  // character is cut in half.
  EXPECT_EQ(autocomplete::error_text(head, body), "autocomplete API 500 Internal Server Error: " + body.substr(0, 600));
}

TEST(Autocomplete, ContextAsObjectOrArray) {
  // In array form the fields go by position, and the last two, diagnostics and recentEdits, may be
  // missing or null.
  auto array = autocomplete::read_ctx(json::parse(R"(["p","l","pre","suf"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->suffix, "suf");
  auto six = autocomplete::read_ctx(json::parse(R"(["p","l","pre","suf",null,"edits"])"));
  ASSERT_TRUE(six);
  EXPECT_FALSE(six->diagnostics);
  EXPECT_EQ(six->recentEdits, "edits");
  // Unknown keys such as x are ignored, and an empty prefix or suffix is valid as long as the key
  // is present.
  auto object = autocomplete::read_ctx(json::parse(R"({"path":"p","language":"l","prefix":"","suffix":"","diagnostics":"d","x":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->diagnostics, "d");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"path":"p","language":"l","prefix":""})", "missing field `suffix`"},
      {R"(["p","l","pre"])", "invalid length 3, expected struct AutocompleteCtx with 6 elements"},
      {R"(["p","l","pre","s",null,null,null])", "invalid length 7, expected fewer elements in array"},
      {R"(["p","l",1,"s"])", "invalid type: integer `1`, expected a string"},
      {R"(["p","l","pre","s",false])", "invalid type: boolean `false`, expected a string"},
      {R"("p")", "invalid type: string \"p\", expected struct AutocompleteCtx"},
  };
  for (auto [input, error] : bad) {
    auto r = autocomplete::read_ctx(json::parse(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error(), error);
  }
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in, with a key in a private keyring

using test_net::block_on;

using test_net::Certificates;
using test_net::make_certificates;

// The provider stand-in over TLS, reached as api.anthropic.com through the client's route.
class StandIn {
 public:
  StandIn(const Certificates& certs, std::vector<std::string> args = {}) {
    record_ = test_support::fresh_dir("standin") / "record.jsonl";
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/provider_standin.mjs").arg("--record").arg(record_.string());
    cmd.arg("--tls").arg(certs.cert.string()).arg(certs.key.string()).args(args);
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    // Blocks until the server has printed its first line, so the port is known before any request
    // is made. If the process exits early, the read ends the loop and the prefix check throws.
    // "listening " is 10 characters long, so "listening 4321" gives port 4321.
    auto out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    port = std::stoi(line.substr(10));
    http_client::set_ca_file(certs.ca.string());
    EXPECT_TRUE(http_client::set_routes({"api.anthropic.com:443:127.0.0.1:" + std::to_string(port)}));
  }
  ~StandIn() {
    (void)child_->kill(9);
    (void)child_->wait();
  }
  // Reads the record afresh on each call, so it can be polled while the server runs; a file that
  // does not exist yet gives an empty list.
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

// Names are compared exactly, so pass them in lower case as the tests do. The placeholder makes a
// missing header show up as a readable mismatch.
std::string header(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (h[0] == name) return h[1];
  return "<none>";
}

const AutocompleteCtx CTX{"a.py", "python", "x = ", "", std::nullopt, std::nullopt};

Result<std::string> complete() { return block_on(autocomplete::run(CTX)); }

TEST(AutocompleteRun, CompletesWithTheStoredKeyOverOneConnection) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  auto certs = make_certificates("api.anthropic.com");
  StandIn api(certs);
  // No key: nothing to insert, and nothing sent.
  auto none = complete();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(api.requests().empty());

  ASSERT_TRUE(api_key::set_anthropic("sk-test"));
  for (int i = 0; i < 2; ++i) {
    auto r = complete();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "return a + b");
  }
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Equal connection ids show that the second completion reused the first one's connection.
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
  EXPECT_EQ(requests[0]["path"], "/v1/messages");
  EXPECT_EQ(header(requests[0], "x-api-key"), "sk-test");
  EXPECT_EQ(header(requests[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(requests[0], "content-type"), "application/json");
  EXPECT_EQ(requests[0]["body"], autocomplete::build_body(CTX));
  // A finished run must not leave its signal behind as the current one.
  EXPECT_FALSE(autocomplete::CURRENT.signal);
}

TEST(AutocompleteRun, ErrorsTimeOutAndTheNewestRequestWins) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  ASSERT_TRUE(api_key::set_anthropic("sk-test"));
  auto certs = make_certificates("api.anthropic.com");
  {
    StandIn api(certs, {"--defaults", "status=500"});
    auto r = complete();
    ASSERT_FALSE(r);
    // substr counts bytes while the error text counts characters, so this holds only while the
    // start of the fixture is ASCII.
    EXPECT_EQ(r.error(), "autocomplete API 500 Internal Server Error: " + fixture("anthropic_message.json").substr(0, 300));
  }
  {
    // A NUL after the reply is text after the value, not its end.
    StandIn api(certs, {"--defaults", "tail=%00junk"});
    auto r = complete();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "error decoding response body: not JSON");
  }
  {
    // The first request gets its head and then nothing; a second one takes over.
    StandIn silent(certs, {"--defaults", "stall=0"});
    tasks::OneShot<Result<std::string>> first;
    // The channel is passed as a parameter, not captured: parameters live in the coroutine's
    // frame, while captures would die with the temporary lambda.
    tasks::spawn([](tasks::OneShot<Result<std::string>> first) -> asio::awaitable<void> {
      first.send(co_await autocomplete::run(CTX));
    }(first));
    while (silent.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Started only after the silent server has recorded the first request, since this moves the
    // route and the second request must reach a server that answers.
    StandIn api(certs);
    auto second = complete();
    auto r = first.receive_for(std::chrono::minutes(1));
    ASSERT_TRUE(r && *r);
    // A superseded run ends in success with nothing to insert. A time-out would have been an
    // error, so this also shows that the second request ended it.
    EXPECT_EQ(**r, "");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "return a + b");

    // Alone, a silent server runs into the overall time-out.
    ASSERT_TRUE(http_client::set_routes({"api.anthropic.com:443:127.0.0.1:" + std::to_string(silent.port)}));
    auto stalled = complete();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "request timed out");
  }
}

}  // namespace
