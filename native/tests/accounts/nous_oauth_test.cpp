// The Nous portal login against a loopback TLS stand-in of the portal (tests/fakes/nous_standin.mjs)
// reached through the HTTP client's routes and a test CA, and gnome-keyring in a private session.
#include "net_fixtures.hpp"
#include "accounts/nous_oauth.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

#include "keyring_session.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using keyring_session::Bus;
using keyring_session::inside;
using keyring_session::lookup;
using keyring_session::store;
using nlohmann::json;
using nous_oauth::NousState;

const std::string portal_host = "portal.nousresearch.com";
const std::string client_field = std::string("client_id=") + nous_oauth::CLIENT_ID;

using test_net::block_on;

std::string show(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

// An access token whose middle piece holds `claims`.
std::string token(const std::string& claims) { return "A." + base64::encode_url(claims) + ".s"; }

struct Certificates {
  fs::path ca, cert, key;
};

// A test CA and a certificate from it for the portal's name, made once per process.
const Certificates& certificates() {
  static const Certificates c = [] {
    auto dir = test_support::fresh_dir("nous-certs");
    Certificates c{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      auto r = test_support::run(args);
      if (r.exit_code != 0) throw std::runtime_error("openssl: " + r.err);
    };
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
             "/CN=Vorne Test CA", "-keyout", (dir / "ca.key").string(), "-out", c.ca.string()});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + portal_host,
             "-keyout", c.key.string(), "-out", (dir / "cert.csr").string()});
    test_support::write_file(dir / "ext.cnf", "subjectAltName=DNS:" + portal_host + "\n");
    openssl({"x509", "-req", "-in", (dir / "cert.csr").string(), "-CA", c.ca.string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (dir / "ext.cnf").string(),
             "-out", c.cert.string()});
    return c;
  }();
  return c;
}

// The portal stand-in answering `script` (path → answers); while it lives, this process's
// requests for the portal go to it.
class Portal {
 public:
  using Script = std::map<std::string, std::vector<json>>;
  explicit Portal(const Script& script, bool route = true) {
    auto dir = test_support::fresh_dir("nous-portal");
    record_ = dir / "record.jsonl";
    test_support::write_file(dir / "script.json", json(script).dump());
    const auto& certs = certificates();
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/nous_standin.mjs")
        .args({"--tls", certs.cert.string(), certs.key.string(), "--script", (dir / "script.json").string(),
               "--record", record_.string()});
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    auto out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    port = std::stoi(line.substr(10));
    if (route) {
      EXPECT_TRUE(http_client::set_routes({this->route()}));
      http_client::set_ca_file(certs.ca.string());
    }
  }
  ~Portal() {
    (void)http_client::set_routes({});
    http_client::set_ca_file(std::nullopt);
    (void)child_->kill(9);
    (void)child_->wait();
  }

  std::string route() const { return portal_host + ":443:127.0.0.1:" + std::to_string(port); }

  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r["body"]);
    return out;
  }

  int port = 0;

 private:
  fs::path record_;
  std::unique_ptr<child_process::Child> child_;
};

std::string header(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return "<none>";
}

json answer(int status, json body, json headers = json::object()) {
  return {{"status", status}, {"json", std::move(body)}, {"headers", std::move(headers)}};
}
json html(int status) { return {{"status", status}, {"body", "<html><body>Bad gateway</body></html>"}}; }
const json pending = answer(400, {{"error", "authorization_pending"}});
const json slow_down = answer(400, {{"error", "slow_down"}});
const json denied = answer(400, {{"error", "access_denied"}, {"error_description", "The user denied it"}});

// A poll whose waits are recorded and pass on a clock of its own instead of sleeping.
struct FakeTime {
  std::int64_t now = 1'700'000'000;
  std::vector<std::uint64_t> waits;
  nous_oauth::PollHooks hooks() {
    return {[this](std::uint64_t s) -> asio::awaitable<void> {
              waits.push_back(s);
              now += std::int64_t(s);
              co_return;
            },
            [this] { return now; }};
  }
};

Status poll(const std::string& key_ref, std::uint64_t interval, std::uint64_t expires_in, FakeTime& time) {
  return block_on(nous_oauth::nous_device_poll(key_ref, "dc-1", interval, expires_in, time.hooks()));
}

const std::string device_body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&" + client_field +
                                "&device_code=dc-1";

}  // namespace

