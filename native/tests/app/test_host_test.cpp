// The loopback test host, run as a real process and spoken to over raw sockets, plus the
// event fan-out behind its event stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/embedded_assets.hpp"
#include "core/events.hpp"
#include "host/event_fanout.hpp"
#include "host_process.hpp"
#include "test_support.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using nlohmann::json;

// Owns one host process with a home directory of its own. The constructor returns once the host
// has printed its first line, so a port above 0 means that connections are accepted; each failure
// on the way leaves the port at 0, which the tests check first.
class Host {
 public:
  explicit Host(std::vector<std::string> args = {}) {
    home_ = test_support::fresh_dir("host-home");
    const auto& home = home_;
    int out[2];
    // Both ends close on exec. The child keeps just the copy made on descriptor 1, because dup2
    // clears that flag on the new descriptor.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_store = {test_paths::TEST_HOST};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    // Everything that points to the caller's own profile or settings is left out of the copied
    // environment; otherwise a test could read or change the database of the person running it.
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("VORNE_")) env_store.emplace_back(v);
    }
    env_store.push_back("HOME=" + home.string());
    env_store.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env_store.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env_store.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    // The pointers lead into the strings of the given vector, so that vector must stay alive and
    // unchanged until the spawn has returned. The null entry at the end is how exec finds the end
    // of the list.
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = ptrs(argv_store);
    auto envp = ptrs(env_store);
    // posix_spawn returns the error number itself and does not search PATH, so the host is given
    // by its path.
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    // With the file actions released, the parent also gives up its write end. If it stayed open
    // here, the read below would not see the end of the pipe when the child dies before it prints
    // a line.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      // A failed spawn leaves the id unspecified; -1 tells the destructor that there is no process
      // to stop.
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // Blocks until the first newline or until the child closes its output. Whatever was read is
    // kept, so a failed start can show it in the test's message.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    first_line_ = line;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.starts_with(prefix)) port_ = std::stoi(line.substr(prefix.size()));
  }

  // Stops the host when a test leaves early on a failed assertion. The check for a positive id
  // matters: kill with -1 would signal every process the user may signal.
  ~Host() {
    if (pid_ > 0) stop();
  }

  // SIGTERM; the exit code (-1 when it died of a signal).
  int stop() {
    ::kill(pid_, SIGTERM);
    // Waiting both collects the exit code and reaps the child, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the process as gone, so that the destructor does not signal an id the system may have
    // given to another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  const std::string& first_line() const { return first_line_; }
  // The exact Host value the host accepts; the same address without the port, or "localhost" with
  // it, is answered with 403.
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string first_line_;
};

// Returns a connected socket that the caller closes, or -1 when the connection fails.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A safety net so that a broken host fails the test instead of hanging it.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take just part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection the host has already closed into an error return instead of a SIGPIPE that would end
// the test program. Such an error ends the sending quietly, because the answer is what the tests
// judge.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

// Collects bytes until the host closes the connection or a read fails, the timeout set in
// connect_to included; what came before is returned in either case.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = host_process::recv_some(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

// Reads until the end of a response head.
std::string read_head(int fd) {
  // One byte at a time, so that nothing after the blank line is consumed: on an event stream the
  // next read starts exactly at the first event.
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && host_process::recv_some(fd, &c, 1) == 1) out += c;
  return out;
}

