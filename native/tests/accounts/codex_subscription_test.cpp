/*
 * Tests the reading, renewing and saving of a ChatGPT login, and the image generation that depends
 * on it, against a local server instead of the real hosts. Small helpers build tokens and login
 * documents, Home puts them where the code under test looks, and StandIn answers with scripted
 * replies and records what was sent. A typical test writes a login, calls generate(), then checks
 * the result, the recorded requests and the stored login. Environment variables, routes and the CA
 * file belong to the whole process, so Home and StandIn must stay alive until the calls that need
 * them have ended.
 */
#include "accounts/codex_subscription.hpp"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/cli_auth.hpp"
#include "canvas/canvix_image.hpp"
#include "keyring_session.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = codex_subscription;
using nlohmann::json;

// The signature part is the literal text "sig", so these tokens only work because the tested
// functions read claims without verifying a signature.
std::string jwt(const json& claims) {
  return base64::encode_url(std::string(R"({"alg":"none"})")) + "." + base64::encode_url(claims.dump()) + ".sig";
}
// Nests the members under the namespaced claim. Tests that need a claim at the top level call
// jwt() directly.
json auth_claim(json members) { return json{{cs::AUTH_CLAIM, std::move(members)}}; }
// A token for account "acct-1" that expires at `exp`.
std::string token(std::uint64_t exp, bool fedramp = false, const std::string& account = "acct-1") {
  json c = auth_claim({{"chatgpt_account_id", account}, {"chatgpt_account_is_fedramp", fedramp}});
  c["exp"] = exp;
  return jwt(c);
}
// An hour is far outside the 300 second renewal margin, so a token with this expiry is used as it
// is unless the server rejects it.
std::uint64_t later() { return cs::now_secs() + 3600; }
std::uint64_t expired() { return cs::now_secs() - 10; }

// The id token names acct-1, without the fedramp flag, whatever the access token says, so a test
// can tell which of the two a value came from. zz_unknown is there to show that members the code
// does not know survive a save.
json login(const std::string& access, std::optional<std::string> refresh = "rt-old") {
  json d = {{"auth_mode", "chatgpt"}, {"OPENAI_API_KEY", nullptr}, {"last_refresh", "2026-01-01T00:00:00Z"},
            {"tokens", {{"access_token", access}, {"id_token", token(later())}, {"zz_unknown", {3, 2, 1}}}}};
  // Without a refresh token the member is absent, not null.
  if (refresh) d["tokens"]["refresh_token"] = *refresh;
  return d;
}

// A Codex home with a login file in it, pointed at by CODEX_HOME for the test's length.
struct Home {
  // Without a document no file is written, which gives a test the "no login file" state or lets it
  // write its own text later.
  explicit Home(const std::optional<json>& doc = std::nullopt)
      : dir(test_support::fresh_dir("codex-home")), env("CODEX_HOME", dir.string()) {
    if (doc) test_support::write_file(file(), doc->dump());
  }
  fs::path file() const { return dir / "auth.json"; }
  json read() const { return json::parse(test_support::read_file(file())); }
  // dir has to be declared before env: members are initialised in declaration order, and env takes
  // its value from dir.
  fs::path dir;
  test_support::EnvVar env;
};

// Runs a coroutine to its end from ordinary test code. A spawned wrapper awaits the operation and
// sends the result through the one-shot, while the calling thread waits for up to three minutes.
template <class T>
T block_on(asio::awaitable<T> op) {
  tasks::OneShot<T> done;
  // The lambda captures nothing and takes both values as parameters on purpose. Parameters are
  // moved or copied into the coroutine frame, while captures would live in the temporary lambda
  // object, which is gone once this statement ends.
  tasks::spawn([](asio::awaitable<T> op, tasks::OneShot<T> done) -> asio::awaitable<void> {
    done.send(co_await std::move(op));
  }(std::move(op), done));
  return *done.receive_for(std::chrono::minutes(3));
}

// Input and outcome of one image request. run_generation() holds it by reference across
// suspensions, so it must outlive the coroutine.
struct Generation {
  std::string prompt, size;
  canvix_image::GeneratedImage image;
  Status result;
};
asio::awaitable<Status> run_generation(Generation& g) {
  // generate_image() reports only a Status, so the picture comes out by side effect: the reader
  // parses the reply and stores the image in g. An error returned here becomes the result of the
  // whole generation.
  cs::ImageReader read = [&g](const json& reply) -> Status {
    auto image = canvix_image::parse_openai_image(reply);
    if (!image) return fail(image.error());
    g.image = *image;
    return {};
  };
  // The status is stored as well as returned: block_on() uses the returned value, while the test
  // that spawns two generations looks at the stored one afterwards.
  g.result = co_await cs::generate_image(g.prompt, g.size, std::move(read));
  co_return g.result;
}
// Blocking form used by most tests. Errors from the session, the transport and the reader all
// arrive as the same kind of error text, which is what the tests compare.
Result<canvix_image::GeneratedImage> generate(std::string prompt = "a red fox", std::string size = "1024x1024") {
  Generation g{std::move(prompt), std::move(size), {}, {}};
  auto r = block_on(run_generation(g));
  if (!r) return fail(r.error());
  return g.image;
}

