/*
 * Runs the loopback UI bridge end to end: a request line goes in over TCP, the bridge raises a
 * "ui:action" event, and the test plays the page that claims or answers it by request id. Page
 * installs itself as the process-wide event sink, so it must exist before a request is sent.
 * Connections waiting for an answer are held in PENDING and in-process callers in PENDING_SYNC;
 * the tests check that an id is gone once its caller has been served. Callers block until they are
 * answered or time out, so where the test itself must claim or answer meanwhile, the caller runs
 * through std::async.
 */
#include "mcp/ui_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/events.hpp"
#include "host_process.hpp"
#include "mcp/ui_bridge_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::call;

namespace {

// One blocking loopback connection, as an MCP server child would open it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};  // a guard against a hung test, not a measurement
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is kept as a flag instead of being thrown, so that round_trip() can report
    // it as a test failure.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close the same number twice, perhaps
  // after it had been given to another connection.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Send errors are ignored: the bridge may close before reading everything.
  void send(std::string_view bytes) {
    // A blocking send may take only part of the bytes, so the part sent is dropped and the rest
    // tried again. MSG_NOSIGNAL matters because the bridge may already have closed: without it the
    // write would raise SIGPIPE and end the whole test process.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(std::size_t(n));
    }
  }
  // Closes only the sending half. The bridge sees the end of the input while this side can still
  // read, which is how an unfinished request gets its error reply back.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything up to the bridge closing its side; empty when it closed without a reply.
  std::string reply() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = host_process::recv_some(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, std::size_t(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Keys in extra replace the defaults at the top level, because update() overwrites: {{"runId",
// "run-1"}} replaces the null and leaves the payload alone. dump() escapes line feeds inside
// strings, so the one appended here is the only one and ends the request.
std::string request_line(const std::string& token, json extra = json::object()) {
  json r{{"token", token}, {"kind", "open_file"}, {"payload", {{"path", "/tmp/a.txt"}}}, {"runId", nullptr}};
  r.update(extra);
  return r.dump() + "\n";
}

// Collects "ui:action" events; optionally answers each one at once with a fixed result.
class Page {
 public:
  // The sink captures this, so it must be removed before the object dies; the destructor does that
  // by setting a null sink.
  Page() {
    events::set_sink([this](const std::string& name, const json& payload) {
      if (name != "ui:action") return;
      // The answer is copied under the lock but sent after it is released, so respond() never runs
      // with mutex_ held. The event is stored first, so once a caller has an automatic answer,
      // wait_for() finds the matching event at once.
      std::optional<ui_bridge::BridgeResult> answer;
      {
        std::lock_guard lock(mutex_);
        events_.push_back(payload);
        answer = auto_answer_;
        cv_.notify_all();
      }
      if (answer) ui_bridge::respond(payload["requestId"], *answer);
    });
  }
  ~Page() { events::set_sink(nullptr); }

  // Applies to events that arrive from now on. Passing std::nullopt goes back to leaving them
  // unanswered, which is how the time-out cases are made.
  void answer_with(std::optional<ui_bridge::BridgeResult> r) {
    std::lock_guard lock(mutex_);
    auto_answer_ = std::move(r);
  }
  // Waits until at least n events arrived and returns them all.
  std::vector<json> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Events are never removed, so n counts from the creation of the Page: the second request of a
    // test waits for 2, and back() is then the newest. After 30 s the wait ends with whatever has
    // arrived, which can be fewer than n.
    cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
    return {events_.begin(), events_.end()};
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> events_;
  std::optional<ui_bridge::BridgeResult> auto_answer_;
};

ui_bridge::BridgeInfo serve(std::chrono::milliseconds wait) {
  auto info = ui_bridge::serve(nullptr, {.answer_wait = wait});
  // error() may only be read when there is no value. The message operands are evaluated only when
  // the check fails, so this is the one case in which it is called.
  EXPECT_TRUE(info.has_value()) << info.error();
  return info.value_or(ui_bridge::BridgeInfo{});
}

// Returns once the bridge closes the connection, so it blocks for as long as the action is
// unanswered. close_after is for requests without a line feed: the bridge would otherwise go on
// waiting for the rest of the line.
std::string round_trip(std::uint16_t port, std::string_view bytes, bool close_after = false) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  client.send(bytes);
  if (close_after) client.finish_sending();
  return client.reply();
}

const std::string accepted(ui_bridge::ACCEPTED_LINE);

// The answer after the bridge's "accepted" line, which must come first.
std::string after_accepted(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with(accepted)) << reply;
  return reply.starts_with(accepted) ? reply.substr(accepted.size()) : reply;
}

// Parsing with exceptions off gives a discarded value for bad text, which then fails the caller's
// comparison or is_object() check instead of throwing out of the test.
json parse_reply(const std::string& reply) {
  EXPECT_TRUE(!reply.empty() && reply.back() == '\n') << reply;
  return json::parse(reply, nullptr, false);
}

}  // namespace

TEST(UiBridge, PageAnswerTravelsBackAndLeavesNothingPending) {
  Page page;
  auto bridge = serve(10s);
  struct Case {
    json answer;
    std::string reply;
  };
  // The replies are compared as text, so their field order is checked too: "ok" comes before
  // "data" or "error", and an absent field is left out instead of being written as null.
  std::vector<Case> cases = {
      {{{"ok", true}, {"data", {{"opened", true}}}}, R"({"ok":true,"data":{"opened":true}})"},
      {{{"ok", true}}, R"({"ok":true})"},
      {{{"ok", false}, {"error", "no such file"}}, R"({"ok":false,"error":"no such file"})"},
      {{{"ok", false}}, R"({"ok":false})"},
  };
  // Wall-clock milliseconds since the epoch, the unit in which the event states expiresAt.
  const auto now_ms = [] {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The event is raised somewhere between before and after, so its expiry must lie between the
    // two plus the 10 s wait. With before = 1,000 and after = 1,030, expiresAt may be 11,000 to
    // 11,030.
    const std::uint64_t before = now_ms();
    // The request blocks until it is answered, and this thread is the one that answers it below,
    // so it has to run on a thread of its own.
    auto reply = std::async(std::launch::async, [&] {
      return round_trip(bridge.port, request_line(bridge.token, {{"runId", "run-" + std::to_string(i)}}));
    });
    json event = page.wait_for(i + 1).back();
    const std::uint64_t after = now_ms();
    std::string id = event["requestId"];
    EXPECT_TRUE(id.starts_with("req-"));
    EXPECT_EQ(event["runId"], "run-" + std::to_string(i));
    EXPECT_EQ(event["kind"], "open_file");
    EXPECT_EQ(event["payload"], json({{"path", "/tmp/a.txt"}}));
    // The page may act for as long as the bridge waits for its answer, and no longer.
    EXPECT_GE(event["expiresAt"].get<std::uint64_t>(), before + 10'000);
    EXPECT_LE(event["expiresAt"].get<std::uint64_t>(), after + 10'000);
    EXPECT_TRUE(ui_bridge::PENDING.contains(id));

    json args = cases[i].answer;
    args["requestId"] = id;
    ASSERT_TRUE(call("ui_bridge_respond", args).has_value());
    // get() returns only after the bridge has closed the connection, so the PENDING check that
    // follows sees the state left after the reply.
    EXPECT_EQ(reply.get(), accepted + cases[i].reply + "\n");
    EXPECT_FALSE(ui_bridge::PENDING.contains(id));
    // A second answer for the same id finds nobody and is no error.
    EXPECT_TRUE(call("ui_bridge_respond", args).has_value());
  }
  EXPECT_TRUE(call("ui_bridge_respond", {{"requestId", "req-never-issued"}, {"ok", true}}).has_value());
}

TEST(UiBridge, BadRequestsAreRefusedWithoutAnEvent) {
  Page page;
  auto bridge = serve(10s);
  const std::string token = bridge.token;
  std::string wrong = token;
  // Changes one character and keeps the length, so this token can only be refused for its content;
  // token.substr(1) below covers a wrong length.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string bytes;
    bool close_after;
    std::string error;  // a prefix of the reply's error
  };
  // The third case has a wrong token and a bad run id and expects the token error, so the token is
  // checked first. The NUL case passes length 6 (NUL, four letters, line feed) because the literal
  // would otherwise end at the NUL. With 512 levels allowed, the 513th bracket is the one refused,
  // hence column 513. The last case has no line feed at all: the size limit must end it without
  // waiting for one.
  std::vector<Case> cases = {
      {request_line(wrong), false, "bad token"},
      {request_line(token.substr(1)), false, "bad token"},
      {request_line(wrong, {{"runId", "bad_run"}}), false, "bad token"},
      {request_line(token, {{"runId", ""}}), false, "Invalid UI run identity"},
      {request_line(token, {{"runId", std::string(129, 'a')}}), false, "Invalid UI run identity"},
      {request_line(token, {{"runId", "run_1"}}), false, "Invalid UI run identity"},
      {"\n", false, "malformed request: "},
      {"not json\n", false, "malformed request: "},
      {"[1,2]\n", false, "malformed request: "},
      {request_line(token).substr(0, request_line(token).size() - 1) + " junk\n", false, "malformed request: "},
      {request_line(token).substr(0, request_line(token).size() - 1) + std::string("\0junk\n", 6), false,
       "malformed request: "},
      {R"({"kind":"open_file"})" "\n", false, "malformed request: "},
      {R"({"token":7,"kind":"open_file"})" "\n", false, "malformed request: "},
      {R"({"token":")" + token + R"(","kind":"k","runId":5})" "\n", false, "malformed request: "},
      {"{\"token\":\"\xff\"}\n", false, "UI bridge request must be UTF-8"},
      // The reader's message quotes a lone byte of the character it stopped at; the reply keeps it, made valid.
      {"\xc3\xa9\n", false,
       "malformed request: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '\xef\xbf\xbd"},
      {std::string(1'000'000, '[') + "\n", false,
       "malformed request: [json.exception.parse_error.101] parse error at line 1, column 513: syntax error while "
       "parsing value - nested deeper than 512 levels"},
      {request_line(token).substr(0, request_line(token).size() - 1), true, "Incomplete UI bridge request"},
      {"", true, "Incomplete UI bridge request"},
      {std::string(ui_bridge::MAX_REQUEST_BYTES, ' ') + "\n", false, "UI bridge request exceeds 1MB"},
      {std::string(3 * ui_bridge::MAX_REQUEST_BYTES, 'x'), false, "UI bridge request exceeds 1MB"},
  };
  // The counter belongs to the whole process and other tests raise it, so it is compared with its
  // earlier value and not with zero.
  auto ids_before = ui_bridge::REQ_COUNTER.load();
  for (const auto& c : cases) {
    // A refusal is one JSON line with no "accepted" line before it; with one in front, the two
    // lines together would not parse as an object.
    json reply = parse_reply(round_trip(bridge.port, c.bytes, c.close_after));
    ASSERT_TRUE(reply.is_object()) << c.bytes.substr(0, 80);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply.contains("data"));
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error))
        << c.bytes.substr(0, 80) << " -> " << reply["error"];
  }
  EXPECT_EQ(page.count(), 0u);
  EXPECT_EQ(ui_bridge::REQ_COUNTER.load(), ids_before);
}