// A status of 0 stands for an answer that was missing or not HTTP/1.1.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Splits an answer at its first blank line. It does no decoding and does not compare
// Content-Length with the body, so the body is whatever followed the head.
Reply parse_reply(const std::string& raw) {
  Reply r;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
  // In "HTTP/1.1 404 Not Found" the nine characters before the code are skipped and "404" is read.
  r.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  // The last header ends where the blank line begins, so after it the position is head_end + 2 and
  // the loop stops.
  while (at < head_end) {
    size_t end = raw.find("\r\n", at);
    std::string line = raw.substr(at, end - at);
    auto colon = line.find(':');
    // Skips the colon and the one space after it. Names keep the host's spelling, and a repeated
    // name keeps its last value.
    r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = end + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// Sends raw bytes on a fresh connection and reads until the host closes it.
Reply exchange(int port, const std::string& raw) {
  // Reading to the end works because the request asks for the connection to be closed or because
  // the host closes it after a refusal; on a connection kept alive it would wait for the timeout.
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, raw);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return parse_reply(answer);
}

// The path goes out as given, so callers percent-encode it themselves. The length is counted in
// bytes, which lets a body hold NUL or bytes that are not UTF-8.
std::string post(const Host& host, const std::string& path, const std::string& body,
                 const std::string& content_type = "application/json") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + host.host_header() + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Serves HEAD as well, since neither method sends a body here.
std::string get(const Host& host, const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host.host_header() + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

TEST(TestHost, AnswersCommandsAsThePageSeesThem) {
  Host host;
  ASSERT_GT(host.port(), 0) << host.first_line();
  struct Case {
    std::string path, body, content_type;
    std::string error;
  };
  // Each of these must come back as status 400 with the exact text the page would get. The byte
  // %FF is not UTF-8 and returns as the replacement character, EF BF BD. The body with a NUL is
  // built with an explicit length of 17, 12 for the object and 5 for the NUL and "junk", because a
  // plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"/ipc/open_devtools", "", "application/json", "Devtools are disabled in release builds"},
      {"/ipc/nope_nope", "{}", "application/json", "Command nope_nope not found"},
      {"/ipc/nope%FF", "{}", "application/json", "Command nope\xEF\xBF\xBD not found"},
      {"/ipc/davaduru_resize", R"({"ptyId":"p","cols":"80","rows":1})", "application/json",
       "invalid args `cols` for command `davaduru_resize`: invalid type: string \"80\", expected u16"},
      // An empty body is an empty argument object.
      {"/ipc/read_dir_tree", "", "application/json",
       "invalid args `path` for command `read_dir_tree`: command read_dir_tree missing required key path"},
      {"/ipc/read_dir_tree", "\x01\x02", "application/octet-stream",
       "invalid args `path` for command `read_dir_tree`: command read_dir_tree expected a value for key path but "
       "the IPC call used a bytes payload"},
      // An asynchronous command goes through the task runtime.
      {"/ipc/asset_delete_file", R"({"filePath":7})", "application/json",
       "invalid args `filePath` for command `asset_delete_file`: invalid type: integer `7`, expected a string"},
      {"/ipc/read_dir_tree", "{\"path\":", "application/json", "Request body is not valid JSON"},
      {"/ipc/read_dir_tree", "{\"path\":\"\xff\"}", "application/json", "Request body is not valid JSON"},
      // Text after the value, a NUL as much as anything else, is never cut off and run.
      {"/ipc/read_dir_tree", R"({"path":"/"} junk)", "application/json", "Request body is not valid JSON"},
      {"/ipc/read_dir_tree", std::string(R"({"path":"/"})" "\0junk", 17), "application/json",
       "Request body is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = exchange(host.port(), post(host, c.path, c.body, c.content_type));
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.error);
    EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
  }
  // Answers that succeed come back as JSON.
  auto dir = test_support::fresh_dir("host-tree");
  // A name outside ASCII shows that the listing carries UTF-8 through to the JSON answer.
  test_support::write_file(dir / "caf\xc3\xa9.txt", "x");
  auto exists = exchange(host.port(), post(host, "/ipc/path_exists", json{{"path", dir.string()}}.dump()));
  EXPECT_EQ(exists.status, 200);
  EXPECT_EQ(exists.headers["Content-Type"], "application/json");
  EXPECT_EQ(exists.body, "true");
  // An explicit null for the optional maxDepth is accepted.
  auto tree = exchange(host.port(), post(host, "/ipc/read_dir_tree", json{{"path", dir.string()}, {"maxDepth", nullptr}}.dump()));
  ASSERT_EQ(tree.status, 200) << tree.body;
  // Parsing without exceptions gives a discarded value for bad JSON, which then fails the
  // is_object check with the body in the message.
  auto parsed = json::parse(tree.body, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << tree.body;
  ASSERT_EQ(parsed["children"].size(), 1u) << tree.body;
  EXPECT_EQ(parsed["children"][0]["name"], "caf\xc3\xa9.txt");

  // The shell's own operations: the database lands in the host's own profile.
  auto load = exchange(host.port(), post(host, "/ipc/plugin%3Asql%7Cload", R"({"db":"sqlite:vorne.db"})"));
  EXPECT_EQ(load.status, 200) << load.body;
  EXPECT_EQ(load.body, "\"sqlite:vorne.db\"");
  // The path lies under the XDG_DATA_HOME that the Host constructor set, which proves that the
  // caller's own profile was not used.
  EXPECT_TRUE(std::filesystem::exists(host.home() / ".local/share/dev.vorne.davaduru/vorne.db"));
  auto select = exchange(host.port(), post(host, "/ipc/plugin%3Asql%7Cselect",
                                           R"({"db":"sqlite:vorne.db","query":"SELECT $1 AS b, 2 AS a","values":["x"]})"));
  // The columns come back in the order of the query, b before a, and not sorted by name.
  EXPECT_EQ(select.body, R"([{"b":"x","a":2}])");
  auto batch = exchange(host.port(), post(host, "/ipc/plugin%3Asql%7Cbatch",
                                          R"({"db":"sqlite:vorne.db","statements":[{"query":"SELECT 1"}]})"));
  EXPECT_EQ(batch.status, 200) << batch.body;
  // Three different refusals: an unknown operation of a known plugin, an unknown plugin, and a
  // window operation that this shell does not offer.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/ipc/plugin%3Asql%7Cdrop", "sql.drop not allowed"},
      {"/ipc/plugin%3Anobar", "Command plugin:nobar not found"},
      {"/ipc/plugin%3Awindow%7Cset_size", "plugin:window|set_size is not supported by this shell"},
  };
  for (const auto& [path, error] : refused) {
    auto r = exchange(host.port(), post(host, path, "{}"));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, error);
  }

  // Several calls on one kept-alive connection.
  int fd = connect_to(host.port());
  std::string keep = post(host, "/ipc/open_devtools", "");
  // "Connection: close" is 17 characters long. Just the first two requests are changed; the third
  // keeps its close, which ends the connection and lets read_to_end return.
  keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
  send_all(fd, keep + keep + post(host, "/ipc/nope_nope", ""));
  std::string all = read_to_end(fd);
  ::close(fd);
  // The message is 27 characters long, so finding it at size - 27 means that the third answer came
  // last and that nothing followed it.
  EXPECT_EQ(all.find("Command nope_nope not found"), all.size() - 27) << all;
  // First and last position differ only if the text occurs at least twice, once for each of the
  // first two requests.
  EXPECT_NE(all.find("Devtools are disabled in release builds"), all.rfind("Devtools are disabled in release builds"));
  EXPECT_EQ(host.stop(), 0);
}