// One test CA and a certificate for both hosts, made once per process.
struct Certificates {
  fs::path ca, cert, key;
};
// The static local is filled on first use and shared by later callers. If a step throws, it stays
// uninitialised and the next call tries again.
const Certificates& certificates() {
  static Certificates c = [] {
    auto dir = test_support::fresh_dir("certs");
    Certificates c{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      auto r = test_support::run(args);
      if (r.exit_code != 0) throw std::runtime_error("openssl: " + r.err);
    };
    // The CA signs itself. -nodes leaves the key without a passphrase, so openssl does not stop to
    // ask for one. The CA key is needed only for the signing below and is therefore not part of
    // the result.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", "/CN=Vorne Test CA", "-keyout", (dir / "ca.key").string(), "-out", c.ca.string()});
    // This makes only a key and a signing request; the certificate itself comes from the x509
    // step.
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=chatgpt.com",
             "-keyout", c.key.string(), "-out", (dir / "cert.csr").string()});
    // TLS clients match the host name against the subject alternative names, so both hosts are
    // listed here. The extension file hands them to the signing step, because the request above
    // does not contain them.
    test_support::write_file(dir / "ext.cnf", "subjectAltName=DNS:chatgpt.com,DNS:auth.openai.com\n");
    openssl({"x509", "-req", "-in", (dir / "cert.csr").string(), "-CA", c.ca.string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (dir / "ext.cnf").string(),
             "-out", c.cert.string()});
    return c;
  }();
  return c;
}

// The paths serve twice: as keys of the reply script and as the filter for requests().
const std::string TOKEN_PATH = "/oauth/token";
const std::string IMAGE_PATH = "/backend-api/codex/images/generations";
// Gives the body {"data":[{"b64_json":"..."}]}. The extra pair of braces is what makes data an
// array holding one object.
json png(const std::string& b64 = "aW1hZ2U=") { return {{"data", {{{"b64_json", b64}}}}}; }

// The token and image endpoints on loopback with scripted replies; both host names are routed
// to it for this process.
class StandIn {
 public:
  // The script maps a path to a list of replies. The tests rely on them being dealt out in order,
  // with the last one repeated: a single image reply serves two generations in several tests.
  explicit StandIn(const json& script) {
    auto dir = test_support::fresh_dir("chatgpt");
    record_ = dir / "record.jsonl";
    test_support::write_file(dir / "script.json", script.dump());
    // Created empty up front, so requests() has a file to open even before anything was received.
    test_support::write_file(record_, "");
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/chatgpt_standin.mjs")
        .arg("--tls").arg(certificates().cert.string()).arg(certificates().key.string())
        .arg("--record").arg(record_.string()).arg("--script").arg((dir / "script.json").string());
    // Standard output is piped because the server announces its port there. If this constructor
    // throws later on, the destructor does not run, and dropping the child is then what ends the
    // process.
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    auto out = child_->take_stdout();
    std::string line;
    // Reading one byte at a time stops exactly at the end of the first line, and blocks until the
    // server is ready. If the process exits early, read() returns 0, the loop ends and the check
    // below throws.
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    // "listening " is 10 characters long, so "listening 40123" leaves "40123".
    port_ = line.substr(10);
    (void)http_client::set_routes(routes());
    // Trust and routes go together: the routed connections reach a server whose certificate is
    // signed by the test CA, which the system's own roots do not include.
    http_client::set_ca_file(certificates().ca.string());
  }
  // Puts the process-wide routes and CA file back before the server goes away, so a later test
  // does not reach for a dead port. wait() after the kill reaps the child.
  ~StandIn() {
    (void)http_client::set_routes({});
    http_client::set_ca_file(std::nullopt);
    (void)child_->kill(9);
    (void)child_->wait();
  }
  // Each entry reads host, port, then the address and port to connect to instead. Only the
  // connection is redirected: the recorded host is still the public name, as the renewal test
  // checks.
  std::vector<std::string> routes() const {
    return {"auth.openai.com:443:127.0.0.1:" + port_, "chatgpt.com:443:127.0.0.1:" + port_};
  }
  // Reads the whole record again on each call and keeps the lines for one path, in the order
  // recorded. The counts are totals for the life of the StandIn, so a test with several steps
  // compares against a running sum.
  std::vector<json> requests(const std::string& path) const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line); j["path"] == path) out.push_back(j);
    return out;
  }

 private:
  fs::path record_;
  std::string port_;
  std::unique_ptr<child_process::Child> child_;
};

std::string header(const json& request, const std::string& name) {
  std::string out = "<none>";
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) out = h[1];
  return out;
}

// An independent statement of the saved layout: sorted keys, two-space indent, non-ASCII text
// unescaped, no final newline. The input is the saved file itself, so this checks layout only;
// values need their own expectations.
std::string python_sorted_pretty(const fs::path& file) {
  auto r = test_support::run({"python3", "-c",
                              "import json,sys\nsys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                              "sort_keys=True, indent=2, ensure_ascii=False))",
                              file.string()});
  return r.out;
}

}  // namespace