TEST(NousOauth, StoredFormIsOneCompactLineReadStrictly) {
  NousState s{"r", "a b", -5};
  EXPECT_EQ(nous_oauth::serialize(s), R"({"refresh_token":"r","access_token":"a b","expires_at":-5})");
  EXPECT_EQ(nous_oauth::parse(nous_oauth::serialize(s)), s);

  struct Case {
    std::string text;
    std::optional<NousState> state;  // nothing: refused
  } cases[] = {
      {R"({"refresh_token":"r"})", NousState{"r", "", 0}},
      {R"( {"expires_at":9223372036854775807,"x":{"y":1,"y":2},"refresh_token":""} )",
       NousState{"", "", INT64_MAX}},
      {"{}", std::nullopt},
      {R"({"refresh_token":null})", std::nullopt},
      {R"({"refresh_token":"r","refresh_token":"s"})", std::nullopt},
      {R"({"refresh_token":"r"} x)", std::nullopt},
      {std::string(R"({"refresh_token":"r"})") + '\0' + "x", std::nullopt},
      {R"({"refresh_token":"r","expires_at":1.5})", std::nullopt},
      {R"({"refresh_token":"r","expires_at":"1"})", std::nullopt},
      {R"({"refresh_token":"r","expires_at":9223372036854775808})", std::nullopt},
      {R"(["refresh_token"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = nous_oauth::parse(c.text);
    if (c.state) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.state) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
      if (!r) {
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

TEST(NousOauth, TokenPayloadsGiveTheStateAndTheExpiryOfTheToken) {
  struct Case {
    std::string access;
    std::int64_t expires_at;
  } cases[] = {
      {"A.eyJleHAiOjE5MDAwMDAwMDB9.s", 1900000000},
      {"  A." + base64::encode_url(R"({"exp":5})") + "  ", 5},  // two pieces, blanks trimmed
      {"A. " + base64::encode_url(R"({"exp":7})") + " .s", 7},
      {token(R"({"exp":-3})"), 1},  // already expired: renewed at its next use
      {"no-dots", 0},
      {"A.eyJleHAiOjE5MDAwMDAwMDB9=.s", 0},  // padding
      {"A." + base64::encode(R"({"exp":1,"k":"??>>"})") + ".s", 0},  // "+" or "/"
      {"A.eyJleHAiOjF9fQ.s", 0},  // not JSON
      {"A.eyJleHAiOjF9.s", 1},
      {"A.eyJleHAiOjF9f.s", 0},  // non-zero unused bits in the last digit
      {token(R"({"exp":1.0})"), 0},
      {token(R"({"exp":"5"})"), 0},
      {token(R"({"exp":18446744073709551615})"), 0},
      {token(R"({"nbf":5})"), 0},
      {token("[5]"), 0},
  };
  for (const auto& c : cases) {
    auto s = nous_oauth::build_state_from_payload({{"access_token", c.access}, {"refresh_token", "new"}}, "old");
    ASSERT_TRUE(s) << c.access;
    EXPECT_EQ(s->expires_at, c.expires_at) << c.access;
    EXPECT_EQ(s->access_token, text::trim(c.access));
    EXPECT_EQ(s->refresh_token, "new");
  }

  // A blank, missing or non-text refresh token keeps the fallback exactly as it was.
  for (json refresh : {json(" \t"), json(nullptr), json(5)}) {
    json payload = {{"access_token", " a "}, {"refresh_token", refresh}, {"expires_in", 60}};
    auto s = nous_oauth::build_state_from_payload(payload, " old ");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (NousState{" old ", "a", 0})) << refresh;
  }
  for (json payload : {json{{"access_token", 5}}, json{{"refresh_token", "r"}}, json(nullptr), json("a.b.c")})
    EXPECT_FALSE(nous_oauth::build_state_from_payload(payload, "old")) << payload;
}

TEST(NousOauth, PollAnswersAreClassified) {
  using namespace nous_oauth;
  struct Case {
    int status;
    json body;
    std::string failure;  // empty: not a failure
  } failures[] = {
      {400, {{"error", "access_denied"}, {"error_description", "Denied by user"}}, "Denied by user"},
      {400, {{"error", "expired_token"}}, "expired_token"},
      {400, {{"error", "expired_token"}, {"error_description", " "}}, "expired_token"},
      {400, {{"error_description", ""}}, "unknown error"},
      {502, nullptr, "unknown error"},
      {201, {{"access_token", "a"}, {"refresh_token", "r"}}, "unknown error"},
      {200, {{"refresh_token", "r"}}, "Token response missing access_token"},
      {200, {{"access_token", "  "}}, "Token response missing access_token"},
  };
  for (const auto& c : failures) {
    auto o = classify_poll(std::uint16_t(c.status), c.body);
    ASSERT_TRUE(std::holds_alternative<Failed>(o)) << c.body;
    EXPECT_EQ(std::get<Failed>(o).text, c.failure) << c.body;
  }
  EXPECT_TRUE(std::holds_alternative<Pending>(classify_poll(428, {{"error", "authorization_pending"}})));
  EXPECT_TRUE(std::holds_alternative<SlowDown>(classify_poll(400, {{"error", "slow_down"}})));
  auto ok = classify_poll(200, {{"access_token", "a"}});
  ASSERT_TRUE(std::holds_alternative<Authorized>(ok));
  EXPECT_EQ(std::get<Authorized>(ok).state, (NousState{"", "a", 0}));
}

TEST(NousOauth, StatusClearAndDiagnosticsReadTheKeychain) {
  if (!inside(Bus::Keyring)) return;
  using test_support::call;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto rec = [](const std::string& r, const std::string& a, std::int64_t e) {
    return nous_oauth::serialize(NousState{r, a, e});
  };
  struct Case {
    std::string ref, stored;
    bool status;
  } cases[] = {
      {"expired-with-refresh", rec("r", "a", now - 3600), true},
      {"no-expiry", rec("", "a", 0), true},
      {"just-expired", rec(" ", "a", now - 1), false},
      {"still-good", rec("", "a", now + 600), true},
      {"nothing", rec(" ", " ", 0), false},
      {"corrupt", "{}", false},
      {"only-refresh", R"({"refresh_token":"r"})", true},
  };
  for (const auto& c : cases) {
    store("nous-oauth:" + c.ref, c.stored);
    EXPECT_EQ(call("nous_oauth_status", {{"keyRef", c.ref}}).value(), json(c.status)) << c.ref;
  }

  auto corrupt = nous_oauth::load_state_diag("corrupt");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("Stored Nous token is corrupt (")) << corrupt.error();
  EXPECT_TRUE(corrupt.error().ends_with(") — click Reconnect.")) << corrupt.error();
  EXPECT_EQ(lookup("nous-oauth:corrupt"), "{}");  // a read never rewrites it
  EXPECT_EQ(nous_oauth::load_state_diag("only-refresh").value(), (NousState{"r", "", 0}));

  const std::string tail = "). Open Control Panel → Providers and click Reconnect.";
  EXPECT_EQ(nous_oauth::load_state_diag("abcdefghijkl").error(),
            "No Nous Portal token in keychain for this provider (keyRef abcdefgh" + tail);
  EXPECT_EQ(nous_oauth::load_state_diag("ab").error(), "No Nous Portal token in keychain for this provider (keyRef ab" + tail);
  EXPECT_EQ(nous_oauth::load_state_diag("ééééééééé").error(),
            "No Nous Portal token in keychain for this provider (keyRef éééééééé" + tail);

  // The reference is part of the account exactly as given.
  ASSERT_TRUE(nous_oauth::save_state(" a", NousState{"r", "a", 0}));
  EXPECT_EQ(lookup("nous-oauth: a"), R"({"refresh_token":"r","access_token":"a","expires_at":0})");
  EXPECT_EQ(call("nous_oauth_status", {{"keyRef", "a"}}).value(), json(false));
  EXPECT_EQ(call("nous_oauth_status", {{"keyRef", " a"}}).value(), json(true));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("nous_oauth_clear", {{"keyRef", " a"}}).value(), json(nullptr));
  EXPECT_EQ(lookup("nous-oauth: a"), "");
  EXPECT_EQ(call("nous_oauth_status", {{"keyRef", " a"}}).value(), json(false));
}