TEST(UiBridge, AcceptedRequestForms) {
  Page page;
  page.answer_with(ui_bridge::BridgeResult{true, json("done"), std::nullopt});
  auto bridge = serve(10s);
  const std::string token = bridge.token;
  std::string longest_run;
  // Cycles through a lower-case letter, an upper-case letter, a digit and a hyphen up to 128
  // characters, the longest id allowed; the refusal cases use 129.
  for (int i = 0; i < 128; ++i) longest_run += "aZ9-"[i % 4];

  // Pads the request with an ignored key so that the line, line feed included, is `size`.
  auto sized = [&](std::size_t size) {
    // Measures the request with an empty pad, then fills the rest. If base is 100 bytes and size
    // is 1,000, the pad gets 899 characters, the object is 999 bytes and the line feed makes
    // 1,000.
    std::string base = json{{"token", token}, {"kind", "k"}, {"pad", ""}}.dump();
    json r{{"token", token}, {"kind", "k"}, {"pad", std::string(size - base.size() - 1, 'p')}};
    return r.dump() + "\n";
  };
  struct Case {
    std::string bytes;
    json run_id;
    json payload;
  };
  // A request without runId or payload reaches the page with null for both, and blanks around the
  // object are accepted. The sized case fills the limit exactly, one byte less than the spaces
  // case that is refused as too long.
  std::vector<Case> cases = {
      {request_line(token, {{"runId", longest_run}}), longest_run, {{"path", "/tmp/a.txt"}}},
      {" \t" + json{{"token", token}, {"kind", "k"}, {"extra", 1}}.dump() + "  \r\n", nullptr, nullptr},
      {json{{"token", token}, {"kind", "k"}, {"runId", nullptr}, {"payload", {1, 2}}}.dump() + "\n", nullptr, {1, 2}},
      {sized(ui_bridge::MAX_REQUEST_BYTES), nullptr, nullptr},
      // The request object and 511 levels below it: as deep as any reader allows.
      {R"({"token":")" + token + R"(","kind":"k","payload":)" + std::string(511, '[') + std::string(511, ']') + "}\n",
       nullptr, json::parse(std::string(511, '[') + std::string(511, ']'))},
      // Bytes after the line feed are not looked at.
      {request_line(token) + "\xff\xfe trailing", nullptr, {{"path", "/tmp/a.txt"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(round_trip(bridge.port, cases[i].bytes), accepted + "{\"ok\":true,\"data\":\"done\"}\n") << i;
    json event = page.wait_for(i + 1).back();
    EXPECT_EQ(event["runId"], cases[i].run_id) << i;
    EXPECT_EQ(event["payload"], cases[i].payload) << i;
    EXPECT_FALSE(ui_bridge::PENDING.contains(event["requestId"]));
  }
}

TEST(UiBridge, UnansweredActionTimesOutAndALateAnswerIsIgnored) {
  Page page;
  auto bridge = serve(200ms);
  // Nobody answers, so the call returns by itself when the 200 ms wait ends and needs no second
  // thread.
  auto reply = parse_reply(after_accepted(round_trip(bridge.port, request_line(bridge.token))));
  EXPECT_EQ(reply, json({{"ok", false}, {"error", "ui action timed out (is the target app open?)"}}));
  std::string id = page.wait_for(1).back()["requestId"];
  EXPECT_FALSE(ui_bridge::PENDING.contains(id));
  // The caller heard "timed out": the page's claim fails, so it does not act.
  EXPECT_EQ(call("ui_bridge_claim", {{"requestId", id}}), json(false));
  EXPECT_TRUE(call("ui_bridge_respond", {{"requestId", id}, {"ok", true}}).has_value());
  EXPECT_FALSE(ui_bridge::PENDING.contains(id));
}

TEST(UiBridge, AClaimedActionAnsweredLateIsWhatTheCallerHears) {
  Page page;
  auto bridge = serve(200ms);
  auto reply = std::async(std::launch::async, [&] { return round_trip(bridge.port, request_line(bridge.token)); });
  std::string id = page.wait_for(1).back()["requestId"];
  // The claim has to arrive within the 200 ms wait. It stops the time-out from being sent, so the
  // answer given after the sleep of 400 ms can still reach the caller.
  EXPECT_EQ(call("ui_bridge_claim", {{"requestId", id}}), json(true));
  // The page acts past the bridge's wait; its result is the reply, not a time-out.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(call("ui_bridge_respond", {{"requestId", id}, {"ok", true}, {"data", {{"shown", true}}}}));
  EXPECT_EQ(parse_reply(after_accepted(reply.get())), json({{"ok", true}, {"data", {{"shown", true}}}}));
  EXPECT_FALSE(ui_bridge::PENDING.contains(id));
  // Once answered, the id is no longer pending, so it cannot be claimed again.
  EXPECT_EQ(call("ui_bridge_claim", {{"requestId", id}}), json(false));

  // The same on the in-process road.
  auto got = std::async(std::launch::async, [] { return ui_bridge::dispatch_sync(nullptr, "staged_edit", json::object(), 100ms); });
  id = page.wait_for(2).back()["requestId"];
  EXPECT_EQ(call("ui_bridge_claim", {{"requestId", id}}), json(true));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(call("ui_bridge_respond", {{"requestId", id}, {"ok", false}, {"error", "editor gone"}}));
  EXPECT_EQ(got.get(), fail("editor gone"));

  // A claim and a time-out meeting: whichever comes first decides, and the other agrees.
  ui_bridge::PendingMap map;
  // Drives the map directly, so both orders are checked without depending on which of two timers
  // fires first.
  map.insert("a", {});
  map.insert("b", {});
  EXPECT_TRUE(map.claim("a"));
  EXPECT_FALSE(map.give_up("a"));
  EXPECT_TRUE(map.give_up("b"));
  EXPECT_FALSE(map.claim("b"));
}

TEST(UiBridge, AClaimedActionThePageNeverAnswersEnds) {
  Page page;
  // claimed_wait limits the time between a claim and its answer. It is set short here so that the
  // test ends soon after the claim.
  auto bridge = ui_bridge::serve(nullptr, {.answer_wait = 100ms, .claimed_wait = 100ms});
  ASSERT_TRUE(bridge.has_value());
  auto reply = std::async(std::launch::async, [&] { return round_trip(bridge->port, request_line(bridge->token)); });
  std::string id = page.wait_for(1).back()["requestId"];
  EXPECT_EQ(call("ui_bridge_claim", {{"requestId", id}}), json(true));
  // This error differs from the plain time-out because a claimed action may already have taken
  // effect, so a blind retry could carry it out twice.
  EXPECT_EQ(parse_reply(after_accepted(reply.get()))["error"],
            "ui action was taken up by the interface but it reported no result; check the desktop before retrying");
  EXPECT_FALSE(ui_bridge::PENDING.contains(id));
}

TEST(UiBridge, ClientThatLeavesEarlyLeavesNothingPending) {
  Page page;
  auto bridge = serve(300ms);
  std::string id;
  {
    RawClient client(bridge.port);
    client.send(request_line(bridge.token));
    // Taking the id from the event shows that the request was accepted and is waiting before the
    // client goes away; an earlier close would test a different path.
    id = page.wait_for(1).back()["requestId"];
  }  // closed while the page has not answered
  // The connection task still ends by its wait; poll until it has.
  for (int i = 0; i < 200 && ui_bridge::PENDING.contains(id); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ui_bridge::PENDING.contains(id));
}

TEST(UiBridge, SixtyFifthConnectionIsClosedWithoutAReply) {
  Page page;
  // The long wait keeps the held requests from timing out, and so giving their places back, while
  // the rest are being opened.
  auto bridge = serve(60s);
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::size_t i = 0; i < ui_bridge::MAX_CONNECTIONS; ++i) {
    held.push_back(std::make_unique<RawClient>(bridge.port));
    held.back()->send(request_line(bridge.token));
  }
  // One event per connection proves that all of them are being served before the extra one is
  // tried. Without this wait the extra connection might be taken ahead of a held one.
  auto events = page.wait_for(ui_bridge::MAX_CONNECTIONS);
  ASSERT_EQ(events.size(), ui_bridge::MAX_CONNECTIONS);

  EXPECT_EQ(round_trip(bridge.port, request_line(bridge.token)), "");
  EXPECT_EQ(page.count(), ui_bridge::MAX_CONNECTIONS);

  // Events need not arrive in the order in which the connections were opened, so each gets the
  // same answer and the replies can be checked in any order.
  for (const auto& e : events) ui_bridge::respond(e["requestId"], {true, json(1), std::nullopt});
  for (auto& c : held) EXPECT_EQ(c->reply(), accepted + "{\"ok\":true,\"data\":1}\n");
  for (const auto& e : events) EXPECT_FALSE(ui_bridge::PENDING.contains(e["requestId"]));

  // Permits come back once the tasks end; a new connection is then served again.
  page.answer_with(ui_bridge::BridgeResult{true, std::nullopt, std::nullopt});
  std::string again;
  // A client can see its connection closed slightly before the permit is returned. An empty reply
  // therefore means "still full" and is tried again, 200 times at 20 ms, or about 4 s.
  for (int i = 0; i < 200 && again.empty(); ++i) {
    again = round_trip(bridge.port, request_line(bridge.token));
    if (again.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again, accepted + "{\"ok\":true}\n");
}

TEST(UiBridge, StartPublishesPortAndTokenOnce) {
  // BRIDGE is shared by the process and can be set only once, so the bridge is started only if it
  // is not there yet, as when the test is repeated in one process.
  if (!ui_bridge::BRIDGE.get()) {
    tasks::spawn(ui_bridge::start(nullptr), "ui_bridge");
    for (int i = 0; i < 500 && !ui_bridge::BRIDGE.get(); ++i) std::this_thread::sleep_for(10ms);
  }
  auto info = ui_bridge::BRIDGE.get();
  ASSERT_TRUE(info);
  EXPECT_NE(info->port, 0);
  ASSERT_EQ(info->token.size(), 64u);
  EXPECT_EQ(info->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second set() is refused and the first port and token stay in force.
  EXPECT_FALSE(ui_bridge::BRIDGE.set({1, "x"}));
  EXPECT_EQ(ui_bridge::BRIDGE.get()->token, info->token);

  Page page;
  page.answer_with(ui_bridge::BridgeResult{true, json{{"seen", true}}, std::nullopt});
  EXPECT_EQ(round_trip(info->port, request_line(info->token)), accepted + "{\"ok\":true,\"data\":{\"seen\":true}}\n");
  // A token of the same form but another value, so the refusal rests on the value alone.
  auto other = ui_bridge::random_token();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, info->token);
  EXPECT_EQ(round_trip(info->port, request_line(*other)), "{\"ok\":false,\"error\":\"bad token\"}\n");
}

TEST(UiBridge, DispatchSyncOutcomes) {
  Page page;
  struct Case {
    std::optional<ui_bridge::BridgeResult> answer;
    Result<json> expected;
  };
  // Success without data becomes an empty object, and failure without a message gets a general
  // one. The automatic answer may come while the event is still being raised, so the request must
  // be registered before that: respond() ignores an id it does not know.
  std::vector<Case> cases = {
      {ui_bridge::BridgeResult{true, json{{"id", 3}}, std::nullopt}, json{{"id", 3}}},
      {ui_bridge::BridgeResult{true, std::nullopt, std::nullopt}, json::object()},
      {ui_bridge::BridgeResult{false, std::nullopt, "canvas busy"}, fail("canvas busy")},
      {ui_bridge::BridgeResult{false, std::nullopt, std::nullopt}, fail("ui action failed")},
      {std::nullopt, fail("ui action timed out (is the target app open?)")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    page.answer_with(cases[i].answer);
    auto got = ui_bridge::dispatch_sync(nullptr, "note_update", json{{"n", i}}, 100ms);
    EXPECT_EQ(got, cases[i].expected) << i;
    json event = page.wait_for(i + 1).back();
    EXPECT_EQ(event["kind"], "note_update");
    EXPECT_EQ(event["payload"], json({{"n", i}}));
    EXPECT_EQ(event["runId"], nullptr);
    EXPECT_FALSE(ui_bridge::PENDING_SYNC.contains(event["requestId"]));
  }
}

TEST(UiBridge, SyncAnswerFromAnotherThroughTheCommand) {
  Page page;
  auto got = std::async(std::launch::async, [] {
    // The run id is kept per thread, so it has to be set on the thread that calls dispatch_sync().
    // The answer goes through the same command as for socket requests, although the id is held in
    // PENDING_SYNC.
    return ui_bridge::with_sync_run("turn-1", [] {
      return ui_bridge::dispatch_sync(nullptr, "open_app", json{{"app", "notes"}});
    });
  });
  json event = page.wait_for(1).back();
  EXPECT_EQ(event["runId"], "turn-1");
  EXPECT_TRUE(ui_bridge::PENDING_SYNC.contains(event["requestId"]));
  ASSERT_TRUE(call("ui_bridge_respond", {{"requestId", event["requestId"]}, {"ok", true}, {"data", {1}}}));
  EXPECT_EQ(got.get(), json({1}));
  EXPECT_FALSE(ui_bridge::PENDING_SYNC.contains(event["requestId"]));
}

TEST(UiBridge, WithSyncRunNestsAndRestores) {
  EXPECT_EQ(ui_bridge::SYNC_RUN, std::nullopt);
  ui_bridge::with_sync_run("outer", [] {
    EXPECT_EQ(ui_bridge::SYNC_RUN, "outer");
    // An empty run hides the outer one while the inner function runs, and the function's return
    // value is passed through.
    int inner = ui_bridge::with_sync_run(std::nullopt, [] {
      EXPECT_EQ(ui_bridge::SYNC_RUN, std::nullopt);
      return 5;
    });
    EXPECT_EQ(inner, 5);
    EXPECT_EQ(ui_bridge::SYNC_RUN, "outer");
    // The earlier run must come back when the function throws too; otherwise later actions on this
    // thread would carry the id "thrower".
    EXPECT_THROW(ui_bridge::with_sync_run("thrower", []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(ui_bridge::SYNC_RUN, "outer");
    // Another thread has its own slot.
    std::thread([] { EXPECT_EQ(ui_bridge::SYNC_RUN, std::nullopt); }).join();
  });
  EXPECT_EQ(ui_bridge::SYNC_RUN, std::nullopt);
}

TEST(UiBridge, RunIdForm) {
  EXPECT_TRUE(ui_bridge::valid_run_id(std::string(128, 'a')));
  EXPECT_TRUE(ui_bridge::valid_run_id("A-9"));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a_b"), std::string("a b"),
                          std::string("é")})
    EXPECT_FALSE(ui_bridge::valid_run_id(bad)) << bad;
}

TEST(UiBridge, ServesTheMcpServerSideClient) {
  Page page;
  // The client is configured through environment variables, and the changes made between the calls
  // below take effect at once. They belong to the whole process, so they are removed at the end to
  // keep them from other tests.
  auto bridge = serve(200ms);
  ::setenv("VORNE_BRIDGE_PORT", std::to_string(bridge.port).c_str(), 1);
  ::setenv("VORNE_BRIDGE_TOKEN", bridge.token.c_str(), 1);
  ::setenv("VORNE_UI_RUN_ID", "agent-run-1", 1);

  page.answer_with(ui_bridge::BridgeResult{true, json{{"opened", "a.ts"}}, std::nullopt});
  EXPECT_EQ(mcp_server::send_ui_action("open_file", json{{"path", "a.ts"}}), json({{"opened", "a.ts"}}));
  json event = page.wait_for(1).back();
  EXPECT_EQ(event["runId"], "agent-run-1");
  EXPECT_EQ(event["payload"], json({{"path", "a.ts"}}));

  page.answer_with(std::nullopt);
  EXPECT_EQ(mcp_server::send_ui_action("open_file", json::object()),
            fail("ui action timed out (is the target app open?)"));
  ::setenv("VORNE_BRIDGE_TOKEN", std::string(64, '0').c_str(), 1);
  EXPECT_EQ(mcp_server::send_ui_action("open_file", json::object()),
            fail("UI bridge unavailable: the desktop on 127.0.0.1:" + std::to_string(bridge.port) +
                 " refused this server's token (bad token) — it is not the desktop that wrote this server's configuration"));
  ::setenv("VORNE_BRIDGE_TOKEN", bridge.token.c_str(), 1);
  ::setenv("VORNE_UI_RUN_ID", "bad_id", 1);
  EXPECT_EQ(mcp_server::send_ui_action("open_file", json::object()), fail("Invalid UI run identity"));
  // Only the first two calls reached the page: the wrong token and the malformed run id were both
  // refused without an event.
  EXPECT_EQ(page.count(), 2u);

  ::unsetenv("VORNE_BRIDGE_PORT");
  ::unsetenv("VORNE_BRIDGE_TOKEN");
  ::unsetenv("VORNE_UI_RUN_ID");
  EXPECT_EQ(ui_bridge::PENDING.size(), 0u);
}