TEST(CodexSubscription, TokenClaimsAccountIdFedrampAndExpiry) {
  // A fixed time is passed in, so the expiry cases do not depend on the clock.
  const std::uint64_t now = 1'000'000;
  auto at = [](json c) { return jwt(c); };
  // The payload is 35 bytes, which leaves 2 over after eleven groups of three, so standard base64
  // ends it with one "=". Its claims are otherwise good: were the padding accepted, account "x"
  // would be found and an exp of 1 would be due.
  std::string padded = base64::encode_url(std::string(R"({"alg":"none"})")) + "." +
                       base64::encode(json{{"exp", 1}, {"chatgpt_account_id", "x"}}.dump() + " ") + ".sig";
  ASSERT_NE(padded.find('='), std::string::npos);
  struct Case {
    std::string name, token;
    std::optional<std::string> account;
    bool fedramp, due;
  };
  // Pins three rules. A namespaced account id that is text decides, even when empty; one of
  // another type gives way to the top level. Only the boolean true counts as fedramp. A token is
  // due when exp is at most now + 300: 1,000,300 is due and 1,000,301 is not. An exp that is
  // negative, fractional or text, or a token that cannot be read, is not due.
  const std::vector<Case> cases = {
      {"namespaced first", at({{cs::AUTH_CLAIM, {{"chatgpt_account_id", "ns"}}}, {"chatgpt_account_id", "top"}}), "ns", false, false},
      {"top level second", at({{"chatgpt_account_id", "top"}}), "top", false, false},
      {"empty namespaced does not fall back", at({{cs::AUTH_CLAIM, {{"chatgpt_account_id", ""}}}, {"chatgpt_account_id", "top"}}), std::nullopt, false, false},
      {"namespaced not a string falls back", at({{cs::AUTH_CLAIM, {{"chatgpt_account_id", 7}}}, {"chatgpt_account_id", "top"}}), "top", false, false},
      {"fedramp true", at(auth_claim({{"chatgpt_account_is_fedramp", true}})), std::nullopt, true, false},
      {"fedramp as text", at(auth_claim({{"chatgpt_account_is_fedramp", "true"}})), std::nullopt, false, false},
      {"exp 300 s ahead is due", at({{"exp", now + 300}}), std::nullopt, false, true},
      {"exp 301 s ahead is not", at({{"exp", now + 301}}), std::nullopt, false, false},
      {"exp long past", at({{"exp", 0}}), std::nullopt, false, true},
      {"fractional exp", at({{"exp", 5.5}}), std::nullopt, false, false},
      {"negative exp", at({{"exp", -5}}), std::nullopt, false, false},
      {"text exp", at({{"exp", "5"}}), std::nullopt, false, false},
      {"padded payload", padded, std::nullopt, false, false},
      {"no dot", "abc", std::nullopt, false, false},
      {"payload not JSON", "a." + base64::encode_url(std::string("nope")), std::nullopt, false, false},
      {"claims not an object", at(json::array({1})), std::nullopt, false, false},
      {"no signature part", base64::encode_url(std::string("{}")) + "." + base64::encode_url(json{{"exp", 1}}.dump()), std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cs::account_id_from_token(c.token), c.account) << c.name;
    EXPECT_EQ(cs::token_is_fedramp(c.token), c.fedramp) << c.name;
    EXPECT_EQ(cs::token_needs_refresh(c.token, now), c.due) << c.name;
  }
  // The margin saturates instead of wrapping round.
  EXPECT_TRUE(cs::token_needs_refresh(jwt({{"exp", 5}}), UINT64_MAX - 1));
  EXPECT_FALSE(cs::jwt_claims(padded).has_value());
}

