#include "net_fixtures.hpp"
#include "platform/http_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "test_support.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string standin_script = std::string(test_paths::FAKES) + "/provider_standin.mjs";
const std::string peers = std::string(test_paths::FIXTURES) + "/../peers/providers";

// Proxy variables of the surrounding environment must not steer the tests.
std::vector<std::string> clean_env(std::vector<std::string> extra = {}) {
  for (std::string name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(name + "="); }))
      extra.push_back(name + "=");
  return extra;
}

// The provider stand-in as a child; it records every request into a file of its own.
class StandIn {
 public:
  // Returns only once the server has printed its first line, so a test can connect at once. The
  // line is read byte by byte up to the newline; if the child exits first, read gives 0 and the
  // prefix check below throws.
  explicit StandIn(std::vector<std::string> args = {}) {
    record_ = test_support::fresh_dir("standin") / "record.jsonl";
    child_process::Command cmd("node");
    cmd.arg(standin_script).arg("--record").arg(record_.string()).args(args);
    // A constructor that throws never runs ~StandIn, so past spawn() it is this setting, not the
    // destructor, that has to deal with a child that started badly.
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    auto out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    // "listening " is 10 characters long, so "listening 40123" gives port 40123.
    port = std::stoi(line.substr(10));
  }

  ~StandIn() {
    (void)child_->kill(9);
    (void)child_->wait();
  }

  // Reads the whole file afresh on each call, so the result is a snapshot and a later call may
  // hold more. A file that cannot be opened gives an empty list. Records keep the order in which
  // they were written, which lets tests use back() and fixed indexes.
  std::vector<json> records(const std::string& kind = "request") const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j["kind"] == kind) out.push_back(j);
    }
    return out;
  }

  // Waits for the stand-in to see connection `id` close; false if it never does.
  bool saw_close(int id) const {
    // 600 tries 50 ms apart give the server about 30 seconds. Polling is needed because another
    // process notices the close and writes it down in its own time.
    for (int i = 0; i < 600; ++i) {
      for (auto& r : records("close"))
        if (r["connection"] == id) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  fs::path record_;
  std::unique_ptr<child_process::Child> child_;
};

// Compares names without regard to case and gives the value only if the header occurs exactly
// once; two copies give "<2 times>". An equality check on the result thus also proves the header
// was not sent twice. The record must hold "headers", a list of name and value pairs, since
// indexing a const json by a missing key is undefined.
std::string header_value(const json& record, const std::string& name) {
  std::string out;
  int count = 0;
  for (auto& h : record["headers"]) {
    std::string n = h[0];
    if (strcasecmp(n.c_str(), name.c_str()) == 0) {
      out = h[1];
      ++count;
    }
  }
  return count == 1 ? out : count == 0 ? "<none>" : "<" + std::to_string(count) + " times>";
}

// `env` is for the proxy variables a test wants in force; clean_env blanks the rest, so a proxy
// takes part only when the test names it.
test_support::Run probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), test_paths::HTTP_PROBE);
  return test_support::run(args, "", clean_env(env));
}

// The probe's last line: "end" or "error ...".
std::string last_line(const std::string& out) {
  // Trailing newlines go first, or the last line would come out empty: "status 200 OK\nend\n"
  // gives "end". Text with no newline left in it is returned whole.
  auto s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

using test_net::block_on;

using test_net::Certificates;
using test_net::make_certificates;

}  // namespace