TEST(TestHost, RefusesForeignHostsAndBadRequestsWithoutFalling) {
  Host host;
  ASSERT_GT(host.port(), 0) << host.first_line();
  std::string port = std::to_string(host.port());
  // Some valid port other than the host's own; 65535 has no successor, so 1 takes its place.
  std::string other_port = std::to_string(host.port() == 65535 ? 1 : host.port() + 1);
  auto with_host = [](const std::string& host_lines) {
    return "GET / HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n";
  };
  const std::string ok_host = "Host: 127.0.0.1:" + port + "\r\n";
  struct Case {
    std::string raw;
    int status;
  };
  // Host is checked strictly: missing, without a port, with another port, or given twice with the
  // same right value, it is refused with 403. 67108865 is one more than 64 MiB, and the length of
  // 23 digits would not fit into 64 bits; both must give 413, not a wrapped number. Several
  // requests do not ask for a close, so the host has to close the connection itself after refusing
  // them.
  const std::vector<Case> cases = {
      {with_host("Host: localhost:" + port + "\r\n"), 403},
      {with_host("Host: 127.0.0.1:" + other_port + "\r\n"), 403},
      {with_host("Host: 127.0.0.1\r\n"), 403},
      {with_host(""), 403},
      {with_host(ok_host + ok_host), 403},
      {"POST /ipc/open_devtools HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n" + ok_host + "\r\n", 400},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n" + ok_host + "\r\n", 400},
      {"GET / HTTP/2.0\r\n" + ok_host + "\r\n", 505},
      {"GET / HTTP/1.1\r\n" + ok_host + "no colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + ok_host + "X-A: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + ok_host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Content-Length: 67108865\r\n\r\n", 413},
      {"POST /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"POST /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Content-Length: 1x\r\n\r\n", 400},
      {"POST /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"GET /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Connection: close\r\n\r\n", 405},
      {"POST /ipc/\xff\xfe HTTP/1.1\r\n" + ok_host + "Content-Length: 0\r\nConnection: close\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = exchange(host.port(), c.raw);
    // The message shows the first 120 bytes, since one of the requests carries a header of 70 KiB.
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 120);
  }
  // A body cut short by the client's close ends only that connection.
  int fd = connect_to(host.port());
  // Announces 100 bytes and sends one, so the host is still waiting for the body when the
  // connection ends.
  send_all(fd, "POST /ipc/open_devtools HTTP/1.1\r\n" + ok_host + "Content-Length: 100\r\n\r\n{");
  ::close(fd);
  auto still = exchange(host.port(), post(host, "/ipc/open_devtools", ""));
  EXPECT_EQ(still.body, "Devtools are disabled in release builds");
  EXPECT_EQ(host.stop(), 0);
}

TEST(TestHost, DropsAClientThatStallsInItsHead) {
  // The short limit keeps the test quick: 200 ms against the 60 seconds that the client's own
  // socket would wait.
  Host host({"--read-timeout-ms", "200"});
  ASSERT_GT(host.port(), 0) << host.first_line();
  int fd = connect_to(host.port());
  // Stops in the middle of a header name, so the head is never complete and no answer is due; the
  // host just closes the connection.
  send_all(fd, "GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(read_to_end(fd), "");  // closed by the host, not by the safety net
  ::close(fd);
  EXPECT_EQ(host.stop(), 0);
}

TEST(TestHost, ServesInterfaceFilesFromInsideTheirFolderOnly) {
  auto root = test_support::fresh_dir("host-files");
  auto dist = root / "dist";
  test_support::write_file(dist / "index.html", "<!doctype html><p>page</p>");
  test_support::write_file(dist / "assets" / "app.js", "export {}");
  test_support::write_file(dist / "assets" / "style.css", "p{}");
  test_support::write_file(dist / "logo.svg", "<svg/>");
  // Lies beside the served folder, one level up, where both the ".." paths and the link below
  // lead.
  test_support::write_file(root / "secret.txt", "secret");
  // The link is inside the folder but its target is not, so the host must judge where a path
  // really ends and not just how it is written.
  std::filesystem::create_symlink(root / "secret.txt", dist / "link.txt");

  Host host({"--dist", dist.string()});
  ASSERT_GT(host.port(), 0) << host.first_line();
  struct Case {
    std::string path;
    int status;
    std::string content_type, body;
  };
  const std::string page = "<!doctype html><p>page</p>";
  // Two outcomes must stay apart: a path that is merely absent gets the page with 200, while one
  // that leads outside or holds a NUL gets 404. The path with the extra slashes is looked up below
  // the folder, where no such file exists, and therefore gets the page and not the secret.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", page},
      {"/index.html?x=1", 200, "text/html; charset=utf-8", page},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/assets/style.css", 200, "text/css; charset=utf-8", "p{}"},
      {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
      // Like the window: an absent path is answered with the page.
      {"/some/route", 200, "text/html; charset=utf-8", page},
      {"/link.txt", 404, "text/plain; charset=utf-8", "Not found"},
      {"/../secret.txt", 404, "text/plain; charset=utf-8", "Not found"},
      {"/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "Not found"},
      {"//" + (root / "secret.txt").string(), 200, "text/html; charset=utf-8", page},  // stays inside
      {"/index.html%00.js", 404, "text/plain; charset=utf-8", "Not found"},
  };
  for (const auto& c : cases) {
    auto r = exchange(host.port(), get(host, c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers["Content-Type"], c.content_type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // HEAD reports the length that GET would send, but no body follows.
  auto head = exchange(host.port(), get(host, "/", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["Content-Length"], std::to_string(page.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(host.stop(), 0);

  // Without a folder: the interface compiled into this build, if there is one.
  Host bare;
  auto compiled = exchange(bare.port(), get(bare, "/"));
  // Whether an interface is compiled in depends on the build, so either result is right as long as
  // it agrees with built().
  if (embedded_assets::built()) {
    EXPECT_EQ(compiled.status, 200);
    EXPECT_EQ(compiled.headers["Content-Type"], "text/html; charset=utf-8");
    auto bytes = embedded_assets::get("/index.html");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(compiled.body, std::string(bytes->begin(), bytes->end()));
  } else {
    EXPECT_EQ(compiled.status, 404);
  }
}

TEST(TestHost, EventStreamsConnectAndLeaveIndependently) {
  Host host;
  ASSERT_GT(host.port(), 0) << host.first_line();
  int first = connect_to(host.port());
  int second = connect_to(host.port());
  for (int fd : {first, second}) {
    // No Connection header is sent, and the stream stays open after the head; for this reason
    // read_head is used here and not exchange.
    send_all(fd, "GET /events HTTP/1.1\r\nHost: " + host.host_header() + "\r\n\r\n");
    auto r = parse_reply(read_head(fd));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Content-Type"], "text/event-stream");
  }
  ::close(first);
  // The page's own emit reaches the stream that is still open.
  for (int i = 1; i <= 2; ++i) {
    // The first client has gone by now without telling the host, so these events also show that a
    // lost stream does not keep them from the other one.
    auto emitted = exchange(host.port(), post(host, "/ipc/plugin%3Aevent%7Cemit",
                                              json{{"event", "host:ping"}, {"payload", {{"n", i}}}}.dump()));
    EXPECT_EQ(emitted.status, 200) << emitted.body;
  }
  const std::string expected = "event: host:ping\ndata: {\"n\":1}\n\nevent: host:ping\ndata: {\"n\":2}\n\n";
  std::string got;
  char buf[4096];
  // TCP may deliver the two frames in pieces or joined together, so the bytes are gathered until
  // the expected length is reached.
  while (got.size() < expected.size()) {
    ssize_t n = host_process::recv_some(second, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, expected);
  // The remaining stream stays open until the host ends, and the host ends cleanly with it.
  EXPECT_EQ(host.stop(), 0);
  // The end of the host closes the stream without sending anything more.
  EXPECT_EQ(read_to_end(second), "");
  ::close(second);
}

TEST(EventFanout, FramesEventsInOrderAndDropsOnlyAClientThatFallsBehind) {
  // Writes a value with the serializer the events use, so the payloads here are text that is ready
  // to be framed.
  auto text = [](const json& value) {
    std::string out;
    events::append_json(out, value);
    return out;
  };
  // The line break inside the payload stays escaped as \n. A raw one would end the data field,
  // because event streams are read line by line.
  EXPECT_EQ(test_host::sse_frame("ui:action", text(json{{"text", "a\nb"}})), "event: ui:action\ndata: {\"text\":\"a\\nb\"}\n\n");
  // Carriage return and line feed are removed from the name for the same reason, and the byte that
  // is not UTF-8 becomes the replacement character.
  EXPECT_EQ(test_host::sse_frame("bad\r\nname", text(json("\xff"))), "event: badname\ndata: \"\xEF\xBF\xBD\"\n\n");

  // The frame limit is the one under test; a mebibyte is far more than these small frames need.
  test_host::EventFanout fanout({.max_frames = 3, .max_bytes = 1 << 20});
  int fast_wakes = 0, slow_wakes = 0;
  // Each subscriber gets a callback that is run when there is something to notice; the counts are
  // compared at the end.
  auto fast = fanout.subscribe([&] { ++fast_wakes; });
  auto slow = fanout.subscribe([&] { ++slow_wakes; });
  auto frame = [&](int i) { return test_host::sse_frame("tick", text(json{{"i", i}})); };
  // Three frames fill both queues exactly to the limit, which does not yet close anyone.
  for (int i = 1; i <= 3; ++i) fanout.publish("tick", text(json{{"i", i}}));
  // Taking empties the queue, so this client has room for the next frame and the other one has
  // not.
  EXPECT_EQ(fast->take(), (std::vector<std::string>{frame(1), frame(2), frame(3)}));
  fanout.publish("tick", text(json{{"i", 4}}));  // the slow client's fourth frame overflows it
  EXPECT_TRUE(slow->closed());
  // Closing also discards the three frames still waiting; a client that fell behind gets no
  // partial rest.
  EXPECT_TRUE(slow->take().empty());
  // The publish that overflowed the client also removed it from the list.
  EXPECT_EQ(fanout.size(), 1u);
  fanout.publish("tick", text(json{{"i", 5}}));
  EXPECT_FALSE(fast->closed());
  EXPECT_EQ(fast->take(), (std::vector<std::string>{frame(4), frame(5)}));
  EXPECT_EQ(fast_wakes, 5);
  // Three wakes for the queued frames and one for the overflow, so that the client's owner learns
  // of the closing; the fifth event no longer reaches it.
  EXPECT_EQ(slow_wakes, 4);

  // After leaving, a subscriber receives nothing more, though the object itself can still be
  // asked.
  fanout.unsubscribe(fast);
  fanout.publish("tick", text(json{{"i", 6}}));
  EXPECT_TRUE(fast->take().empty());
  EXPECT_EQ(fanout.size(), 0u);
}

// A value nested deeper than the readers' limit would overflow the stack wherever it is copied or
// written out later; the argument that holds it is refused by name and the host goes on.
TEST(TestHost, RefusesAnArgumentNestedTooDeepByNameAndLivesOn) {
  Host host;
  ASSERT_GT(host.port(), 0) << host.first_line();
  // Builds balanced empty arrays: nested(2) is "[[]]".
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // About 2 MB of text, below the size at which the body itself would be refused, so it is the
  // depth that decides.
  const std::string million = nested(1'000'000);
  const std::string deep = "nested deeper than 512 levels";
  struct Case {
    std::string command, body;
    int status;
    std::string answer;
  };
  // The error names the command's own argument even when the depth begins further inside, as with
  // prefix in ctx. The body counts as one level, so 511 arrays in data make 512 and pass. In the
  // last two cases the unclosed brackets are not JSON at all, while the balanced ones are valid
  // JSON but no object, so the required path is reported as missing.
  const std::vector<Case> cases = {
      {"messages_chat_run", R"({"chatId":"c","system":"","messages":)" + million + "}", 400,
       "invalid args `messages` for command `messages_chat_run`: " + deep},
      {"messages_chat_run", R"({"chatId":"c","system":"","messages":[],"tools":)" + million + "}", 400,
       "invalid args `tools` for command `messages_chat_run`: " + deep},
      {"runtime_send", R"({"chatId":"c","providerId":"p","model":"m","system":"","history":)" + million + "}", 400,
       "invalid args `history` for command `runtime_send`: " + deep},
      {"autocomplete_run", R"({"ctx":{"prefix":)" + million + "}}", 400,
       "invalid args `ctx` for command `autocomplete_run`: " + deep},
      {"inline_edit_run", R"({"streamId":"s","prompt":"p","ctx":)" + million + "}", 400,
       "invalid args `ctx` for command `inline_edit_run`: " + deep},
      // The first argument in declared order decides.
      {"ui_bridge_respond", R"({"data":)" + million + R"(,"requestId":)" + million + "}", 400,
       "invalid args `requestId` for command `ui_bridge_respond`: " + deep},
      {"ui_bridge_respond", R"({"requestId":"r","ok":true,"data":)" + million + "}", 400,
       "invalid args `data` for command `ui_bridge_respond`: " + deep},
      // At the limit: the body's object and 511 levels below it.
      {"ui_bridge_respond", R"({"requestId":"r","ok":true,"data":)" + nested(511) + "}", 200, "null"},
      // A key the command does not declare is ignored, however deep.
      {"path_exists", R"({"path":"/nonexistent-x","extra":)" + million + "}", 200, "false"},
      {"path_exists", std::string(1'000'000, '['), 400, "Request body is not valid JSON"},
      {"path_exists", million, 400,
       "invalid args `path` for command `path_exists`: command path_exists missing required key path"},
  };
  for (const auto& c : cases) {
    auto r = exchange(host.port(), post(host, "/ipc/" + c.command, c.body));
    // The body is shortened in the message, since it can be millions of characters long.
    EXPECT_EQ(r.status, c.status) << c.command << " " << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.answer) << c.command << " " << c.body.substr(0, 60);
  }
  // The same process answers after all the cases above, so none of them ended it.
  auto still = exchange(host.port(), post(host, "/ipc/open_devtools", ""));
  EXPECT_EQ(still.body, "Devtools are disabled in release builds");
  EXPECT_EQ(host.stop(), 0);
}