TEST(CodexSubscription, SessionFromTheLoginDocument) {
  // The document is passed in directly; the path only fills in an origin.
  auto session = [](json doc) { return cs::session_from({cs::FileOrigin{"/x/auth.json"}, std::move(doc)}); };
  // Each token names a different account, so the account in the session shows which source was
  // used.
  const std::string plain = token(later(), false, "from-access");
  const std::string fed = token(later(), true, "from-id");
  const std::string unfed = token(later(), false, "from-id");
  struct Case {
    std::string name;
    json doc;
    std::string error;  // empty: a session with the account and flag below
    std::string account;
    bool fedramp = false;
  };
  const char* not_chatgpt = "Codex is not connected with ChatGPT. Choose Connect with ChatGPT, not API key.";
  const char* no_access = "ChatGPT access token is missing. Reconnect with ChatGPT.";
  const char* no_account = "ChatGPT account id is missing. Reconnect with ChatGPT.";
  // The checks come in order: login mode, access token, account. The mode must match exactly,
  // while blank tests include Unicode blanks such as U+3000. The account is the stored id, then
  // the id token's, then the access token's. A stored id that is not blank is kept with its
  // surrounding spaces. The fedramp flag in either token is enough.
  const std::vector<Case> cases = {
      {"api key login", {{"auth_mode", "apikey"}, {"tokens", {{"access_token", plain}}}}, not_chatgpt},
      {"mode by case", {{"auth_mode", "ChatGPT"}, {"tokens", {{"access_token", plain}}}}, not_chatgpt},
      {"mode with blanks", {{"auth_mode", " chatgpt"}, {"tokens", {{"access_token", plain}}}}, not_chatgpt},
      {"not an object", json::array({"chatgpt"}), not_chatgpt},
      {"blank access token", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", " \t\u3000"}}}}, no_access},
      {"tokens not an object", {{"auth_mode", "chatgpt"}, {"tokens", "x"}}, no_access},
      {"no account anywhere", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", "opaque"}}}}, no_account},
      {"stored id wins", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", plain}, {"id_token", unfed}, {"account_id", " stored "}}}}, "", " stored "},
      {"blank stored id falls to id token", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", plain}, {"id_token", unfed}, {"account_id", "  "}}}}, "", "from-id"},
      {"access token last", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", plain}, {"id_token", "junk"}}}}, "", "from-access"},
      {"fedramp from the access token", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", token(later(), true)}, {"id_token", unfed}}}}, "", "from-id", true},
      {"fedramp from the id token", {{"auth_mode", "chatgpt"}, {"tokens", {{"access_token", plain}, {"id_token", fed}}}}, "", "from-id", true},
  };
  for (const auto& c : cases) {
    auto s = session(c.doc);
    if (!c.error.empty()) {
      // On an unexpected success this compares a marker text, so error() is not called on a result
      // that holds a session.
      EXPECT_EQ(s ? "<session>" : s.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(s->account_id, c.account) << c.name;
    EXPECT_EQ(s->fedramp, c.fedramp) << c.name;
  }
  auto s = session(login(" tok "));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access_token, " tok ");  // used as stored
  EXPECT_EQ(s->refresh_token, "rt-old");
  EXPECT_EQ(s->document["tokens"]["zz_unknown"], json({3, 2, 1}));
}

TEST(CodexSubscription, LoginFileReadingAndStatus) {
  {
    // An empty CODEX_HOME counts as unset: the login under HOME is read, never one in the
    // working directory.
    auto cwd = test_support::fresh_dir("cwd");
    // A decoy: if the empty variable were joined as a path, the result would be the relative
    // auth.json, which is this file.
    test_support::write_file(cwd / "auth.json", "{}");
    auto home = test_support::fresh_dir("home");
    fs::create_directories(home / ".codex");
    test_support::write_file(home / ".codex/auth.json", login(token(later())).dump());
    test_support::EnvVar h("HOME", home.string()), c("CODEX_HOME", "");
    auto old = fs::current_path();
    fs::current_path(cwd);
    auto stored = cs::read_auth_document();
    // The working directory belongs to the process, so it is restored before the ASSERT, which
    // would leave the test on failure.
    fs::current_path(old);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(std::get<cs::FileOrigin>(stored->origin).path, home / ".codex/auth.json");
  }
  {
    test_support::EnvVar h("HOME", std::nullopt), u("USERPROFILE", std::nullopt), c("CODEX_HOME", std::nullopt);
    EXPECT_EQ(cs::read_auth_document().error(), "home directory is unavailable");
  }
  Home home;
  auto status = [] { return cs::to_json(cs::status()).dump(); };
  test_support::write_file(home.file(), "{\"auth_mode\": ");
  EXPECT_EQ(cs::read_auth_document().error(), "Codex auth.json is not valid JSON");
  // The byte 0xff cannot occur in UTF-8. It is reported as a read failure, not as bad JSON, which
  // separates this case from the truncated document above.
  test_support::write_file(home.file(), "{\"a\":\"\xff\"}");
  EXPECT_TRUE(cs::read_auth_document().error().starts_with("could not read Codex credentials: ")) << status();
  fs::remove(home.file());
  // A directory in the file's place is an error too; it does not count as a missing login.
  fs::create_directory(home.file());
  EXPECT_TRUE(cs::read_auth_document().error().starts_with("could not read Codex credentials: ")) << status();
  fs::remove(home.file());

  // Whole texts are compared, so the member order matters as well: detail comes first, which is
  // not alphabetical. An expired token is still ready when a refresh token is stored, because it
  // can be renewed on use.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"auth_mode", "apikey"}},
       R"({"detail":"Codex is not connected with ChatGPT. Choose Connect with ChatGPT, not API key.","auth_mode":"apikey","subscription_ready":false,"image_ready":false})"},
      {login(token(expired()), std::nullopt),
       R"({"detail":"ChatGPT session expired and cannot be refreshed. Reconnect with ChatGPT.","auth_mode":"chatgpt","subscription_ready":false,"image_ready":false})"},
      {login(token(expired())),
       R"({"detail":"Ready · ChatGPT subscription powers chat + image generation.","auth_mode":"chatgpt","subscription_ready":true,"image_ready":true})"},
  };
  for (const auto& [doc, want] : cases) {
    test_support::write_file(home.file(), doc.dump());
    EXPECT_EQ(status(), want);
  }
}

TEST(CodexSubscriptionKeychain, FileWinsAndTheEntryIsTheFallback) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  Home home;
  // The expected hash comes from sha256sum instead of the code under test. printf %s adds no
  // newline, which would change the hash, and passing the path as an argument spares it from shell
  // quoting.
  auto sha = test_support::run({"sh", "-c", "printf %s \"$1\" | sha256sum", "sh", fs::canonical(home.dir).string()});
  // The account is the prefix plus the first 16 hex digits of the hash, that is its first 8 bytes.
  std::string account = "cli|" + sha.out.substr(0, 16);
  EXPECT_EQ(cs::keychain_account(home.dir), account);
  // A home that does not resolve is hashed as written.
  EXPECT_EQ(cs::keychain_account("/no/such/home/../x"),
            "cli|" + test_support::run({"sh", "-c", "printf %s /no/such/home/../x | sha256sum"}).out.substr(0, 16));

  EXPECT_EQ(cs::read_auth_document().error(), cs::NOT_FOUND);
  auto store = [&](const std::string& secret) {
    auto r = keyring_session::secret_tool({"store", "--label=Codex", "service", "Codex Auth", "account", account}, secret);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  store("{not json");
  EXPECT_EQ(cs::read_auth_document().error(), "Codex keyring credentials are not valid JSON");

  json doc = login(token(later()));
  // Stored indented, while the final comparison is with compact text, so the match can only come
  // from save_document() rewriting the entry.
  store(doc.dump(2));
  auto stored = cs::read_auth_document();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(std::get<cs::KeychainOrigin>(stored->origin).account, account);
  EXPECT_EQ(stored->document, doc);

  // Written back compactly to the entry only; no file appears.
  doc["tokens"]["access_token"] = "new";
  ASSERT_TRUE(cs::save_document(stored->origin, doc));
  auto entry = keychain::Entry::open("Codex Auth", account);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->read(), doc.dump());
  EXPECT_FALSE(fs::exists(home.file()));

  // A file, even a broken one, wins over the entry.
  test_support::write_file(home.file(), "[");
  EXPECT_EQ(cs::read_auth_document().error(), "Codex auth.json is not valid JSON");
}

TEST(CodexSubscription, SavedFileIsSortedPrivateAndKeepsUnknownMembers) {
  Home home(login(token(later())));
  ::chmod(home.file().c_str(), 0644);
  auto stored = cs::read_auth_document();
  ASSERT_TRUE(stored);
  // The arguments are access, refresh and id token, then account. The nullopt leaves the stored
  // refresh token in place, as checked below.
  ASSERT_TRUE(cs::set_token_fields(stored->document, "at-new", std::nullopt, "id-new", "acct-9"));
  ASSERT_TRUE(cs::save_document(stored->origin, stored->document));
  EXPECT_EQ(test_support::read_file(home.file()), python_sorted_pretty(home.file()));
  auto doc = home.read();
  EXPECT_EQ(doc["tokens"]["refresh_token"], "rt-old");
  EXPECT_EQ(doc["tokens"]["zz_unknown"], json({3, 2, 1}));
  EXPECT_EQ(doc["last_refresh"], "2026-01-01T00:00:00Z");
  struct stat st;
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  // The file was widened to 0644 above, so 0600 shows that saving sets its own mode and does not
  // carry over the old one.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::directory_iterator(home.dir)->path(), home.file());  // no temporary left

  // Missing directories are made private; a leftover temporary that is a symbolic link is
  // replaced, never followed.
  auto deep = home.dir / "a/b/auth.json";
  auto target = home.dir / "target";
  test_support::write_file(target, "keep");
  fs::create_directories(deep.parent_path());
  // The temporary name contains the process id, which the test can predict because the save runs
  // in this same process. Writing through the link would replace "keep" in the target.
  fs::create_symlink(target, deep.parent_path() / (".auth.json.vorne-" + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(cs::save_document(cs::FileOrigin{deep}, doc));
  EXPECT_EQ(test_support::read_file(target), "keep");
  auto fresh = home.dir / "c/d/auth.json";
  ASSERT_TRUE(cs::save_document(cs::FileOrigin{fresh}, doc));
  ASSERT_EQ(::stat((home.dir / "c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Members of the wrong type are refused with an error and not overwritten.
  json not_object = json::array();
  EXPECT_EQ(cs::set_token_fields(not_object, "a", {}, {}, "b").error(), "Codex credentials must be a JSON object");
  json bad_tokens = {{"tokens", 1}};
  EXPECT_EQ(cs::set_token_fields(bad_tokens, "a", {}, {}, "b").error(), "Codex credential tokens must be a JSON object");
}

TEST(CodexImage, ConcurrentGenerationsRenewOnceAndWriteBack) {
  // The new access token names another account than the stored id token, which shows below that
  // the id token has precedence.
  const std::string renewed = token(later(), false, "acct-new");
  // The delay holds the first renewal open for 200 ms, so the second generation meets it while it
  // is still running. Both start from the same expired token, yet only one token request may be
  // sent.
  StandIn standin(json{{TOKEN_PATH, {{{"json", {{"access_token", renewed}, {"refresh_token", "rt-new"}}}, {"delayMs", 200}}}},
                   {IMAGE_PATH, {{{"json", png()}}}}});
  Home home(login(token(expired())));
  Generation a{"a red fox", "1024x1024", {}, {}}, b{"a blue fox", "512x512", {}, {}};
  tasks::OneShot<int> done_a, done_b;
  // The Generation is passed by reference, so a and b must live until both have reported. Their
  // fields are read only after the one-shots arrive, since the coroutines write them until then.
  auto start = [](Generation& g, tasks::OneShot<int> done) {
    tasks::spawn([](Generation& g, tasks::OneShot<int> done) -> asio::awaitable<void> {
      co_await run_generation(g);
      done.send(0);
    }(g, done));
  };
  start(a, done_a);
  start(b, done_b);
  ASSERT_TRUE(done_a.receive_for(std::chrono::minutes(2)));
  ASSERT_TRUE(done_b.receive_for(std::chrono::minutes(2)));
  ASSERT_TRUE(a.result) << a.result.error();
  ASSERT_TRUE(b.result) << b.result.error();
  EXPECT_EQ(a.image, (canvix_image::GeneratedImage{"aW1hZ2U=", "image/png"}));

  auto tokens = standin.requests(TOKEN_PATH);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["body"],
            R"({"client_id":"app_EMoamEEZ73f0CkXaXp7hrann","grant_type":"refresh_token","refresh_token":"rt-old"})");
  EXPECT_EQ(tokens[0]["host"], "auth.openai.com");
  EXPECT_EQ(header(tokens[0], "Authorization"), "<none>");
  auto images = standin.requests(IMAGE_PATH);
  ASSERT_EQ(images.size(), 2u);
  for (auto& r : images) {
    EXPECT_EQ(header(r, "Authorization"), "Bearer " + renewed);
    EXPECT_EQ(header(r, "chatgpt-account-id"), "acct-1");  // the id token still names acct-1
    EXPECT_EQ(header(r, "x-openai-fedramp"), "<none>");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
  // The two requests may arrive in either order, so the bodies are compared as a set.
  std::set<std::string> bodies = {images[0]["body"], images[1]["body"]};
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"model":"gpt-image-2","n":1,"prompt":"a red fox","size":"1024x1024"})",
                                           R"({"model":"gpt-image-2","n":1,"prompt":"a blue fox","size":"512x512"})"}));

  auto doc = home.read();
  EXPECT_EQ(doc["tokens"]["access_token"], renewed);
  EXPECT_EQ(doc["tokens"]["refresh_token"], "rt-new");
  // login() stores no account_id; the renewal has written the one it resolved.
  EXPECT_EQ(doc["tokens"]["account_id"], "acct-1");
  EXPECT_EQ(doc["tokens"]["zz_unknown"], json({3, 2, 1}));
  EXPECT_EQ(test_support::read_file(home.file()), python_sorted_pretty(home.file()));
}

TEST(CodexImage, RefreshFailuresNameTheCauseAndLeaveTheLoginAlone) {
  // error_description is preferred to message. A description that is not text does not fall
  // through to message but gives the general advice. A body that is not JSON is reported by its
  // HTTP status, even for 200. A blank access token fails the renewal, and the refresh token sent
  // along with it is not saved.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"status", 400}, {"json", {{"error_description", "bad"}, {"message", "other"}}}}, "ChatGPT token refresh failed: bad"},
      {{{"status", 401}, {"json", {{"error", json::object()}}}}, "ChatGPT token refresh failed: Reconnect with ChatGPT."},
      {{{"status", 403}, {"json", {{"error_description", 5}, {"message", "m"}}}}, "ChatGPT token refresh failed: Reconnect with ChatGPT."},
      {{{"status", 400}, {"json", {{"message", "by message"}}}}, "ChatGPT token refresh failed: by message"},
      {{{"status", 502}, {"text", "<html>Bad Gateway</html>"}}, "ChatGPT token refresh returned HTTP 502 Bad Gateway"},
      {{{"status", 200}, {"text", ""}}, "ChatGPT token refresh returned HTTP 200 OK"},
      {{{"status", 599}, {"text", "?"}}, "ChatGPT token refresh returned HTTP 599 <unknown status code>"},
      {{{"status", 200}, {"json", {{"access_token", "  "}, {"refresh_token", "rt-new"}}}}, "ChatGPT token refresh did not return an access token"},
  };
  // The replies stand in the order of the cases, so each case must use up exactly one token
  // request; an extra or missing one would shift all the replies after it.
  json replies = json::array();
  for (auto& c : cases) replies.push_back(c.first);
  StandIn standin(json{{TOKEN_PATH, replies}, {IMAGE_PATH, {{{"json", png()}}}}});
  // Compact text, whereas a save writes indented text, so even a save with unchanged values would
  // show up in the byte comparison.
  const std::string before = login(token(expired())).dump();
  Home home;
  for (const auto& [reply, want] : cases) {
    test_support::write_file(home.file(), before);
    EXPECT_EQ(generate().error(), want) << reply.dump();
    EXPECT_EQ(test_support::read_file(home.file()), before);
  }
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), cases.size());
  EXPECT_TRUE(standin.requests(IMAGE_PATH).empty());

  // Without a refresh token nothing is sent at all.
  test_support::write_file(home.file(), login(token(expired()), std::nullopt).dump());
  EXPECT_EQ(generate().error(), cs::CANNOT_REFRESH);
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), cases.size());
}