TEST(NousOauth, DeviceLoginPollsUntilApprovedAndStoresTheTokens) {
  if (!inside(Bus::Keyring)) return;
  const std::string access = "A.eyJleHAiOjE5MDAwMDAwMDB9.s";
  Portal portal({{"/api/oauth/token",
                  {pending, slow_down,
                   answer(200, {{"access_token", access}, {"refresh_token", "r"}, {"expires_in", 5}},
                          {{"x-nous-refresh-token", "from-header"}})}}});
  FakeTime time;
  auto done = poll(" ref ", 5, 900, time);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(time.waits, (std::vector<std::uint64_t>{5, 10}));
  EXPECT_EQ(portal.bodies(), std::vector<std::string>(3, device_body));
  for (auto& r : portal.requests()) {
    EXPECT_EQ(r["path"], "/api/oauth/token");
    EXPECT_EQ(header(r, "content-type"), "application/x-www-form-urlencoded");
  }
  // The body's refresh token wins over the header's; the reference is used untrimmed.
  EXPECT_EQ(lookup("nous-oauth: ref "),
            R"({"refresh_token":"r","access_token":"A.eyJleHAiOjE5MDAwMDAwMDB9.s","expires_at":1900000000})");
  EXPECT_EQ(lookup("nous-oauth:ref"), "");
}

