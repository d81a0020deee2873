// The Spotify login, its storage and renewal, playback and control, against a loopback TLS
// stand-in of the accounts service and Web API (tests/fakes/spotify_standin.mjs) reached through
// the HTTP client's routes and a test CA, with gnome-keyring in a private session. The callback
// port is fixed, so every test that listens on it holds one lock file while it does.
#include "music/spotify.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "host_process.hpp"
#include "keyring_session.hpp"
#include "net_fixtures.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using keyring_session::Bus;
using keyring_session::inside;
using nlohmann::json;
using spotify::SpotifyAuth;
using test_net::block_on;

const std::string accounts_host = "accounts.spotify.com";
const std::string api_host = "api.spotify.com";
const std::string em_dash = "\xE2\x80\x94";

// Made once and shared by every StandIn in the process. One certificate covers both host names
// because a single listener plays both services.
const test_net::Certificates& certificates() {
  static const auto c = test_net::make_certificates(accounts_host, {api_host});
  return c;
}

// The stand-in answering `script` (path → answers); while it lives, this process's requests
// for both hosts go to it.
class StandIn {
 public:
  using Script = std::map<std::string, std::vector<json>>;
  explicit StandIn(const Script& script) {
    auto dir = test_support::fresh_dir("spotify-standin");
    record_ = dir / "record.jsonl";
    test_support::write_file(dir / "script.json", json(script).dump());
    const auto& certs = certificates();
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/spotify_standin.mjs")
        .args({"--tls", certs.cert.string(), certs.key.string(), "--script", (dir / "script.json").string(),
               "--record", record_.string()});
    // If the constructor throws further down, ~StandIn() does not run, but the child_ member is
    // still destroyed and takes the process with it.
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    // The child picks its own port and prints it on its first line, so this read also waits until
    // it is listening. If it exits early the read ends, the line lacks the prefix and the
    // constructor throws.
    auto out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    // "listening " is 10 characters long, so "listening 41234" gives 41234.
    port = std::stoi(line.substr(10));
    EXPECT_TRUE(http_client::set_routes(routes()));
    http_client::set_ca_file(certs.ca.string());
  }
  // The routes and the CA file are settings of the whole process. Left in place, they would send a
  // later test's requests to a port nobody serves.
  ~StandIn() {
    (void)http_client::set_routes({});
    http_client::set_ca_file(std::nullopt);
    (void)child_->kill(9);
    (void)child_->wait();
  }

  std::vector<std::string> routes() const {
    auto to = ":443:127.0.0.1:" + std::to_string(port);
    return {accounts_host + to, api_host + to};
  }

  // Reads the record afresh each time, so a list taken earlier does not grow with later requests.
  // A record file that does not exist yet reads as no requests.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // "METHOD url" of every request, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r["method"].get<std::string>() + " " + r["url"].get<std::string>());
    return out;
  }

  int port = 0;

 private:
  fs::path record_;
  std::unique_ptr<child_process::Child> child_;
};

// Header names are compared without regard to case, as HTTP requires, and the first match is
// returned. The marker for a missing header keeps it apart from one that is present but empty.
std::string header(const json& request, const std::string& name) {
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return "<none>";
}

json answer(int status, json body) { return {{"status", status}, {"json", std::move(body)}}; }
json text_answer(int status, std::string body) { return {{"status", status}, {"body", std::move(body)}}; }

// The database path the login file sits beside, in a fresh folder.
fs::path use_db_dir(std::optional<test_support::EnvVar>& var) {
  auto dir = test_support::fresh_dir("spotify-db");
  // The variable is kept in the caller's optional, so it lasts as long as the caller wants and can
  // be ended early with reset(). Only the folder is made; no database file is needed for the login
  // file to sit beside it.
  var.emplace("VORNE_DB_PATH", (dir / "vorne.db").string());
  return dir;
}

// Puts a value or its error into one string, so a single comparison checks both which of the two
// it is and what it says.
std::string show(const Result<std::string>& r) { return r ? *r : "error: " + r.error(); }
std::string show(const Status& s) { return s ? "ok" : "error: " + s.error(); }

// The fixed "now" of the tests that use FixedClock. A lifetime of 3,600 s therefore gives the
// 1800003600 seen in the expected logins.
constexpr std::int64_t T = 1'800'000'000;
struct FixedClock {
  // The clock is shared by the process; the destructor sets it to nullptr so that the fixed time
  // ends with the test.
  FixedClock() { spotify::set_clock([] { return T; }); }
  ~FixedClock() { spotify::set_clock(nullptr); }
};

// A login whose access token is good for an hour.
SpotifyAuth good_login() { return {"cid", "R1", "A1", T + 3600}; }

std::string keychain_secret() { return keyring_session::lookup(spotify::KEYCHAIN_ACCOUNT); }

// Keeps the permission bits and drops the file type; a file that cannot be read gives 0. stat()
// follows links, so a caller that cares about the link itself has to check for it separately.
unsigned file_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---- the callback port ----------------------------------------------------------------------