TEST(CodexImage, HeadersFollowTheSession) {
  StandIn standin(json{{IMAGE_PATH, {{{"json", png()}}}}});
  Home home;
  auto doc = login(token(later()));
  doc["tokens"]["id_token"] = token(later(), true);
  test_support::write_file(home.file(), doc.dump());
  ASSERT_TRUE(generate());
  EXPECT_EQ(header(standin.requests(IMAGE_PATH).back(), "x-openai-fedramp"), "true");

  // A tab may stand in a header value; a line feed may not, and then nothing is sent.
  const std::string tabbed = token(later()) + "\tz";
  doc = login(tabbed);
  test_support::write_file(home.file(), doc.dump());
  ASSERT_TRUE(generate());
  EXPECT_EQ(header(standin.requests(IMAGE_PATH).back(), "Authorization"), "Bearer " + tabbed);
  EXPECT_EQ(header(standin.requests(IMAGE_PATH).back(), "x-openai-fedramp"), "<none>");
  doc["tokens"]["account_id"] = "acct\nx";
  test_support::write_file(home.file(), doc.dump());
  EXPECT_EQ(generate().error(), "ChatGPT account id contains invalid characters");
  // The bad account id is still in the document, so this error also shows that the access token is
  // checked first. The text is no JWT and has no expiry, hence no renewal is tried.
  doc["tokens"]["access_token"] = "tok\x7f";
  test_support::write_file(home.file(), doc.dump());
  EXPECT_EQ(generate().error(), "ChatGPT access token contains invalid characters");
  EXPECT_EQ(standin.requests(IMAGE_PATH).size(), 2u);

  EXPECT_EQ(generate("  \n ").error(), "image prompt is empty");
  // The account permit comes first: while a sign-out holds it, its text wins.
  auto signout = cli_auth::change_account("codex_cli");
  ASSERT_TRUE(signout);
  EXPECT_EQ(generate("  ").error(), "Account sign-out is in progress. Wait and retry.");
}