TEST(NousOauth, ApprovalWithoutARefreshTokenTakesTheHeaders) {
  if (!inside(Bus::Keyring)) return;
  struct Case {
    json headers;
    std::string refresh;
  } cases[] = {
      {{{"x-nous-refresh-token", "h1\tx"}}, "h1\tx"},
      {{{"x-nous-refresh-token", "caf\xc3\xa9"}}, ""},  // not printable ASCII: ignored
      {json::object(), ""},
  };
  for (const auto& c : cases) {
    Portal portal({{"/api/oauth/token", {answer(200, {{"access_token", "tok"}, {"refresh_token", " "}}, c.headers)}}});
    FakeTime time;
    ASSERT_TRUE(poll("k", 5, 900, time));
    EXPECT_EQ(nous_oauth::load_state_diag("k").value(), (NousState{c.refresh, "tok", 0})) << c.headers;
  }
}

TEST(NousOauth, PollWaitsAreClampedAndSlowDownsAreKept) {
  struct Case {
    std::uint64_t interval;
    std::vector<json> answers;
    std::vector<std::uint64_t> waits;
  } cases[] = {
      {0, {pending, denied}, {1}},
      {45, {pending, denied}, {30}},
      {7, {pending, pending, denied}, {7, 7}},
      {5, {slow_down, slow_down, slow_down, pending, denied}, {10, 15, 20, 20}},
      {28, {slow_down, slow_down, denied}, {30, 30}},
  };
  for (const auto& c : cases) {
    Portal portal({{"/api/oauth/token", c.answers}});
    FakeTime time;
    auto done = poll("k", c.interval, 900, time);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The user denied it");
    EXPECT_EQ(time.waits, c.waits) << c.interval;
  }
}

TEST(NousOauth, FailedLoginsLeaveTheEarlierTokensAsTheyWere) {
  if (!inside(Bus::Keyring)) return;
  const std::string earlier = R"({"refresh_token":"r0","access_token":"a0","expires_at":0})";
  store("nous-oauth:k", earlier);
  struct Case {
    std::vector<json> answers;
    std::uint64_t expires_in;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {{denied}, 900, "The user denied it", 1},
      {{answer(400, {{"error", "expired_token"}, {"error_description", ""}})}, 900, "expired_token", 1},
      {{html(502)}, 900, "unknown error", 1},
      {{answer(201, {{"access_token", "a"}, {"refresh_token", "r"}})}, 900, "unknown error", 1},
      {{answer(200, {{"token", "a"}})}, 900, "Token response missing access_token", 1},
      {{{{"status", 200}, {"body", std::string(1024 * 1024 + 1, ' ')}}}, 900,
       "error reading response body: more than 1048576 bytes", 1},
      {{pending}, 0, "Timed out waiting for Nous Portal approval", 1},
      {{pending, pending, pending}, 12, "Timed out waiting for Nous Portal approval", 3},
      // The deadline saturates instead of wrapping round to the past.
      {{pending, denied}, std::numeric_limits<std::uint64_t>::max(), "The user denied it", 2},
  };
  for (const auto& c : cases) {
    Portal portal({{"/api/oauth/token", c.answers}});
    FakeTime time;
    auto done = poll("k", 5, c.expires_in, time);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(portal.requests().size(), c.requests) << c.error;
    EXPECT_EQ(lookup("nous-oauth:k"), earlier) << c.error;
  }

  Portal portal({{"/api/oauth/token", {answer(200, {{"access_token", "a"}})}}});
  FakeTime time;
  for (std::string blank : {"", " \t "}) {
    auto done = poll(blank, 5, 900, time);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "key_ref is empty");
  }
  EXPECT_TRUE(portal.requests().empty());
}