// Held while a test listens on the fixed callback port; other test processes wait for it.
class PortLock {
 public:
  PortLock() {
    fd_ = ::open("/tmp/vorne-spotify-callback-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Waits until any other holder lets go. The lock belongs to the open descriptor, so closing it
    // is enough to release it, and the kernel does the same if the process dies.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Returns a connected descriptor that the caller must close, or -1 when nothing is listening.
int connect_callback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(spotify::CALLBACK_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on a fresh connection to the callback port, ends its side of the connection
// and reads the answer to its end.
std::string browse(std::string_view bytes) {
  int fd = connect_callback_port();
  // A marker instead of an empty string, so that a port nobody listens on is not mistaken for a
  // connection closed without an answer.
  if (fd < 0) return "<no connection>";
  host_process::send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = host_process::recv_some(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Whether the callback port can be bound (nothing holds it).
bool port_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections the tests have just finished can linger on the port and would make a plain bind
  // fail. With this option only a socket still in use keeps the port taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(spotify::CALLBACK_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen() is tried as well because with address reuse a bind alone can succeed beside another
  // socket that is bound but not yet listening.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The fake opener first on PATH, logging every URL it is given.
struct FakeOpener {
  FakeOpener()
      : log(test_support::fresh_dir("opener") / "urls.log"),
        path("PATH", std::string(test_paths::FAKES) + "/opener:" + std::getenv("PATH")),
        log_var("FAKE_OPENER_LOG", log.string()) {}
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The first URL, once the opener has run (20 s at most).
  std::string wait_url() const {
    for (int i = 0; i < 400; ++i) {
      auto u = urls();
      if (!u.empty()) return u[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  fs::path log;
  test_support::EnvVar path, log_var;
};

// Looks for "&key=", so the first parameter, the one after "?", is not found. The value is
// returned still percent-encoded. The + 2 skips the "&" and the "=". For the last parameter find()
// gives npos, the length comes out huge, and substr() stops at the end of the string.
std::string query_value(const std::string& url, const std::string& key) {
  auto at = url.find("&" + key + "=");
  if (at == std::string::npos) return "";
  auto start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

// A connect running on the task runtime while the test plays the browser.
struct Attempt {
  // The lambda captures nothing and takes its data as parameters, which are copied into the
  // coroutine's own frame. Captures would live in the temporary lambda, which is gone by the time
  // the coroutine resumes.
  explicit Attempt(std::string client_id) {
    tasks::spawn([](std::string id, tasks::OneShot<Result<spotify::SpotifyStatus>> done) -> asio::awaitable<void> {
      done.send(co_await spotify::spotify_connect(std::move(id)));
    }(std::move(client_id), done));
  }
  // The error text, or "connected" / "not connected".
  std::string result() {
    // Three layers are unpacked in turn: no answer within 60 s, an answer that is an error, and a
    // status. Each gives its own text, so a hang is not confused with a refusal.
    auto r = done.receive_for(std::chrono::seconds(60));
    if (!r) return "<no answer>";
    if (!*r) return r->error();
    return (*r)->connected ? "connected" : "not connected";
  }
  tasks::OneShot<Result<spotify::SpotifyStatus>> done;
};

// The S256 challenge of a verifier as openssl computes it.
std::string openssl_challenge(const std::string& verifier) {
  // The verifier is passed as the argument $1 and not pasted into the script, so the shell does
  // not interpret it. openssl writes ordinary base64, so tr turns it into the URL-safe alphabet
  // and removes the padding; the 32-byte digest becomes 43 characters.
  return test_support::run({"sh", "-c",
                            "printf %s \"$1\" | openssl dgst -sha256 -binary | openssl base64 -A | tr '+/' '-_' | tr -d '='",
                            "sh", verifier})
      .out;
}

const std::string not_found = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

}  // namespace

// ---- records and pieces ---------------------------------------------------------------------

TEST(SpotifyRecords, StoredLoginAndTokenAnswerReadAsDeclared) {
  // The comparison is on text, so the order of the keys is fixed as well, and a negative expiry is
  // written as it stands.
  EXPECT_EQ(show(spotify::serialize({"c", "r", "a", -7})),
            R"({"client_id":"c","refresh_token":"r","access_token":"a","expires_at":-7})");

  // An absent access token or expiry falls back to "" or 0, and unknown keys are ignored. A field
  // that is present with the wrong type makes the whole login unreadable, as does
  // 9223372036854775808, one more than a signed 64-bit integer holds.
  struct AuthCase {
    std::string text;
    std::optional<SpotifyAuth> auth;  // nothing: unreadable
  } auths[] = {
      {R"({"refresh_token":"r","client_id":"c","other":[1]})", SpotifyAuth{"c", "r", "", 0}},
      {R"({"client_id":"c","refresh_token":"r","access_token":"a","expires_at":9223372036854775807})",
       SpotifyAuth{"c", "r", "a", INT64_MAX}},
      {R"({"client_id":"c"})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"({"client_id":"c","refresh_token":null})", std::nullopt},
      {R"({"client_id":"c","refresh_token":"r","expires_at":1.5})", std::nullopt},
      {R"({"client_id":"c","refresh_token":"r","access_token":5})", std::nullopt},
      {R"({"client_id":"c","refresh_token":"r","expires_at":9223372036854775808})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : auths) {
    auto r = spotify::parse_auth(c.text);
    EXPECT_EQ(r.has_value(), c.auth.has_value()) << c.text;
    if (r && c.auth) {
      EXPECT_EQ(*r, *c.auth) << c.text;
    }
  }
  EXPECT_FALSE(SpotifyAuth({"c", " \u3000\t", "a", 5}).usable());  // Unicode white space only

  // A null refresh token reads the same as an absent one, and an absent lifetime as 0. A negative
  // lifetime is kept by the parser; it is the renewal that turns it into "expires now".
  struct TokenCase {
    std::string text;
    bool ok;
    std::optional<std::string> refresh;
    std::int64_t expires_in = 0;
  } tokens[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"x"})", true, "r", 3600},
      {R"({"access_token":"a","refresh_token":null})", true, std::nullopt, 0},
      {R"({"access_token":"a","expires_in":-5})", true, std::nullopt, -5},
      {R"({"refresh_token":"r"})", false, std::nullopt},
      {R"({"access_token":"a","expires_in":"5"})", false, std::nullopt},
      {R"({"access_token":"a","refresh_token":7})", false, std::nullopt},
      {"<html>", false, std::nullopt},
  };
  for (const auto& c : tokens) {
    auto r = spotify::parse_token_resp(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("error decoding response body: ")) << r.error();
      continue;
    }
    EXPECT_EQ(r->access_token, "a");
    EXPECT_EQ(r->refresh_token, c.refresh) << c.text;
    EXPECT_EQ(r->expires_in, c.expires_in) << c.text;
  }
}

TEST(SpotifyConnectParts, AuthorizeUrlSecretsAndCallbackLines) {
  EXPECT_EQ(spotify::pct("aZ09-._~ /:é"), "aZ09-._~%20%2F%3A%C3%A9");
  EXPECT_EQ(spotify::build_authorize_url("abc", "CH_-", "ST"),
            "https://accounts.spotify.com/authorize?response_type=code&client_id=abc"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback"
            "&scope=user-read-playback-state%20user-modify-playback-state%20user-read-currently-playing"
            "&code_challenge_method=S256&code_challenge=CH_-&state=ST");
  auto verifier = spotify::rand_token(48);
  // Compared with a separate implementation, so a mistake in the digest or in the encoding cannot
  // cancel itself out.
  EXPECT_EQ(spotify::code_challenge(verifier), openssl_challenge(verifier));
  // Base64 carries 6 bits per character and has no padding here: 48 bytes are 384 bits, or 64
  // characters, and 16 bytes are 128 bits, which round up to 22.
  for (auto [bytes, chars] : {std::pair{48, 64}, std::pair{16, 22}}) {
    auto a = spotify::rand_token(bytes), b = spotify::rand_token(bytes);
    EXPECT_EQ(a.size(), size_t(chars));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }

  using Pair = std::optional<std::pair<std::string, std::string>>;
  // An empty code= is replaced by the later code=C2, and when it stands alone it counts as an
  // empty code; a bare "code" without "=" counts as none. In the fourth case the state keeps even
  // its valid %41 because of the bad escape beside it.
  struct Case {
    std::string line;
    Pair result;
  } cases[] = {
      {"GET /callback?code=C1&state=S1 HTTP/1.1\r\n", Pair{{"C1", "S1"}}},
      {"GET  /callback?state=S&x=1&code=&code=C2 HTTP/1.1", Pair{{"C2", "S"}}},
      {"GET /callback?code=&state=S HTTP/1.1", Pair{{"", "S"}}},
      {"GET /callback?code=a%2Bb+c&state=%41%zz HTTP/1.1", Pair{{"a+b c", "%41%zz"}}},  // decoded; a bad escape stays
      {"GET /callback?error=access_denied&state=S HTTP/1.1", std::nullopt},
      {"GET /callback?code&state=S HTTP/1.1", std::nullopt},
      {"GET /callback HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(spotify::parse_callback_query(c.line), c.result) << c.line;
  EXPECT_EQ(spotify::request_path("GET /callback?x HTTP/1.1\r\n"), "/callback");
  // The path ends at the question mark, so a query that merely mentions /callback does not make
  // the request a callback.
  EXPECT_EQ(spotify::request_path("GET /favicon.ico?next=/callback HTTP/1.1"), "/favicon.ico");
  EXPECT_EQ(spotify::request_path("\r\n"), std::nullopt);
}

TEST(SpotifyPlayer, PlayerStateReadsEveryFieldAndWritesEveryKey) {
  json full = json::parse(R"({"is_playing":true,"progress_ms":750,"item":{"name":"Song",
      "artists":[{"name":"A"},{"name":5},{"name":"B"},"x"],"album":{"name":"Album","images":[{"url":"big"},{"url":"small"}]},
      "duration_ms":215000,"external_urls":{"spotify":"https://open/x"},"type":"episode"}})");
  // Artists that are not objects or have no text name are skipped, leaving "A, B", and the first
  // image is used. Progress is converted to seconds, 750 ms to 0.75, while the duration stays in
  // milliseconds.
  EXPECT_EQ(spotify::to_json(spotify::parse_player(full)).dump(),
            R"({"connected":true,"active":true,"is_playing":true,"track":"Song","artist":"A, B","album":"Album",)"
            R"("artwork_url":"big","duration_ms":215000.0,"position_s":0.75,"url":"https://open/x","needs_reauth":false})");

  // A value of the wrong type falls back to that field's default without spoiling the others: the
  // text "true" is not taken as playing, yet 1500.5 ms beside it still becomes 1.5005 s. Even an
  // array gives a complete, active state with every field empty.
  struct Case {
    std::string state;
    std::string expected;
  } cases[] = {
      {R"({"is_playing":"true","progress_ms":1500.5})",
       R"({"connected":true,"active":true,"is_playing":false,"track":"","artist":"","album":"","artwork_url":"",)"
       R"("duration_ms":0.0,"position_s":1.5005,"url":"","needs_reauth":false})"},
      {R"({"is_playing":true,"item":{"name":7,"artists":{"name":"A"},"album":{"images":[]},"duration_ms":"5"}})",
       R"({"connected":true,"active":true,"is_playing":true,"track":"","artist":"","album":"","artwork_url":"",)"
       R"("duration_ms":0.0,"position_s":0.0,"url":"","needs_reauth":false})"},
      {"[1,2]",
       R"({"connected":true,"active":true,"is_playing":false,"track":"","artist":"","album":"","artwork_url":"",)"
       R"("duration_ms":0.0,"position_s":0.0,"url":"","needs_reauth":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(spotify::to_json(spotify::parse_player(json::parse(c.state))).dump(), c.expected);

  EXPECT_EQ(spotify::control_error(401), "Spotify session expired " + em_dash + " reconnect from the widget.");
  EXPECT_EQ(spotify::control_error(403), "Spotify Premium is required to control playback.");
  EXPECT_EQ(spotify::control_error(404), "No active Spotify device " + em_dash + " start playing on a device first.");
  EXPECT_EQ(spotify::control_error(429), "Spotify control failed (429).");
  for (std::string a : {"play", "pause", "playpause", "next", "previous"}) EXPECT_TRUE(spotify::is_valid_action(a));
  // Actions are matched exactly, so a different case or a trailing space is refused.
  for (std::string a : {"stop", "Play", "play ", ""}) EXPECT_FALSE(spotify::is_valid_action(a));
}

// ---- stored login ---------------------------------------------------------------------------

TEST(SpotifyLogin, LoadsCacheThenKeychainThenFileAndDisconnectForgetsAll) {
  if (!inside(Bus::Keyring)) return;
  StandIn standin({});
  std::optional<test_support::EnvVar> db;
  auto dir = use_db_dir(db);
  auto file = dir / "spotify-auth.json";

  // Nothing stored: not connected, and no request is made.
  EXPECT_EQ(test_support::call("spotify_status")->dump(), R"({"connected":false})");
  EXPECT_EQ(show(block_on(spotify::access_token())), "error: not connected");
  EXPECT_TRUE(standin.requests().empty());

  // A keychain login with a blank refresh token gives way to the file's, which is then cached.
  keyring_session::store(spotify::KEYCHAIN_ACCOUNT, R"({"client_id":"k","refresh_token":"  "})");
  test_support::write_file(file, R"({"client_id":"f","refresh_token":"RF"})");
  // The file holds only the two required fields, so the access token and the expiry come back as
  // their defaults.
  EXPECT_EQ(spotify::load_state(), (SpotifyAuth{"f", "RF", "", 0}));
  fs::remove(file);
  EXPECT_EQ(spotify::load_state().client_id, "f");  // the cache still holds it
  EXPECT_EQ(test_support::call("spotify_status")->dump(), R"({"connected":true})");

  // A save narrows an existing readable file to the owner and writes the same compact text
  // to the keychain.
  test_support::write_file(file, "old");
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(spotify::save_state({"c", "R", "A", 5}));
  const std::string compact = R"({"client_id":"c","refresh_token":"R","access_token":"A","expires_at":5})";
  EXPECT_EQ(test_support::read_file(file), compact);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(keychain_secret(), compact);
  // The login must be the only entry in the folder; a temporary file left behind by the save would
  // be a second copy of the tokens.
  for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "spotify-auth.json");
  // A link in its place is replaced by a private file; what it led to is left alone.
  auto elsewhere = dir / "elsewhere.json";
  test_support::write_file(elsewhere, "theirs");
  fs::permissions(elsewhere, fs::perms(0644));
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  // Following the link would put the tokens into elsewhere.json, which other users can read under
  // mode 0644.
  ASSERT_TRUE(spotify::save_state({"c", "R", "A", 5}));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(test_support::read_file(elsewhere), "theirs");
  EXPECT_EQ(file_mode(elsewhere), 0644u);
  fs::remove(elsewhere);

  // A fresh process (an empty cache) finds the keychain's login before the file's.
  test_support::write_file(file, R"({"client_id":"f2","refresh_token":"RF2"})");
  spotify::AUTH_CACHE.set(std::nullopt);
  // The file was just given a different login, f2, so getting "c" shows that the keychain was
  // asked first.
  EXPECT_EQ(spotify::load_state().client_id, "c");
  // A corrupt keychain secret falls back to the file.
  keyring_session::store(spotify::KEYCHAIN_ACCOUNT, "{");
  // The stores are read only while the cache is empty, so it has to be cleared again for the
  // changed secret to be noticed.
  spotify::AUTH_CACHE.set(std::nullopt);
  EXPECT_EQ(spotify::load_state().client_id, "f2");

  // The second round has nothing left to forget and must succeed all the same.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test_support::call("spotify_disconnect")->dump(), "null");
  EXPECT_EQ(test_support::call("spotify_status")->dump(), R"({"connected":false})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(keychain_secret(), "");

  // Without VORNE_DB_PATH only the cache and the keychain are used.
  db.reset();
  // The variable may also be set outside the test, so it is removed explicitly instead of relying
  // on db being gone.
  test_support::EnvVar no_db("VORNE_DB_PATH", std::nullopt);
  ASSERT_TRUE(spotify::save_state({"c3", "R3", "", 0}));
  EXPECT_FALSE(fs::exists(file));
  spotify::AUTH_CACHE.set(std::nullopt);
  EXPECT_EQ(spotify::load_state().client_id, "c3");
}

TEST(SpotifyLogin, RenewsOnlyInTheLastMinuteAndKeepsARefreshTokenNotReplaced) {
  if (!inside(Bus::Keyring)) return;
  FixedClock clock;
  // The answers are used in order, one per renewal: a null refresh token, a new one with a
  // negative lifetime, an empty one with no lifetime, a refusal, and a body that is not JSON. A
  // step added below would shift all that follow.
  StandIn standin({{"/api/token",
                    {answer(200, {{"access_token", "A2"}, {"refresh_token", nullptr}, {"expires_in", 3600}}),
                     answer(200, {{"access_token", "A3"}, {"refresh_token", "R2"}, {"expires_in", -5}}),
                     answer(200, {{"access_token", "A4"}, {"refresh_token", ""}}),
                     text_answer(400, R"({"error":"invalid_grant"})"), text_answer(200, "<html>")}}});
  std::optional<test_support::EnvVar> db;
  auto dir = use_db_dir(db);

  // With 61 s left the token is used as it is and nothing is sent. The next step has exactly 60 s
  // left and does renew, so the boundary itself counts as stale.
  ASSERT_TRUE(spotify::save_state({"cid", "R1", "A1", T + 61}));
  EXPECT_EQ(show(block_on(spotify::access_token())), "A1");
  EXPECT_TRUE(standin.requests().empty());

  ASSERT_TRUE(spotify::save_state({"cid", "R1", "A1", T + 60}));
  EXPECT_EQ(show(block_on(spotify::access_token())), "A2");
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["url"], "/api/token");
  EXPECT_EQ(reqs[0]["body"], "grant_type=refresh_token&refresh_token=R1&client_id=cid");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/x-www-form-urlencoded");
  // A client without a secret identifies itself by client_id in the body, so no Authorization
  // header is sent.
  EXPECT_EQ(header(reqs[0], "Authorization"), "<none>");
  // null kept the stored refresh token; the renewal is in the file and the keychain too.
  const std::string renewed = R"({"client_id":"cid","refresh_token":"R1","access_token":"A2","expires_at":1800003600})";
  EXPECT_EQ(test_support::read_file(dir / "spotify-auth.json"), renewed);
  EXPECT_EQ(keychain_secret(), renewed);
  EXPECT_EQ(show(block_on(spotify::access_token())), "A2");  // good for an hour now

  // A new refresh token replaces the old; a negative lifetime expires at once.
  ASSERT_TRUE(spotify::save_state({"cid", "R1", "A1", 0}));
  EXPECT_EQ(show(block_on(spotify::access_token())), "A3");
  // The lifetime of -5 is treated as 0: the expiry is T and not T - 5.
  EXPECT_EQ(spotify::load_state(), (SpotifyAuth{"cid", "R2", "A3", T}));
  // ... so the next call renews again; an empty refresh token keeps R2.
  EXPECT_EQ(show(block_on(spotify::access_token())), "A4");
  // The answer had no lifetime at all, which also gives T, so each of the next two calls tries to
  // renew again.
  EXPECT_EQ(spotify::load_state(), (SpotifyAuth{"cid", "R2", "A4", T}));
  EXPECT_NE(standin.requests().back()["body"].get<std::string>().find("refresh_token=R2"), std::string::npos);

  // Refusals and garbage leave the login as it was.
  EXPECT_EQ(show(block_on(spotify::access_token())), "error: token refresh failed (400 Bad Request)");
  auto garbage = block_on(spotify::access_token());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("error decoding response body: ")) << garbage.error();
  // Checked after both failures: the refused renewal and the unreadable one must each leave R2 and
  // A4 in place for a later try.
  EXPECT_EQ(spotify::load_state(), (SpotifyAuth{"cid", "R2", "A4", T}));
}

TEST(SpotifyLogin, ConcurrentCallsOnAStaleTokenSendOneRenewal) {
  if (!inside(Bus::Keyring)) return;
  FixedClock clock;
  json rotated = answer(200, {{"access_token", "A2"}, {"refresh_token", "R2"}, {"expires_in", 3600}});
  // Holding the answer for 400 ms keeps the first renewal under way while the other calls arrive.
  rotated["holdMs"] = 400;
  // A refresh token that has been replaced may not work twice. The second answer stands for that:
  // if another call renewed on its own, it would get the 400 and fail instead of returning A2.
  StandIn standin({{"/api/token", {rotated, text_answer(400, "spent")}}});
  ASSERT_TRUE(spotify::save_state({"cid", "R1", "A1", T}));

  std::vector<tasks::OneShot<Result<std::string>>> calls(3);
  // Each task gets its own handle as a parameter, which is copied into the coroutine; a captured
  // reference would have to outlive the suspended call.
  for (auto& done : calls)
    tasks::spawn([](tasks::OneShot<Result<std::string>> done) -> asio::awaitable<void> {
      done.send(co_await spotify::access_token());
    }(done));
  for (auto& done : calls) EXPECT_EQ(show(*done.receive_for(std::chrono::seconds(30))), "A2");
  EXPECT_EQ(standin.requests().size(), 1u);
}

TEST(SpotifyLogin, ASilentAccountsServiceIsGivenUp) {
  if (!inside(Bus::Keyring)) return;
  json silent = answer(200, {{"access_token", "late"}});
  // The answer is held for 90 s, longer than the client is willing to wait, so the token "late"
  // must never be stored.
  silent["holdMs"] = 90'000;
  StandIn standin({{"/api/token", {silent}}});
  ASSERT_TRUE(spotify::save_state({"cid", "R1", "", 0}));
  EXPECT_EQ(show(block_on(spotify::access_token())), "error: request timed out");
  EXPECT_EQ(spotify::load_state(), (SpotifyAuth{"cid", "R1", "", 0}));
}

// ---- playback -------------------------------------------------------------------------------

TEST(SpotifyPlayback, NowPlayingReportsThroughItsFlags) {
  if (!inside(Bus::Keyring)) return;
  FixedClock clock;
  json playing = answer(200, {{"is_playing", true}, {"progress_ms", 1000}, {"item", {{"name", "Song"}}}});
  // One answer for each call after the login is saved, in order. The last body is valid JSON that
  // says "playing", but its padding alone is as long as BODY_LIMIT, so only the size limit can
  // turn it down.
  StandIn standin({{"/v1/me/player",
                    {{{"status", 204}}, playing, text_answer(401, ""), text_answer(500, "{}"), text_answer(200, "nope"),
                     text_answer(200, R"({"is_playing":true,"pad":")" + std::string(spotify::BODY_LIMIT, 'x') + "\"}")}},
                   {"/api/token", {text_answer(400, "")}}});
  const std::string none = R"("track":"","artist":"","album":"","artwork_url":"","duration_ms":0.0,"position_s":0.0,"url":"",)";
  auto now_playing = [] { return test_support::call_text("spotify_now_playing").value_or("<error>"); };

  // Without a stored login the answer is made up locally and no request goes out.
  EXPECT_EQ(now_playing(), R"({"connected":false,"active":false,"is_playing":false,)" + none + R"("needs_reauth":false})");
  EXPECT_TRUE(standin.requests().empty());

  ASSERT_TRUE(spotify::save_state(good_login()));
  // No content, a server error, an unreadable body and an oversized one all give this same result:
  // still connected, nothing active, and no call to log in again.
  const std::string unreachable = R"({"connected":true,"active":false,"is_playing":false,)" + none + R"("needs_reauth":false})";
  EXPECT_EQ(now_playing(), unreachable);  // 204
  EXPECT_EQ(json::parse(now_playing())["track"], "Song");
  // A 401 keeps the login but asks for a new one through needs_reauth.
  EXPECT_EQ(now_playing(), R"({"connected":true,"active":false,"is_playing":false,)" + none + R"("needs_reauth":true})");
  EXPECT_EQ(now_playing(), unreachable);  // 500
  EXPECT_EQ(now_playing(), unreachable);  // not JSON
  EXPECT_EQ(now_playing(), unreachable);  // past the body limit
  auto reqs = standin.requests();
  // Six player requests and none to /api/token: the token was good for an hour, and the 401 did
  // not set off a renewal.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["url"], "/v1/me/player?additional_types=track");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer A1");

  // A login whose renewal is refused needs to be made again; it stays stored.
  ASSERT_TRUE(spotify::save_state({"cid", "R1", "A1", T}));
  EXPECT_EQ(now_playing(), R"({"connected":true,"active":false,"is_playing":false,)" + none + R"("needs_reauth":true})");
  EXPECT_TRUE(spotify::spotify_status().connected);
}

TEST(SpotifyPlayback, ControlAndSeekSendTheirRequests) {
  if (!inside(Bus::Keyring)) return;
  FixedClock clock;
  // Answers are used in order and the last one is repeated, which is why seek needs only one for
  // its five calls. The player path has two: first playing, then no state.
  StandIn standin({{"/v1/me/player", {answer(200, {{"is_playing", true}}), {{"status", 204}}}},
                   {"/v1/me/player/pause", {{{"status", 204}}}},
                   {"/v1/me/player/play", {{{"status", 202}}}},
                   {"/v1/me/player/next", {text_answer(429, "slow down"), {{"status", 204}}}},
                   {"/v1/me/player/previous", {text_answer(404, "")}},
                   {"/v1/me/player/seek", {{{"status", 204}}}}});
  auto control = [](std::string action) { return show(block_on(spotify::spotify_control(std::move(action)))); };
  auto seek = [](double s) { return show(block_on(spotify::spotify_seek(s))); };

  // Checked before any login is looked for.
  EXPECT_EQ(control("stop"), "error: bad action: stop");
  EXPECT_EQ(control("play"), "error: not connected");
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, so a plain "less than zero" test would let it through; it
  // has to be refused like the infinities.
  for (double bad : {-0.5, inf, -inf, nan}) EXPECT_EQ(seek(bad), "error: bad position") << bad;
  EXPECT_TRUE(standin.requests().empty());

  ASSERT_TRUE(spotify::save_state(good_login()));
  // playpause reads the player first and then sends pause or play, so each of these two calls
  // makes two requests.
  EXPECT_EQ(control("playpause"), "ok");  // playing: pause
  EXPECT_EQ(control("playpause"), "ok");  // no player state: play
  EXPECT_EQ(control("next"), "error: Spotify control failed (429).");
  EXPECT_EQ(control("next"), "ok");
  EXPECT_EQ(control("previous"), "error: No active Spotify device " + em_dash + " start playing on a device first.");
  // Seconds become whole milliseconds by cutting, not rounding: 1.9999 gives 1999 and 12.3456
  // gives 12345. Negative zero is accepted and sent as plain 0. 1e300 is far beyond a 64-bit
  // integer, so it is held at the largest value, since converting it directly would be undefined
  // in C++.
  for (double s : {1.9999, 0.0, -0.0, 12.3456, 1e300}) EXPECT_EQ(seek(s), "ok") << s;

  EXPECT_EQ(standin.lines(), (std::vector<std::string>{
                                 "GET /v1/me/player", "PUT /v1/me/player/pause", "GET /v1/me/player",
                                 "PUT /v1/me/player/play", "POST /v1/me/player/next", "POST /v1/me/player/next",
                                 "POST /v1/me/player/previous", "PUT /v1/me/player/seek?position_ms=1999",
                                 "PUT /v1/me/player/seek?position_ms=0", "PUT /v1/me/player/seek?position_ms=0",
                                 "PUT /v1/me/player/seek?position_ms=12345",
                                 "PUT /v1/me/player/seek?position_ms=9223372036854775807"}));
  for (const auto& r : standin.requests()) {
    EXPECT_EQ(header(r, "Authorization"), "Bearer A1");
    EXPECT_EQ(r["body"], "");
    EXPECT_EQ(header(r, "Content-Type"), "<none>");
    // A PUT without a body has to state a length of 0, because a server may otherwise refuse it or
    // wait for a body.
    if (r["method"] == "PUT") {
      EXPECT_EQ(header(r, "Content-Length"), "0");
    }
  }
}

// ---- connect --------------------------------------------------------------------------------

TEST(SpotifyConnect, CallbackLoginIgnoresOtherRequestsAndSavesTheLogin) {
  if (!inside(Bus::Keyring)) return;
  // Declared before everything that uses the port, so it is destroyed last and no other test
  // process can take the port while this one still uses it.
  PortLock port;
  FixedClock clock;
  FakeOpener opener;
  StandIn standin({{"/api/token", {answer(200, {{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", 3600}})}}});
  std::optional<test_support::EnvVar> db;
  auto dir = use_db_dir(db);

  // Blanks around the client id are removed, while the one inside is kept and encoded as %20 in
  // the URL.
  Attempt attempt("  my app \t");
  auto url = opener.wait_url();
  ASSERT_FALSE(url.empty());
  EXPECT_TRUE(url.starts_with("https://accounts.spotify.com/authorize?response_type=code&client_id=my%20app&")) << url;
  // The callback must bring this value back unchanged. It is made anew for each attempt, so it can
  // only be learned from the URL handed to the browser; 16 random bytes give its 22 characters.
  auto state = query_value(url, "state");
  ASSERT_EQ(state.size(), 22u);

  // An idle pre-connection holds nothing up; other paths get the 404 and the wait goes on.
  int idle = connect_callback_port();
  ASSERT_GE(idle, 0);
  EXPECT_EQ(browse("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), not_found);
  // This request and the next carry a code and the right state, so only the path can keep them
  // out: one merely begins with /callback, the other has it only in its query.
  EXPECT_EQ(browse("GET /callbackx?code=C&state=" + state + " HTTP/1.1\r\n"), not_found);
  EXPECT_EQ(browse("GET /?next=/callback&code=C&state=" + state + " HTTP/1.1\r\n"), not_found);
  EXPECT_EQ(browse(""), not_found);
  EXPECT_EQ(browse("GET /favicon.ico HTTP/1.1"), not_found);  // ended without a line feed

  // The code arrives encoded as C%2B1, is decoded to C+1 and must be encoded again in the
  // exchange; sent as a bare "+" it would be read as a space.
  auto page = browse("GET /callback?code=C%2B1&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 313\r\n"
                               "Connection: close\r\n\r\n<!DOCTYPE html><html><body style=\""))
      << page;
  // The 4 is the blank line that ends the headers. The length counts bytes, so the dash in the
  // page counts as three; a count of characters would cut the page short.
  EXPECT_EQ(page.size() - page.find("\r\n\r\n") - 4, 313u);
  EXPECT_NE(page.find("<h2>Authorization received</h2><p>Finishing up " + em_dash + " return to Vorne Davaduru.</p>"),
            std::string::npos);
  // The page is shown before the code is exchanged, so the outcome of the login is known only from
  // the attempt itself.
  EXPECT_EQ(attempt.result(), "connected");
  ::close(idle);

  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0]["body"].get<std::string>();
  const std::string head =
      "grant_type=authorization_code&code=C%2B1&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback"
      "&client_id=my%20app&code_verifier=";
  ASSERT_TRUE(body.starts_with(head)) << body;
  auto verifier = body.substr(head.size());
  EXPECT_EQ(verifier.size(), 64u);
  // Ties the two halves together: the challenge the browser carried must come from the very
  // verifier sent with the exchange, or the accounts service would refuse the code.
  EXPECT_EQ(query_value(url, "code_challenge"), spotify::code_challenge(verifier));
  EXPECT_EQ(header(reqs[0], "Authorization"), "<none>");

  const std::string saved = R"({"client_id":"my app","refresh_token":"R","access_token":"A","expires_at":1800003600})";
  EXPECT_EQ(keychain_secret(), saved);
  EXPECT_EQ(test_support::read_file(dir / "spotify-auth.json"), saved);
  EXPECT_EQ(file_mode(dir / "spotify-auth.json"), 0600u);
  EXPECT_TRUE(port_free());
  EXPECT_EQ(opener.urls().size(), 1u);
}

TEST(SpotifyConnect, FailedAttemptsKeepTheLoginAndFreeThePort) {
  if (!inside(Bus::Keyring)) return;
  PortLock port;
  FakeOpener opener;
  // One byte and 1,000 two-byte characters make 2,001 bytes. A cut at 2,000 would keep half of the
  // last character, so the error text has to end at 1,999 to stay valid UTF-8.
  std::string long_body = "x";
  for (int i = 0; i < 1000; ++i) long_body += "\xC3\xA9";  // 2,001 bytes: the cut falls inside "é"
  // Only the third, fourth and fifth cases get as far as the exchange, and they use these answers
  // in that order. A new case with a matching state would need an answer at the right place here.
  StandIn standin({{"/api/token",
                    {answer(200, {{"access_token", "A"}, {"expires_in", 60}}), text_answer(400, long_body),
                     text_answer(200, "<html>")}}});
  std::optional<test_support::EnvVar> db;
  auto dir = use_db_dir(db);
  // An expiry of 1 is long past, which shows that a failed attempt leaves even a stale login
  // alone.
  const SpotifyAuth before{"old", "R0", "A0", 1};
  ASSERT_TRUE(spotify::save_state(before));
  const auto stored = test_support::read_file(dir / "spotify-auth.json");

  // The callback's request bytes (STATE stands for the attempt's state), and the error text.
  struct Case {
    // STATEx becomes the right state with one more character, so a comparison of the beginning
    // only would wrongly accept it. The request with 9,000 characters has no line feed, so the
    // length limit has to end it.
    std::string request;
    std::string error;
  } cases[] = {
      {"GET /callback?error=access_denied&state=STATE HTTP/1.1\r\n", "Authorization was denied or returned no code."},
      {"GET /callback?code=C&state=STATEx HTTP/1.1\r\n", "Authorization state mismatch " + em_dash + " please retry."},
      {"GET /callback?code=C&state=STATE HTTP/1.1\r\n", "Spotify did not return a refresh token."},
      {"GET /callback?code=C&state=STATE HTTP/1.1\r\n",
       "Token exchange failed (400 Bad Request): " + long_body.substr(0, 1999)},
      {"GET /callback?code=C&state=STATE HTTP/1.1\r\n", "error decoding response body: "},
      {"GET /callback?code=" + std::string(9000, 'c'), "The callback request line is longer than 8192 bytes."},
      {"GET /callback?code=\xFF&state=STATE HTTP/1.1\r\n", "The callback request is not valid UTF-8."},
  };
  for (const auto& c : cases) {
    // The log keeps the URLs of all attempts, so the loop waits for it to grow and takes the last
    // line; wait_url() would return the first attempt's URL with a state that no longer counts.
    auto before_urls = opener.urls().size();
    Attempt attempt("cid");
    std::string url;
    for (int i = 0; i < 400 && opener.urls().size() == before_urls; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(opener.urls().size(), before_urls);
    auto state = query_value(opener.urls().back(), "state");
    auto request = c.request;
    // Replaces only the capital placeholder; the parameter name "state" is in small letters and is
    // not matched.
    if (auto at = request.find("STATE"); at != std::string::npos) request.replace(at, 5, state);
    (void)browse(request);
    auto result = attempt.result();
    // Compared as a prefix because the decoding error goes on with the JSON parser's own words.
    EXPECT_TRUE(result.starts_with(c.error)) << result;
    EXPECT_EQ(test_support::read_file(dir / "spotify-auth.json"), stored);
    // Every way of failing has to close the listener, or the next attempt could not open the fixed
    // port.
    EXPECT_TRUE(port_free());
  }
  EXPECT_EQ(spotify::load_state(), before);

  // A blank client id and a taken port fail before the browser is opened.
  auto urls = opener.urls().size();
  // A non-breaking space counts as blank too, so nothing is left of this id after trimming.
  EXPECT_EQ(Attempt(" \t\u00a0").result(), "Enter your Spotify app Client ID first.");
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;  // past connections may linger on the port; a listener still keeps it taken
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(spotify::CALLBACK_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  EXPECT_EQ(Attempt("cid").result(),
            "Couldn't open callback port 8765 (Address already in use). Close whatever is using it and retry.");
  ::close(holder);
  // The count has not moved, so neither attempt sent the user to a login page that could not have
  // been completed.
  EXPECT_EQ(opener.urls().size(), urls);
}

// ---- through the test host and Chromium -----------------------------------------------------

TEST(SpotifyHost, ConnectThroughChromiumThenPlayAndDisconnect) {
  if (!inside(Bus::Keyring)) return;
  PortLock port;
  StandIn standin({{"/authorize", {{{"redirectWith", {{"code", "the code"}}}}}},
                   {"/api/token", {answer(200, {{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", 3600}})}},
                   {"/v1/me/player",
                    {answer(200, {{"is_playing", true}, {"progress_ms", 1500}, {"item", {{"name", "Song"}, {"duration_ms", 215000}}}})}},
                   {"/v1/me/player/pause", {{{"status", 204}}}},
                   {"/v1/me/player/seek", {{{"status", 204}}}}});
  auto home = test_support::fresh_dir("spotify-host");
  // The host inherits PATH, which finds the fake opener first.
  test_support::EnvVar path("PATH", std::string(test_paths::FAKES) + "/opener:" + std::getenv("PATH"));
  auto pidfile = home / "chromium.pid";
  // The host is a process of its own, and the routes and CA that StandIn sets reach only this one,
  // so the host gets both on its command line.
  std::vector<std::string> args;
  for (auto& r : standin.routes()) args.insert(args.end(), {"--route", r});
  args.insert(args.end(), {"--ca-file", certificates().ca.string()});
  host_process::HostProcess host(
      home,
      {"FAKE_OPENER_LOG=" + (home / "urls.log").string(),
       "FAKE_OPENER_BROWSER_RULES=MAP accounts.spotify.com:443 127.0.0.1:" + std::to_string(standin.port),
       "FAKE_OPENER_PIDFILE=" + pidfile.string()},
      args);
  ASSERT_GT(host.port(), 0);

  // The call returns only when the whole login is over: the browser has been redirected to the
  // callback port and the code has been exchanged.
  auto connect = host.post("spotify_connect", {{"clientId", " cid "}});
  // The negative number addresses the process group, so the browser's helper processes end with
  // it. It comes before the assertions because a failed one leaves the test at once and would
  // leave the browser running.
  if (fs::exists(pidfile)) ::kill(-std::stoi(test_support::read_file(pidfile)), SIGKILL);
  ASSERT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(connect.body, R"({"connected":true})");

  // The browser's authorize request and the exchange carry one redirect URI, and the verifier
  // digests to the challenge (openssl computes it).
  json authorize, exchange;
  // The browser may ask for other things as well, so the two requests are picked out by their URL.
  // One that never came stays null and is caught by the assertions below.
  for (auto& r : standin.requests()) {
    if (r["url"].get<std::string>().starts_with("/authorize?")) authorize = r;
    if (r["url"] == "/api/token") exchange = r;
  }
  ASSERT_FALSE(authorize.is_null());
  ASSERT_FALSE(exchange.is_null());
  auto url = authorize["url"].get<std::string>();
  EXPECT_EQ(query_value(url, "redirect_uri"), "http%3A%2F%2F127.0.0.1%3A8765%2Fcallback");
  auto body = exchange["body"].get<std::string>();
  EXPECT_NE(body.find("&code=the%20code&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&client_id=cid&"),
            std::string::npos)
      << body;
  // 14 is the length of "code_verifier=". The verifier is the last field of the body, so
  // everything after that belongs to it.
  auto verifier = body.substr(body.find("code_verifier=") + 14);
  EXPECT_EQ(openssl_challenge(verifier), query_value(url, "code_challenge"));

  auto saved = keychain_secret();
  // The host runs on the real clock, so the expiry is not known beforehand and only the text
  // before it is compared.
  EXPECT_TRUE(saved.starts_with(R"({"client_id":"cid","refresh_token":"R","access_token":"A","expires_at":)")) << saved;
  auto file = home / ".local/share/dev.vorne.davaduru/spotify-auth.json";
  EXPECT_EQ(test_support::read_file(file), saved);
  EXPECT_EQ(file_mode(file), 0600u);

  EXPECT_EQ(host.post("spotify_status", json::object()).body, R"({"connected":true})");
  auto now = host.post("spotify_now_playing", json::object());
  EXPECT_EQ(now.body,
            R"({"connected":true,"active":true,"is_playing":true,"track":"Song","artist":"","album":"",)"
            R"("artwork_url":"","duration_ms":215000.0,"position_s":1.5,"url":"","needs_reauth":false})");
  // The player reports that it is playing, so the host sends a pause. A command without a result
  // answers with null.
  EXPECT_EQ(host.post("spotify_control", {{"action", "playpause"}}).body, "null");
  auto bad = host.post("spotify_control", {{"action", "stop"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("bad action: stop"), std::string::npos) << bad.body;
  EXPECT_EQ(host.post("spotify_seek", {{"positionS", 1.9999}}).body, "null");
  EXPECT_EQ(standin.lines().back(), "PUT /v1/me/player/seek?position_ms=1999");
  EXPECT_EQ(host.post("spotify_disconnect", json::object()).body, "null");
  EXPECT_EQ(host.post("spotify_status", json::object()).body, R"({"connected":false})");
  EXPECT_FALSE(fs::exists(file));
}