TEST(CodexImage, UnauthorizedReplyRenewsOnceAndRetriesOnce) {
  const std::string renewed = token(later(), false, "acct-1");
  // The first generation takes the first 401 and the picture, the second takes "still no" and
  // "never", and the third takes the plain text. That makes five image requests. The single token
  // reply serves both renewals.
  StandIn standin(json{{TOKEN_PATH, {{{"json", {{"access_token", renewed}}}}}},
                   {IMAGE_PATH, {{{"status", 401}, {"json", {{"error", {{"message", "expired token"}}}}}},
                                 {{"json", png("c2Vjb25k")}},
                                 {{"status", 401}, {"json", {{"error", {{"message", "still no"}}}}}},
                                 {{"status", 401}, {"json", {{"error", {{"message", "never"}}}}}},
                                 {{"status", 401}, {"text", "nope"}}}}});
  // The stored token has an hour left, so only the 401 can cause the renewal.
  const json first = login(token(later()));
  Home home(first);
  auto image = generate();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->b64, "c2Vjb25k");
  auto images = standin.requests(IMAGE_PATH);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(header(images[1], "Authorization"), "Bearer " + renewed);
  ASSERT_EQ(standin.requests(TOKEN_PATH).size(), 1u);
  // The reply carried only an access token: the old refresh and id tokens stay.
  EXPECT_EQ(home.read()["tokens"]["refresh_token"], "rt-old");
  EXPECT_EQ(home.read()["tokens"]["id_token"], first["tokens"]["id_token"]);

  // A second 401 ends with the reader's text for it; the renewal sees the stored token
  // unchanged and renews again.
  EXPECT_EQ(generate().error(), "never");
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), 2u);
  // A 401 that is not JSON is not retried.
  EXPECT_EQ(generate().error(), "ChatGPT image generation returned HTTP 401 Unauthorized with invalid JSON");
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), 2u);
  EXPECT_EQ(standin.requests(IMAGE_PATH).size(), 5u);
}