TEST(NousOauth, DeviceStartReadsTheCodeOrSaysWhyNot) {
  json code = {{"device_code", "dc"}, {"user_code", "UC"}, {"verification_uri_complete", "https://x/a?c=UC"}};
  {
    json odd = code;
    odd["interval"] = "7";
    odd["extra"] = true;
    Portal portal({{"/api/oauth/device/code", {answer(200, odd)}}});
    auto r = test_support::call_text("nous_device_start");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"deviceCode":"dc","userCode":"UC","verificationUriComplete":"https://x/a?c=UC","interval":5,"expiresIn":900})");
    auto req = portal.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["path"], "/api/oauth/device/code");
    EXPECT_EQ(req[0]["body"], client_field + "&scope=inference%3Ainvoke");
    EXPECT_EQ(header(req[0], "host"), portal_host);
  }
  for (json interval : {json(2.5), json(-1), json(nullptr)}) {
    json c = code;
    c["interval"] = interval;
    c["expires_in"] = 600;
    Portal portal({{"/api/oauth/device/code", {answer(200, c)}}});
    auto d = block_on(nous_oauth::nous_device_start());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->interval, 5u) << interval;
    EXPECT_EQ(d->expiresIn, 600u);
  }

  std::string long_body;
  for (int i = 0; i < 1000; ++i) long_body += "é";  // 2,000 bytes ...
  long_body = "x" + long_body;                       // ... shifted by one
  struct Case {
    json answer;
    std::string error;
  } cases[] = {
      {{{"status", 404}, {"body", "nope"}}, "device code request failed: HTTP 404 Not Found nope"},
      {{{"status", 599}, {"body", ""}}, "device code request failed: HTTP 599 <unknown status code> "},
      {{{"status", 500}, {"body", long_body}},
       "device code request failed: HTTP 500 Internal Server Error " + long_body.substr(0, 1999)},
      {answer(200, [&] { json c = code; c["device_code"] = ""; return c; }()), "device code response missing required fields"},
      {answer(200, [&] { json c = code; c["user_code"] = 5; return c; }()), "device code response missing required fields"},
      {answer(200, json::array()), "device code response missing required fields"},
  };
  for (const auto& c : cases) {
    Portal portal({{"/api/oauth/device/code", {c.answer}}});
    auto d = block_on(nous_oauth::nous_device_start());
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error(), c.error);
  }
  Portal portal({{"/api/oauth/device/code", {html(200)}}});
  auto d = block_on(nous_oauth::nous_device_start());
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().empty());
}

TEST(NousOauth, AccessTokenIsRenewedOnlyWhenDue) {
  if (!inside(Bus::Keyring)) return;
  const std::int64_t now = 1'800'000'000;
  nous_oauth::set_clock([=] { return now; });
  auto fresh = token(R"({"exp":1800003600})");
  auto stored = [](std::string r, std::string a, std::int64_t e) { return nous_oauth::serialize(NousState{r, a, e}); };
  struct Case {
    std::string stored;
    json answer;  // null: no request expected
    Result<std::string> result;
    std::string stored_after;  // empty: as before
  } cases[] = {
      {stored("r", "old", now + 121), nullptr, "old", ""},
      {stored("r", "old", 0), nullptr, "old", ""},
      {stored("r", "old", -7), nullptr, "old", ""},
      {stored("r", "old", now + 120), answer(200, {{"access_token", fresh}}), fresh, stored("r", fresh, 1800003600)},
      {stored("r", " ", 0), answer(200, {{"access_token", fresh}, {"refresh_token", "r2"}}, {{"x-nous-refresh-token", "h2"}}),
       fresh, stored("h2", fresh, 1800003600)},
      {stored("r", "old", now), answer(200, {{"access_token", "n"}, {"refresh_token", "r2"}}), "n", stored("r2", "n", 0)},
      {stored("r", "old", now), answer(400, {{"error_description", "x"}}), fail("Nous Portal: x — reconnect"), ""},
      {stored("r", "old", now), html(502), fail("Nous Portal: refresh failed — reconnect"), ""},
      {stored("r", "old", now), answer(200, {{"access_token", 5}}), fail("Refresh response missing access_token"), ""},
      {stored(" ", "old", now), nullptr, fail("Nous Portal session expired — reconnect"), ""},
  };
  for (const auto& c : cases) {
    const auto& text = c.stored;
    store("nous-oauth:p", text);
    Portal portal({{"/api/oauth/token", c.answer.is_null() ? std::vector<json>{} : std::vector<json>{c.answer}}});
    auto r = block_on(nous_oauth::access_token("p"));
    EXPECT_EQ(show(r), show(c.result)) << c.stored;
    auto requests = portal.requests();
    ASSERT_EQ(requests.size(), c.answer.is_null() ? 0u : 1u) << c.stored;
    if (!requests.empty()) {
      // The refresh token travels in the header only.
      EXPECT_EQ(requests[0]["body"], "grant_type=refresh_token&" + client_field);
      EXPECT_EQ(header(requests[0], "x-nous-refresh-token"), nous_oauth::parse(text)->refresh_token);
    }
    EXPECT_EQ(lookup("nous-oauth:p"), c.stored_after.empty() ? text : c.stored_after) << c.stored;
  }
  EXPECT_TRUE(block_on(nous_oauth::access_token("missing")).error().starts_with("No Nous Portal token in keychain"));
  store("nous-oauth: ", stored("r", "old", 0));
  EXPECT_EQ(show(block_on(nous_oauth::access_token(" "))), "error: key_ref is empty");
  nous_oauth::set_clock(nullptr);
}

