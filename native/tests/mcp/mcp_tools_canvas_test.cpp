// Canvas, model and effects tools and the bridge client under them, against a loopback stand-in
// for the interface's bridge; the shape tool also through the official MCP SDK client.
#include "mcp_tools_fixture.hpp"

using namespace mcp_tools_fixture;

namespace {

// A port some other program holds: it listens, but never takes a connection up or answers.
class SilentListener {
 public:
  // The socket listens but accept() is never called. The kernel still completes connections into
  // the backlog, so a client connects normally and then waits for bytes that don't come.
  SilentListener() {
    fd_ = listen_on_loopback(port_);
  }
  // Frees the port, so the object must outlive the calls that are meant to wait on it.
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Holds only the database part of the environment. The bridge variables are joined in by each
// test, because the port is known only once a bridge is listening.
struct CanvasTest : ::testing::Test {
  fs::path db = migrated_db();
  std::vector<std::string> base{"VORNE_DB_PATH=" + db.string()};
};

TEST_F(CanvasTest, AddRectThroughTheSdkClientSendsFloatingPointPayload) {
  FakeBridge bridge;
  json calls = json::array({json{{"name", "vorne_canvix_add_rect"}, {"arguments", {{"x", 10}, {"y", 20}, {"w", 100}, {"h", 50}}}}});
  // The token is an unusual one so that the check on the recorded request proves it came from this
  // environment.
  auto env = joined(base, bridge.env("secret"));
  // The node script gets the server's path and the calls as arguments and prints a JSON report.
  auto r = test_support::run({"node", peer_dir + "/session.mjs", exe, calls.dump()}, "", env);
  // Ends the test on failure, as the output could not be parsed below.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["calls"][0], json({{"name", "vorne_canvix_add_rect"}, {"isError", false}, {"text", R"({"added":"rect","ok":true})"}}));
  // No waiting is needed: the bridge records a request before it writes the reply, so an answered
  // call is already in the list.
  auto sent = bridge.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "canvix_add_rect");
  EXPECT_EQ(sent[0]["token"], "secret");
  // Null because VORNE_UI_RUN_ID is not among the variables passed; the bridge client test sets
  // it.
  EXPECT_EQ(sent[0]["runId"], nullptr);
  // Every number travels as a floating-point number.
  EXPECT_EQ(sent[0]["payload"].dump(), R"({"fill":"#00e0ff","h":50.0,"radius":0.0,"w":100.0,"x":10.0,"y":20.0})");
}

TEST_F(CanvasTest, ShapesCheckTheirArgumentsAndTakeDefaults) {
  FakeBridge bridge;
  auto env = joined(base, bridge.env());
  // Eight calls to one server process. The first three are valid, and the other five must be
  // refused before anything is sent to the bridge.
  auto replies = call_all({{"vorne_canvix_add_text", {{"x", 1}, {"y", 2.5}, {"text", ""}, {"fill", nullptr}}},
                           {"vorne_canvix_add_ellipse", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}},
                           {"vorne_canvix_add_frame", {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"fill", "red"}}},
                           {"vorne_canvix_add_rect", {{"x", "10"}, {"y", 0}, {"w", 1}, {"h", 1}}},
                           {"vorne_canvix_add_rect", {{"x", 1}, {"y", 0}, {"w", 1}}},
                           {"vorne_canvix_add_text", {{"x", 1}, {"y", 0}}},
                           {"vorne_canvix_add_ellipse", json::array({1, 2})},
                           {"vorne_canvix_add_text", {{"x", 1}, {"y", 0}, {"text", "a"}, {"fill", 7}}}},
                          env);
  EXPECT_EQ(replies[0].text, R"({"added":"text","ok":true})");
  EXPECT_EQ(replies[1].text, R"({"added":"ellipse","ok":true})");
  EXPECT_EQ(replies[2].text, R"({"added":"frame","ok":true})");
  // A number written as a string is refused, not converted.
  EXPECT_EQ(replies[3].text, "error: x must be a number");
  EXPECT_EQ(replies[4].text, "error: h required");
  EXPECT_EQ(replies[5].text, "error: text required");
  // An array in place of the arguments object acts as if nothing was given, so the first required
  // name is reported.
  EXPECT_EQ(replies[6].text, "error: x required");
  EXPECT_EQ(replies[7].text, "error: fill must be a string");
  auto sent = bridge.requests();
  // Three requests for eight calls: the refused ones never reached the bridge.
  ASSERT_EQ(sent.size(), 3u);
  // Empty text is allowed, and a null fill counts as absent and takes the default. A fill of the
  // wrong type, such as 7, is an error instead.
  EXPECT_EQ(sent[0]["payload"].dump(), R"({"fill":"#e6f4ec","fontSize":24.0,"text":"","x":1.0,"y":2.5})");
  // The ellipse shares the rectangle's default fill but sends no radius.
  EXPECT_EQ(sent[1]["payload"].dump(), R"({"fill":"#00e0ff","h":1.0,"w":1.0,"x":0.0,"y":0.0})");
  EXPECT_EQ(sent[2]["payload"]["fill"], "red");
}

TEST_F(CanvasTest, ReadingBatchModelAndEffectsToolsReturnThePageReply) {
  // The keys are out of order at both levels, so the expected text also shows that they are sorted
  // on the way back.
  FakeBridge bridge(R"({"ok":true,"data":{"z":1,"a":[{"y":2,"b":null}]}})");
  auto env = joined(base, bridge.env());
  // The first six calls go through to the bridge; the last two fail on their ops.
  auto replies = call_all({{"vorne_canvix_get_canvas", {{"ignored", 1}}},
                           {"vorne_canvix_get_selection", json::object()},
                           {"vorne_canvix_apply", {{"ops", json::array({{{"action", "delete"}}})}}},
                           {"vorne_model_get_spec", json::object()},
                           {"vorne_fx_add_layer", json::array({1})},
                           {"vorne_fx_not_listed", {{"k", "v"}}},
                           {"vorne_canvix_apply", {{"ops", {{"a", 1}}}}},
                           {"vorne_canvix_apply", {{"ops", json::array()}}}},
                          env);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(replies[i].text, R"({"a":[{"b":null,"y":2}],"z":1})") << i;
  EXPECT_EQ(replies[6].text, "error: ops must be an array");
  EXPECT_EQ(replies[7].text, "error: ops is empty — nothing to apply");
  auto sent = bridge.requests();
  ASSERT_EQ(sent.size(), 6u);
  std::vector<std::string> kinds;
  // The kind is the tool's name without "vorne_". For the fx tools this holds even for a name that
  // is not listed, which is passed on to the page.
  for (const auto& s : sent) kinds.push_back(s["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"canvix_get_canvas", "canvix_get_selection", "canvix_apply", "model_get_spec",
                                             "fx_add_layer", "fx_not_listed"}));
  // The canvas reader drops arguments it doesn't use, whereas the fx tool further down forwards
  // its own as given, even an array.
  EXPECT_EQ(sent[0]["payload"], json::object());
  EXPECT_EQ(sent[2]["payload"], json({{"ops", json::array({{{"action", "delete"}}})}}));
  EXPECT_EQ(sent[4]["payload"], json::array({1}));
}

TEST_F(CanvasTest, BridgeClientAnswersAndFailures) {
  // The text is compared as the server sends it, so failures here include the "error: " prefix.
  struct Case { std::string reply, text; bool is_error; };
  FakeBridge bridge;
  // Missing data gives an empty object while explicit null stays null. An error that is not a
  // string falls back to a general message. In the two-line replies only the second line decides
  // the result.
  for (const auto& c : std::vector<Case>{
           {R"({"ok":true})", "{}", false},
           {R"({"ok":true,"data":null})", "null", false},
           {R"({"ok":true,"data":[1,"x"]})", R"([1,"x"])", false},
           {R"({"ok":false,"error":"bad token"})",
            "error: UI bridge unavailable: the desktop on 127.0.0.1:" + std::to_string(bridge.port()) +
                " refused this server's token (bad token) — it is not the desktop that wrote this server's configuration",
            true},
           {R"({"ok":false,"error":42})", "error: ui action failed", true},
           // The bridge says "accepted" at once and answers after; bytes of both may come in one read.
           {"{\"accepted\":true}\n{\"ok\":true,\"data\":2}", "2", false},
           {"{\"accepted\":true}\n{\"ok\":false,\"error\":\"no editor\"}", "error: no editor", true},
       }) {
    // Set before the call. Each call runs a server process to its end, so no earlier request can
    // pick up the new reply.
    bridge.set_reply(c.reply);
    Reply r = call("vorne_canvix_get_canvas", json::object(), joined(base, bridge.env()));
    EXPECT_EQ(r.text, c.text) << c.reply;
    EXPECT_EQ(r.is_error, c.is_error) << c.reply;
  }

  // A configuration whose port another program took since: whatever it does, the text says so.
  const std::string stranger = "error: UI bridge unavailable: the program listening on 127.0.0.1:" +
                               std::to_string(bridge.port()) +
                               " is not the desktop's bridge (the desktop that wrote this server's configuration has "
                               "quit, or listens elsewhere now): ";
  // Only the end of the message varies; the part naming the port comes from stranger.
  struct Stranger { std::string reply, tail; };
  // What the other program wrote is quoted by its first line only, with a NUL shown as a space and
  // a cut after 80 characters: 200 times x becomes 80 and an ellipsis. An "ok" that is the string
  // "true" does not pass as a bridge answer. The empty reply makes the fake close without writing.
  for (const auto& c : std::vector<Stranger>{
           {"", "it closed the connection without an answer"},
           {"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n", "it answered \"HTTP/1.1 400 Bad Request\""},
           {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700}})",
            R"(it answered "{"jsonrpc":"2.0","id":null,"error":{"code":-32700}}")"},
           {R"({"ok":"true"})", R"(it answered "{"ok":"true"}")"},
           {R"([1])", R"(it answered "[1]")"},
           // A reply with a NUL or other text after its value is as unreadable as any other.
           {R"({"ok":true,"data":{"shapes":[]}} junk)", R"(it answered "{"ok":true,"data":{"shapes":[]}} junk")"},
           {std::string(R"({"ok":true})") + std::string("\0j", 2), "it answered \"{\"ok\":true} j\""},
           {std::string(200, 'x'), "it answered \"" + std::string(80, 'x') + "…\""},
       }) {
    bridge.set_reply(c.reply);
    EXPECT_EQ(call("vorne_canvix_get_canvas", json::object(), joined(base, bridge.env())).text, stranger + c.tail)
        << c.reply;
  }
  // The bridge accepted, then closed or sent something that is no answer.
  bridge.set_reply("{\"accepted\":true}");
  // Once "accepted" was read, the other side is known to be the bridge, so the failure is no
  // longer put down to a foreign program.
  EXPECT_EQ(error("vorne_canvix_get_canvas", json::object(), joined(base, bridge.env())),
            "the desktop closed the connection before answering the ui action (did it quit?)");
  bridge.set_reply("{\"accepted\":true}\nnonsense");
  EXPECT_EQ(error("vorne_canvix_get_canvas", json::object(), joined(base, bridge.env())),
            "bad bridge response: \"nonsense\"");

  auto with_run = joined(joined(base, bridge.env()), {"VORNE_UI_RUN_ID=ui-run-1"});
  // The last reply was nonsense, so a good one must be put back before a call that has to succeed.
  bridge.set_reply(R"({"ok":true})");
  ok("vorne_canvix_get_selection", json::object(), with_run);
  // The list still holds the requests of the cases above; the newest is last.
  EXPECT_EQ(bridge.requests().back()["runId"], "ui-run-1");

  int closed_port;
  {
    // Closed at the end of this block, which leaves a port number that was just free and has no
    // listener.
    FakeBridge gone;
    closed_port = gone.port();
  }
  // Lives until the end of the test, so its port stays taken while the loop runs.
  SilentListener silent;
  // Despite its name, prefix is compared with the entire message, less the leading "error: ".
  struct EnvCase { std::vector<std::string> env; std::string prefix; };
  // The settings are checked in order: port present, token present, port a number. With the port
  // alone, the token is reported and no connection is tried. The last case shortens the wait to
  // 300 ms, and the message repeats that figure.
  for (const auto& c : std::vector<EnvCase>{
           {{}, "VORNE_BRIDGE_PORT not set — UI bridge unavailable"},
           {{"VORNE_BRIDGE_PORT=1"}, "VORNE_BRIDGE_TOKEN not set — UI bridge unavailable"},
           {{"VORNE_BRIDGE_PORT=http", "VORNE_BRIDGE_TOKEN=t"},
            "UI bridge unavailable: VORNE_BRIDGE_PORT is not a port number (http)"},
           // A stale configuration: the desktop that wrote it is gone.
           {{"VORNE_BRIDGE_PORT=" + std::to_string(closed_port), "VORNE_BRIDGE_TOKEN=t"},
            "UI bridge unavailable: nothing listens on 127.0.0.1:" + std::to_string(closed_port) +
                " — the desktop that wrote this server's configuration has quit, or listens elsewhere now"},
           // A listener that never answers: taken by a program that waits for something else.
           {{"VORNE_BRIDGE_PORT=" + std::to_string(silent.port()), "VORNE_BRIDGE_TOKEN=t",
             "VORNE_BRIDGE_ACCEPT_LIMIT_MS=300"},
            "UI bridge unavailable: the program listening on 127.0.0.1:" + std::to_string(silent.port()) +
                " is not the desktop's bridge (the desktop that wrote this server's configuration has quit, or listens "
                "elsewhere now): it wrote nothing within 300 ms"},
       }) {
    std::string text = error("vorne_canvix_get_canvas", json::object(), joined(base, c.env));
    EXPECT_EQ(text, c.prefix);
  }
}

}  // namespace