TEST(CodexImage, ReplySizeLimitAndFailureTexts) {
  // The limit is 64 × 1024 × 1024 = 67,108,864 bytes for the whole body. One byte more is refused
  // when the length is declared, and also when the body is chunked, where the size shows only as
  // data arrives. The calls below take the replies in this order.
  StandIn standin(json{{IMAGE_PATH,
                    {{{"declareLength", 67'108'865}},
                     {{"image", 67'108'864}},
                     {{"image", 67'108'865}, {"chunked", true}},
                     {{"status", 500}, {"json", {{"error", {{"message", "quota"}}}}}},
                     {{"status", 200}, {"json", {{"data", json::array()}}}},
                     {{"status", 200}, {"json", {{"data", {{{"url", "https://img.test/1.png"}}}}}}},
                     {{"status", 503}, {"json", png()}},
                     {{"status", 502}, {"text", "<html>"}}}}});
  Home home(login(token(later())));
  EXPECT_EQ(generate().error(), "image provider response exceeded 64 MB");
  auto exact = generate();
  ASSERT_TRUE(exact) << exact.error();
  // The JSON around the picture takes 26 bytes, leaving 67,108,838 for the base64 text in a body
  // of exactly the limit.
  EXPECT_EQ(exact->b64.size(), 67'108'864u - std::string(R"({"data":[{"b64_json":""}]})").size());
  EXPECT_EQ(generate().error(), "image provider response exceeded 64 MB");
  // A message in the error body is preferred to the HTTP status. The 503 below carries a valid
  // picture and still fails, because the status counts.
  EXPECT_EQ(generate().error(), "quota");
  EXPECT_EQ(generate().error(), "no image data in response (expected data[0].b64_json)");
  EXPECT_EQ(generate().error(),
            "provider returned an image URL instead of base64 (https://img.test/1.png). Set the model's image format "
            "to b64_json, or try gpt-image-1.");
  EXPECT_EQ(generate().error(), "ChatGPT image generation returned HTTP 503 Service Unavailable");
  EXPECT_EQ(generate().error(), "ChatGPT image generation returned HTTP 502 Bad Gateway with invalid JSON");
}

TEST(CodexImage, RenewedTokensSurviveAFailedWriteBack) {
  const std::string renewed = token(later(), false, "acct-1");
  StandIn standin(json{{TOKEN_PATH, {{{"json", {{"access_token", renewed}, {"refresh_token", "rt-new"}}}}}},
                   {IMAGE_PATH, {{{"json", png()}}}}});
  const std::string before = login(token(expired())).dump();
  Home home;
  test_support::write_file(home.file(), before);
  // A directory where the temporary file goes makes every write-back fail.
  auto blocker = home.dir / (".auth.json.vorne-" + std::to_string(::getpid()) + ".tmp");
  fs::create_directory(blocker);
  // The first call renews and cannot save; the second finds the old expired token still in the
  // file and has to use the tokens kept in memory.
  ASSERT_TRUE(generate());
  ASSERT_TRUE(generate());
  EXPECT_EQ(test_support::read_file(home.file()), before);
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), 1u);  // the kept tokens served the second one
  for (auto& r : standin.requests(IMAGE_PATH)) EXPECT_EQ(header(r, "Authorization"), "Bearer " + renewed);

  fs::remove(blocker);
  // With the way clear, this call writes the kept tokens to the file without another token
  // request.
  ASSERT_TRUE(generate());
  EXPECT_EQ(home.read()["tokens"]["access_token"], renewed);
  EXPECT_EQ(home.read()["tokens"]["refresh_token"], "rt-new");
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), 1u);
}