TEST(HttpClient, TlsWithTheTestCaOnlyForTheCertifiedName) {
  auto certs = make_certificates("api.example.test");
  StandIn tls({"--tls", certs.cert.string(), certs.key.string()});
  std::string p = std::to_string(tls.port);

  auto ok = probe({"--route", "api.example.test:443:127.0.0.1:" + p, "--ca-file", certs.ca.string(),
                   "https://api.example.test/echo"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_TRUE(ok.out.starts_with("status 200 OK\n")) << ok.out;
  ASSERT_EQ(tls.records().size(), 1u);
  EXPECT_EQ(header_value(tls.records()[0], "Host"), "api.example.test");

  // Without the CA, or for a name the certificate does not hold, nothing reaches the server.
  const std::vector<std::vector<std::string>> refused = {
      {"--route", "api.example.test:443:127.0.0.1:" + p, "https://api.example.test/echo?key=secret"},
      {"--route", "other.example.test:443:127.0.0.1:" + p, "--ca-file", certs.ca.string(),
       "https://other.example.test/echo?key=secret"},
  };
  // The first run lacks the CA and the second has it but asks for another name. Both URLs carry
  // key=secret, so the last check shows that the error text does not repeat the query.
  for (const auto& args : refused) {
    auto r = probe(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.starts_with("error TLS failed: ")) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  }
  // Still the one record from the successful run: the handshake failed before a request line, and
  // the key in it, could go out.
  EXPECT_EQ(tls.records().size(), 1u);
}

TEST(HttpClient, PlainHttpOnlyForLoopbackHosts) {
  StandIn v4;
  StandIn v6({"--host", "::1"});
  // A route would carry example.test to the stand-in; the rule refuses before connecting.
  auto r = probe({"--route", "example.test:80:127.0.0.1:" + std::to_string(v4.port), "http://example.test/"});
  EXPECT_EQ(r.out, std::string("error ") + http_client::loopback_only + "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(v4.records("request").empty());
  // No close record either, so not even a bare connection was opened and dropped.
  EXPECT_TRUE(v4.records("close").empty());

  for (auto url : {"http://localhost:" + std::to_string(v4.port) + "/echo",
                   "http://[::1]:" + std::to_string(v6.port) + "/echo",
                   "http://0x7f.0.0.1:" + std::to_string(v4.port) + "/echo"}) {
    auto ok = probe({url});
    EXPECT_TRUE(ok.out.starts_with("status 200 OK\n")) << url << ": " << ok.out;
    EXPECT_EQ(last_line(ok.out), "end") << url;
  }
}

TEST(HttpClient, ProxiesFromTheEnvironmentButNeverForLoopback) {
  StandIn proxy;
  for (std::string name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    auto r = probe({"https://api.example.test/v1/models"}, {name + "=" + proxy.base()});
    EXPECT_EQ(r.exit_code, 1) << name;
  }
  auto connects = proxy.records("connect");
  ASSERT_EQ(connects.size(), 3u);
  for (auto& c : connects) EXPECT_EQ(c["target"], "api.example.test:443");

  for (std::string name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    auto direct = probe({proxy.base() + "/echo"}, {name + "=" + proxy.base()});
    EXPECT_EQ(last_line(direct.out), "end") << name;
  }
  auto requests = proxy.records("request");
  ASSERT_EQ(requests.size(), 3u);
  for (auto& q : requests) EXPECT_EQ(q["path"], "/echo");  // not the absolute form a proxy gets
}

TEST(HttpClient, StatusReasonsRedirectsAndRequestShape) {
  StandIn s;
  struct Case {
    std::string query, first_line;
  };
  // 599 has no standard reason phrase, so its line must end right after the number.
  const Case cases[] = {{"status=401", "status 401 Unauthorized"},
                        {"status=429", "status 429 Too Many Requests"},
                        {"status=599", "status 599"},
                        {"status=200", "status 200 OK"}};
  for (const auto& c : cases) {
    auto r = probe({s.base() + "/echo?" + c.query});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line);
  }

  auto redirect = probe({s.base() + "/redirect"});
  EXPECT_EQ(redirect.out, "status 302 Found\nend\n");
  // Four status cases and the redirect itself make five; a followed redirect would have added a
  // sixth.
  EXPECT_EQ(s.records().size(), 5u);  // the redirect was not followed

  // The target goes out as the parsed URL serializes it, without the fragment.
  auto shaped = probe({s.base() + "/echo/a b/./c/../d|^[]?q='x'\"#frag"});
  EXPECT_EQ(last_line(shaped.out), "end");
  // The space becomes %20, "./" vanishes and "c/../" cancels itself out, leaving /echo/a%20b/d.
  // The characters |^[] pass through in the path, while in the query the single quote becomes %27
  // and the double quote %22.
  EXPECT_EQ(s.records().back()["path"], "/echo/a%20b/d|^[]?q=%27x%27%22");

  // A 2 MiB body goes up at once, without waiting for "100 Continue"; a name given twice is
  // sent once with the later value; no content coding is asked for.
  http_client::Request req;
  req.method = "POST";
  req.url = s.base() + "/echo";
  req.headers = {{"content-type", "a"}, {"X-Api-Key", "k1"}, {"Content-Type", "b"}};
  req.body = std::string(2 * 1024 * 1024, 'x');
  // The request is a parameter, not a capture, so it is copied into the coroutine's frame and
  // lives across each suspension. The outer `req` stays intact and is used again for the capped
  // read below.
  auto body = block_on([](http_client::Request req) -> asio::awaitable<Result<std::string>> {
    auto r = co_await http_client::send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return co_await r->read_all(64 * 1024 * 1024);
  }(req));
  ASSERT_TRUE(body) << body.error();
  auto echo = json::parse(*body);
  EXPECT_EQ(echo["bodyBytes"], 2 * 1024 * 1024);
  // The two names differ only in case. Had both been sent, this would read "<2 times>".
  EXPECT_EQ(header_value(echo, "Content-Type"), "b");
  EXPECT_EQ(header_value(echo, "X-Api-Key"), "k1");
  EXPECT_EQ(header_value(echo, "Expect"), "<none>");
  EXPECT_EQ(header_value(echo, "Accept-Encoding"), "<none>");

  // A capped whole-body read refuses what is over the cap.
  req.body.clear();
  // The same POST without its body. The echo lists the request's headers as JSON, which alone
  // takes it past 100 bytes.
  auto capped = block_on([](http_client::Request req) -> asio::awaitable<Result<std::string>> {
    auto r = co_await http_client::send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    co_return co_await r->read_all(100);
  }(req));
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().starts_with("error reading response body: ")) << capped.error();
}

TEST(HttpClient, BadInputIsRefusedWithAClearText) {
  StandIn s;
  struct Case {
    std::vector<std::string> args;
    std::string out_prefix;
  };
  const std::string b = s.base();
  // These are prefixes because the tail of some messages depends on the system. The cut fixture
  // still starts with "status 200 OK", since the head arrives before the body breaks off.
  const Case cases[] = {
      {{"http//no-scheme"}, "error invalid URL"},
      {{"http://[::1/"}, "error invalid URL"},
      {{"ftp://127.0.0.1/"}, "error unsupported URL scheme: ftp"},
      {{"file:///etc/passwd"}, "error unsupported URL scheme: file"},
      {{"-H", "X-A: a\rb", b + "/echo"}, "error request header X-A holds a line break or NUL"},
      {{"-H", "X A: b", b + "/echo"}, "error invalid request header name"},
      {{b + "/garbage"}, "error connection failed: "},
      {{b + "/endless-head"}, "error connection failed: response head larger than 262144 bytes\n"},
      {{b + "/fixture/openai_chat_stream.sse?cut=100&k=secret"}, "status 200 OK\n"},
      {{"http://127.0.0.1:1/x?k=secret"}, "error connection failed: "},
  };
  for (const auto& c : cases) {
    auto r = probe(c.args);
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << c.args.back() << ": " << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  }
  auto cut = probe({"--sse", "lines", b + "/fixture/openai_chat_stream.sse?cut=100"});
  // The doubled word is right: the probe puts "error " in front of the client's own text, which
  // itself begins with "error reading response body: ".
  EXPECT_TRUE(last_line(cut.out).starts_with("error error reading response body: ")) << cut.out;
  // The header refusals sent nothing; only the garbage, endless-head and two cut requests were seen.
  EXPECT_EQ(s.records().size(), 4u);
}

TEST(HttpClient, TimeOuts) {
  StandIn s;
  // /silence sends a head and then nothing, so the status is printed before the error. /hang sends
  // no head, so the error stands alone; the idle limit covers both waits.
  auto silent = probe({"--idle-timeout-ms", "300", s.base() + "/silence"});
  EXPECT_EQ(silent.out, "status 200 OK\nerror timed out waiting for data\n");
  auto no_head = probe({"--idle-timeout-ms", "300", s.base() + "/hang"});
  EXPECT_EQ(no_head.out, "error timed out waiting for data\n");
  // 6400 bytes in chunks of 64 are 100 chunks, about 5 seconds at 50 ms each. Data keeps arriving,
  // so it is the limit on the whole request that must end this one.
  auto slow = probe({"--timeout-ms", "300", s.base() + "/lines?bytes=6400&chunk=64&gapMs=50"});
  EXPECT_EQ(last_line(slow.out), "error request timed out");

  // A reader that falls behind pauses the transfer; the server is not idle then. (A limit of 3 s
  // keeps a busy machine's gaps in the stream itself from counting: beside a loaded test run, the
  // stand-in went more than a second without writing.)
  auto behind = block_on([](std::string url) -> asio::awaitable<Result<std::size_t>> {
    http_client::Request req;
    req.url = url;
    req.options.idle_timeout = std::chrono::milliseconds(3000);
    auto r = co_await http_client::send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    std::size_t total = 0;
    for (int pieces = 0;; ++pieces) {
      // The pause comes after the first piece and lasts 7 s, well over the 3 s idle limit. An idle
      // clock that ran on while the reader was away would fail the next read.
      if (pieces == 1) co_await tasks::sleep(std::chrono::milliseconds(7000));
      auto piece = co_await r->next();
      if (!piece) co_return std::unexpected(piece.error());
      // An empty optional marks the end of the body, as distinct from an error. The total is then
      // compared with the full 16 MiB, so bytes lost around the pause would show.
      if (!*piece) co_return total;
      total += (*piece)->size();
    }
  }(s.base() + "/lines?bytes=16777216"));
  ASSERT_TRUE(behind) << behind.error();
  EXPECT_EQ(*behind, 16777216u);

  // A listener that never accepts, its queue full: the connection cannot be made.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; getsockname below reads it back for
  // the fillers and the probe.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // A backlog of 0 can still let a connection queue, so several sockets are used to fill it. They
  // are non-blocking because connect would otherwise hang here, and they stay open until the probe
  // is done so that their places stay taken.
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  auto full = probe({"--connect-timeout-ms", "300", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"});
  EXPECT_EQ(full.out, "error timed out connecting\n");
  for (int f : fillers) ::close(f);
  ::close(fd);
}

TEST(HttpClient, DroppedOrCancelledResponsesCloseTheirConnection) {
  StandIn s;
  // Dropped after the first piece of an endless body.
  auto first = block_on([](std::string url) -> asio::awaitable<Result<std::string>> {
    http_client::Request req;
    req.url = url;
    auto r = co_await http_client::send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    auto piece = co_await r->next();
    if (!piece) co_return std::unexpected(piece.error());
    // The response `r` is destroyed as the coroutine ends, with most of the body unread. That
    // alone must close the connection; nothing here asks for it.
    co_return piece->value_or("");
  }(s.base() + "/lines?bytes=1000000&stall=640"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with("data: ")) << *first;
  ASSERT_EQ(s.records().size(), 1u);
  EXPECT_TRUE(s.saw_close(s.records()[0]["connection"]));

  // A wait for a head that never comes, raced against the caller's own signal.
  auto raced = block_on([](std::string url) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    // The thread holds its own copy of this object, and a send on that copy wakes the receive
    // below, so copies share one state. This also lets the detached thread outlive the coroutine.
    tasks::OneShot<int> cancel;
    std::thread([cancel]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel.send(1);
    }).detach();
    http_client::Request req;
    req.url = url;
    // The || operator cancels whichever side loses, and the index names the winner: 0 for send, 1
    // for the signal. A failed send returns its error as a normal value, so it would count as a
    // win and give 0.
    auto r = co_await (http_client::send(std::move(req)) || cancel.receive());
    co_return int(r.index());
  }(s.base() + "/hang"));
  EXPECT_EQ(raced, 1);
  ASSERT_EQ(s.records().size(), 2u);
  EXPECT_TRUE(s.saw_close(s.records()[1]["connection"]));
}

// Every fixture reads through its official SDK from the stand-in, and through the client with
// the body cut into small pieces it gives the events the file holds.
TEST(HttpClient, ProviderStandInsSpeakToTheOfficialSdks) {
  StandIn s;
  auto r = test_support::run({"node", peers + "/read_fixtures.mjs", s.base()}, "", clean_env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script's result is one JSON object on its first line; whatever follows is left out of the
  // parse.
  auto sdk = json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(sdk["openai"]["text"], "Hello, wörld");
  EXPECT_EQ(sdk["openai"]["tool"], "vorne_read_file");
  EXPECT_EQ(sdk["openai"]["arguments"], "{\"path\":\"README.md\"}");
  EXPECT_EQ(sdk["openai"]["usage"], 30);
  EXPECT_EQ(sdk["anthropicStream"]["text"], "Hello from Claude");
  EXPECT_EQ(sdk["anthropicStream"]["tool"], json::parse(R"({"path":"README.md"})"));
  EXPECT_EQ(sdk["anthropic"]["text"], "return a + b");
  EXPECT_EQ(sdk["gemini"]["text"], "Hello from Gemini");
  EXPECT_EQ(sdk["gemini"]["calls"][0]["name"], "vorne_read_file");

  struct Case {
    std::string path, data;
    std::size_t events;
    std::string first_event;
  };
  // "message" is the SSE default for an event without a name of its own; only the last stream
  // names its events. The counts are those of the fixture files, so changing a fixture means
  // changing them here.
  const Case cases[] = {
      {"/v1/chat/completions", "{}", 9, "message"},
      {"/v1beta/models/gemini-standin:streamGenerateContent?alt=sse", "{}", 3, "message"},
      {"/v1/messages", R"({"stream":true})", 12, "message_start"},
  };
  for (const auto& c : cases) {
    // The second path already has a query, so it takes "&chunk=3" where the others take
    // "?chunk=3". Pieces of three bytes split lines and field names across reads, which the event
    // parser has to join again.
    auto sep = c.path.find('?') == std::string::npos ? "?" : "&";
    auto e = probe({"--sse", "events", "--data", c.data, s.base() + c.path + sep + "chunk=3"});
    EXPECT_EQ(last_line(e.out), "end") << e.out;
    std::istringstream lines(e.out);
    std::vector<json> events;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("event ")) events.push_back(json::parse(line.substr(6)));
    ASSERT_EQ(events.size(), c.events) << c.path;
    EXPECT_EQ(events[0]["event"], c.first_event);
    EXPECT_EQ(events.back()["data"].get<std::string>().empty(), false);
  }
}

// Routes lead only to loopback addresses, in the probe and in the test host alike.
TEST(HttpClient, RoutesMustLeadToLoopback) {
  // In turn: an address that is not loopback, a target without a port, a port that is not a
  // number, and a name where an address is required.
  const std::vector<std::string> bad = {"api.example.test:443:10.0.0.1:443", "api.example.test:443:127.0.0.1",
                                        "api.example.test:x:127.0.0.1:1", "api.example.test:443:localhost.:1"};
  for (const auto& route : bad) {
    auto p = probe({"--route", route, "https://api.example.test/"});
    // Exit code 2 sets a refused argument apart from a failed request, which gives 1.
    EXPECT_EQ(p.exit_code, 2) << route;
    EXPECT_NE(p.err.find(route), std::string::npos) << p.err;
    auto h = test_support::run({test_paths::TEST_HOST, "--route", route});
    EXPECT_EQ(h.exit_code, 2) << route;
    EXPECT_NE(h.err.find("[test-host] "), std::string::npos) << h.err;
  }
  EXPECT_TRUE(http_client::set_routes({"api.example.test:443:[::1]:8443", "a.test:80:127.0.0.2:81"}));
  EXPECT_TRUE(http_client::set_routes({}));
}

// A server that hangs up while a large body is still going up, over plain TCP and over TLS:
// the request fails with a text, and the broken pipe never ends the process.
TEST(HttpClient, ServerHangingUpMidUploadFailsTheRequestOnly) {
  auto certs = make_certificates("api.example.test");
  StandIn plain;
  StandIn tls({"--tls", certs.cert.string(), certs.key.string()});
  ASSERT_TRUE(http_client::set_routes({"api.example.test:443:127.0.0.1:" + std::to_string(tls.port)}));
  http_client::set_ca_file(certs.ca.string());
  for (auto url : {plain.base() + "/drop", std::string("https://api.example.test/drop")}) {
    http_client::Request req;
    req.method = "POST";
    req.url = url;
    // 32 MiB is meant to be more than the socket buffers take in, so the client is still writing
    // when the server hangs up.
    req.body = std::string(32 * 1024 * 1024, 'x');
    // Runs in the test process and not in the probe, so an unhandled SIGPIPE would end the whole
    // test program here.
    auto r = block_on([](http_client::Request req) -> asio::awaitable<std::string> {
      auto r = co_await http_client::send(std::move(req));
      co_return r ? "status " + std::to_string(r->status()) : r.error();
    }(std::move(req)));
    EXPECT_TRUE(r.starts_with("connection failed: ")) << url << ": " << r;
  }
  // The loop checks with EXPECT, which does not return on failure, so this clean-up is reached
  // even when a case fails.
  http_client::set_ca_file(std::nullopt);
  ASSERT_TRUE(http_client::set_routes({}));
  // One record on each server shows that the failed upload was not sent again.
  EXPECT_EQ(plain.records().size(), 1u);
  EXPECT_EQ(tls.records().size(), 1u);
}

TEST(HttpClient, PinnedRequestsReachOnlyTheirAddresses) {
  StandIn pinned({"--host", "127.0.0.2"});
  StandIn other;
  std::string p = std::to_string(pinned.port);
  auto get = [](std::string url, std::vector<std::string> addrs) {
    return block_on([](std::string url, std::vector<std::string> addrs) -> asio::awaitable<Result<std::string>> {
      http_client::Request req;
      req.url = url;
      req.options.pinned_addresses = addrs;
      auto r = co_await http_client::send(std::move(req));
      if (!r) co_return std::unexpected(r.error());
      co_return co_await r->read_all(1 << 20);
    }(std::move(url), std::move(addrs)));
  };
  // Plain http to a name, resolved to the pin alone; neither a proxy nor a route steers it.
  test_support::EnvVar proxy("http_proxy", other.base());
  // Both the proxy variable and this route point to `other`. If either still had a say over a
  // pinned request, `other` would have a record.
  ASSERT_TRUE(http_client::set_routes({"pinned.example.test:" + p + ":127.0.0.1:" + std::to_string(other.port)}));
  // Nothing of this test listens on ::1, so the request must succeed by way of the other pin.
  // Having pins is also what allows plain http to a name that is not loopback.
  auto ok = get("http://pinned.example.test:" + p + "/echo", {"::1", "127.0.0.2"});
  (void)http_client::set_routes({});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(pinned.records().size(), 1u);
  // The name stays in Host although the connection went to the pin, and the port is given because
  // it is not 80.
  EXPECT_EQ(header_value(pinned.records()[0], "Host"), "pinned.example.test:" + p);
  EXPECT_TRUE(other.records("request").empty());
  EXPECT_TRUE(other.records("connect").empty());

  // An address outside the pins is refused as the socket opens, an IP literal included.
  auto refused = get("http://127.0.0.2:" + p + "/echo", {"127.0.0.3"});
  EXPECT_FALSE(refused);
  // Pins must be literal addresses. A name is refused outright, since looking it up would hand the
  // choice of address back to the resolver.
  auto bad = get("http://pinned.example.test:" + p + "/echo", {"pinned.example.test"});
  EXPECT_EQ(bad ? "" : bad.error(), "invalid pinned address: pinned.example.test");
  EXPECT_EQ(pinned.records().size(), 1u);
  // Without pins the loopback rule stands.
  http_client::Request unpinned;
  unpinned.url = "http://pinned.example.test/";
  // check gives the verdict on a request without the test having to send it. The URL names the
  // same host as above, so the missing pins are what bring the loopback refusal back.
  auto plain = http_client::check(unpinned);
  EXPECT_EQ(plain ? "" : plain.error(), http_client::loopback_only);
}