TEST(NousOauth, ConcurrentRenewalsOfOneReferenceSendOneRequest) {
  if (!inside(Bus::Keyring)) return;
  store("nous-oauth:p", R"({"refresh_token":"r","access_token":"old","expires_at":1})");
  json slow = answer(200, {{"access_token", "new"}, {"refresh_token", "r2"}});
  slow["holdMs"] = 300;
  Portal portal({{"/api/oauth/token", {slow, answer(400, {{"error_description", "refresh token reused"}})}}});
  auto both = block_on([]() -> asio::awaitable<std::pair<Result<std::string>, Result<std::string>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (nous_oauth::access_token("p") && nous_oauth::access_token("p"));
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(show(both.first), "new");
  EXPECT_EQ(show(both.second), "new");
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST(NousOauth, CommandsAnswerThroughTheTestHost) {
  if (!inside(Bus::Keyring)) return;
  json code = {{"device_code", "dc"}, {"user_code", "UC"}, {"verification_uri_complete", "https://x/a"},
               {"interval", 0}, {"expires_in", 60}};
  Portal portal({{"/api/oauth/device/code", {answer(200, code)}},
                 {"/api/oauth/token", {answer(200, {{"access_token", "tok"}, {"refresh_token", "r"}})}}},
                false);
  auto home = test_support::fresh_dir("nous-host");
  child_process::Command cmd(test_paths::TEST_HOST);
  cmd.args({"--route", portal.route(), "--ca-file", certificates().ca.string()})
      .env("HOME", home.string())
      .env("XDG_DATA_HOME", (home / "data").string())
      .env("XDG_CONFIG_HOME", (home / "config").string())
      .env("XDG_CACHE_HOME", (home / "cache").string());
  cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
  auto child = cmd.spawn();
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  std::string line;
  for (char c; ::read(out.get(), &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
    } else if (line.starts_with("listening on 127.0.0.1:")) {
      break;
    } else {
      line.clear();
    }
  }
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  std::string base = "http://" + line.substr(13);

  auto post = [&](const std::string& command, const json& args) {
    http_client::Request req;
    req.method = "POST";
    req.url = base + "/ipc/" + command;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = args.dump();
    return block_on([](http_client::Request req) -> asio::awaitable<std::string> {
      auto r = co_await http_client::send(std::move(req));
      if (!r) co_return "error " + r.error();
      auto body = co_await r->read_all(1 << 20);
      co_return std::to_string(r->status()) + " " + body.value_or("?");
    }(std::move(req)));
  };
  EXPECT_EQ(post("nous_device_start", json::object()),
            R"(200 {"deviceCode":"dc","userCode":"UC","verificationUriComplete":"https://x/a","interval":0,"expiresIn":60})");
  EXPECT_EQ(post("nous_device_poll", {{"keyRef", "h"}, {"deviceCode", "dc"}, {"interval", 0}, {"expiresIn", 60}}),
            "200 null");
  EXPECT_EQ(post("nous_oauth_status", {{"keyRef", "h"}}), "200 true");
  EXPECT_EQ(lookup("nous-oauth:h"), R"({"refresh_token":"r","access_token":"tok","expires_at":0})");
  EXPECT_EQ(post("nous_oauth_clear", {{"keyRef", "h"}}), "200 null");
  EXPECT_EQ(post("nous_oauth_status", {{"keyRef", "h"}}), "200 false");
  EXPECT_EQ(post("nous_device_poll", {{"keyRef", " "}, {"deviceCode", "dc"}, {"interval", 0}, {"expiresIn", 60}}),
            "400 key_ref is empty");
  EXPECT_EQ(portal.requests().size(), 2u);
  (void)child->kill(15);
  (void)child->wait();
}