TEST(CodexImage, CommandLineToolGeneratesAndReportsStatus) {
  StandIn standin(json{{IMAGE_PATH, {{{"json", png()}}}}});
  Home home(login(token(later())));
  std::vector<std::string> argv = {test_paths::CODEX_IMAGE};
  // The tool is a separate process, so the routes and CA file set in this one do not reach it and
  // are given as options.
  for (auto& r : standin.routes()) argv.insert(argv.end(), {"--route", r});
  argv.insert(argv.end(), {"--ca-file", certificates().ca.string()});
  // Emptied so that a proxy configured around the test run does not come between the tool and the
  // local server.
  const std::vector<std::string> env = {"CODEX_HOME=" + home.dir.string(), "https_proxy=", "HTTPS_PROXY=",
                                        "all_proxy=", "ALL_PROXY="};
  auto gen = argv;
  gen.insert(gen.end(), {"a fox", "256x256"});
  auto r = test_support::run(gen, "", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"b64\":\"aW1hZ2U=\",\"mime\":\"image/png\"}\n");
  auto s = test_support::run({test_paths::CODEX_IMAGE, "--status"}, "", env);
  EXPECT_EQ(s.out, R"({"detail":"Ready · ChatGPT subscription powers chat + image generation.","auth_mode":"chatgpt","subscription_ready":true,"image_ready":true})"
                   "\n");
  fs::remove(home.file());
  // With no file the tool turns to the keyring, and the bus address leads nowhere, so the error is
  // about unavailable storage and not about a missing login. The tool prints it on standard output
  // and exits with 1.
  auto missing = test_support::run({test_paths::CODEX_IMAGE, "--route", standin.routes()[0], "p", "s"}, "",
                                   {"CODEX_HOME=" + home.dir.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.starts_with("error Codex credential storage is unavailable: ")) << missing.out;
}

TEST(CodexImage, TheCodexToolAcceptsTheRenewedLogin) {
  const std::string codex = std::string(test_paths::FAKES) + "/../peers/codex/node_modules/.bin/codex";
  const std::string renewed = token(later(), false, "acct-1");
  // This reply carries a new id token as well, so all three tokens in the file come from the
  // renewal before the other tool reads it.
  StandIn standin(json{{TOKEN_PATH, {{{"json", {{"access_token", renewed}, {"id_token", token(later())}, {"refresh_token", "rt-2"}}}}}},
                       {IMAGE_PATH, {{{"json", png()}}}}});
  Home home(login(token(expired())));
  ASSERT_TRUE(generate());
  ASSERT_EQ(home.read()["tokens"]["access_token"], renewed);
  auto r = test_support::run({codex, "login", "status"}, "", {"CODEX_HOME=" + home.dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Both streams are searched, so it does not matter which one the tool writes to.
  EXPECT_NE((r.out + r.err).find("Logged in using ChatGPT"), std::string::npos) << r.out << r.err;
  // And a login file it accepts is one we read.
  EXPECT_EQ(cs::status().detail, cs::READY);
}

TEST(CodexImage, ATokenAlreadyReplacedIsUsedWithoutRenewal) {
  StandIn standin(json{{TOKEN_PATH, {{{"json", {{"access_token", "never"}}}}}}});
  // Even an expired stored token: somebody else replaced the rejected one, so it is taken as it is.
  const std::string stored = token(expired());
  Home home(login(stored));
  auto client = cs::make_client();
  ASSERT_TRUE(client);
  // The rejected token differs from the stored one, so the stored one is returned without a
  // request. The next call names the stored token itself as rejected, and that is what triggers
  // the single renewal.
  auto s = block_on(cs::session_after_unauthorized(*client, "the rejected token"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->access_token, stored);
  auto again = block_on(cs::session_after_unauthorized(*client, stored));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->access_token, "never");
  EXPECT_EQ(standin.requests(TOKEN_PATH).size(), 1u);
}

TEST(CodexSubscriptionKeychain, ARenewedKeychainLoginIsWrittenBackToTheEntryOnly) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  const std::string renewed = token(later(), false, "acct-1");
  StandIn standin(json{{TOKEN_PATH, {{{"json", {{"access_token", renewed}, {"refresh_token", "rt-new"}}}}}},
                       {IMAGE_PATH, {{{"json", png()}}}}});
  Home home;
  auto entry = keychain::Entry::open("Codex Auth", cs::keychain_account(home.dir));
  ASSERT_TRUE(entry);
  json doc = login(token(expired()));
  ASSERT_TRUE(entry->write(doc.dump(2)));
  ASSERT_TRUE(generate());
  auto secret = entry->read();
  ASSERT_TRUE(secret);
  // The expected entry is the original document with only the renewed members changed. Comparing
  // whole texts also shows that nothing else was lost or added.
  doc["tokens"]["access_token"] = renewed;
  doc["tokens"]["refresh_token"] = "rt-new";
  doc["tokens"]["account_id"] = "acct-1";
  EXPECT_EQ(*secret, doc.dump());  // compact, sorted, unknown members kept
  EXPECT_FALSE(fs::exists(home.file()));
  EXPECT_EQ(header(standin.requests(IMAGE_PATH).at(0), "Authorization"), "Bearer " + renewed);
}
