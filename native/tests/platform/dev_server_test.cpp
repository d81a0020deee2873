// The interface's development server (web/vite.config.ts) sends the page with the development
// policy that the native build writes, in a form the development build's window accepts: the
// inline scripts of the served page are allowed by their hashes and by nothing broader.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/app_config.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads the choice
// back. If either call fails the result is 0, which the first test asserts against. The socket is
// closed before returning, so the number is not reserved; --strictPort makes the server exit
// rather than move to another port.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Starts the server on `port` with the policy file, fetches "/" (headers, then body) and stops it.
const char* fetch_script = R"SH(
cd "$1" || exit 1
node_modules/.bin/vite --host 127.0.0.1 --port "$2" --strictPort --clearScreen false >"$4/vite.log" 2>&1 &
vite=$!
for _ in $(seq 1 150); do
  kill -0 "$vite" 2>/dev/null || break
  curl -s -o /dev/null "http://127.0.0.1:$2/@vite/client" && break
  sleep 0.2
done
curl -s -D "$4/headers" -o "$4/body" -H 'Accept: text/html' "http://127.0.0.1:$2$3"
code=$?
kill "$vite" 2>/dev/null
wait "$vite" 2>/dev/null
exit $code
)SH";

// The hash covers the exact bytes of the script, so even one added newline would give another
// value. -w0 keeps the base64 on one line, ready to stand between the quotes as a single policy
// source. Each call overwrites inline.js.
std::string sha256_source(const std::string& text, const fs::path& dir) {
  test_support::write_file(dir / "inline.js", text);
  auto r = test_support::run(
      {"bash", "-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "-", (dir / "inline.js").string()});
  return "'sha256-" + r.out + "'";
}

}  // namespace

TEST(DevServer, SendsTheDevelopmentPolicyWithTheInlineScriptHashes) {
  if (!fs::exists(fs::path(test_paths::WEB_DIR) / "node_modules/.bin/vite"))
    GTEST_SKIP() << "the interface's dependencies are not installed (scripts/build installs them)";
  if (test_support::run({"sh", "-c", "command -v node && command -v curl"}).exit_code != 0)
    GTEST_SKIP() << "node or curl is not installed";
  auto dir = test_support::fresh_dir("dev-server");
  // The empty list gives the policy without any page hash; the server has to add those itself for
  // the final comparison to hold.
  std::string policy = app_config::content_security_policy(true, {});
  test_support::write_file(dir / "policy.txt", policy + "\n");
  int port = free_port();
  ASSERT_GT(port, 0);

  // "/" and a path the server falls back to the page for.
  for (std::string path : {"/", "/some/view"}) {
    // After the "-" that fills $0, the arguments become $1 web directory, $2 port, $3 path and $4
    // output directory. Each round starts its own server and the script waits for it to end, so
    // the next round can use the same port.
    auto r = test_support::run({"bash", "-c", fetch_script, "-", test_paths::WEB_DIR, std::to_string(port), path,
                                dir.string()},
                               "", {"VORNE_DEV_POLICY=" + (dir / "policy.txt").string()});
    // The script exits with curl's code, so a server that never came up fails here, with its log
    // in the message.
    ASSERT_EQ(r.exit_code, 0) << r.err << test_support::read_file(dir / "vite.log");
    std::string headers = test_support::read_file(dir / "headers"), body = test_support::read_file(dir / "body");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(headers, m, std::regex("Content-Security-Policy: ([^\r\n]*)", std::regex::icase)))
        << headers;
    std::string sent = m[1];
    EXPECT_TRUE(app_config::is_configured_policy(sent, true)) << sent;
    EXPECT_NE(body.find("<div id=\"root\""), std::string::npos) << body;

    // Every inline script of the page, and only those, beside the bootstrap's hash.
    std::vector<std::string> inline_hashes;
    // [\s\S] also matches line breaks, which a dot would not, and the lazy repeat stops at the
    // nearest closing tag, so two scripts are not taken as one.
    std::regex script("<script\\b([^>]*)>([\\s\\S]*?)</script>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), script); it != std::sregex_iterator(); ++it) {
      if ((*it)[1].str().find("src=") != std::string::npos) continue;
      inline_hashes.push_back(sha256_source((*it)[2], dir));
    }
    ASSERT_FALSE(inline_hashes.empty()) << body;
    // These views point into the strings of inline_hashes, which must stay unchanged until the
    // comparison below.
    std::vector<std::string_view> sources(inline_hashes.begin(), inline_hashes.end());
    EXPECT_EQ(sent, app_config::content_security_policy(true, sources)) << path;
  }
}

TEST(DevServer, RefusesToStartWithoutTheDevelopmentPolicy) {
  if (!fs::exists(fs::path(test_paths::WEB_DIR) / "node_modules/.bin/vite"))
    GTEST_SKIP() << "the interface's dependencies are not installed (scripts/build installs them)";
  auto dir = test_support::fresh_dir("dev-server");
  auto missing = dir / "missing.txt";
  // exec puts vite in place of bash, so the exit code is vite's own. Nothing here stops the
  // server: the test relies on it ending by itself.
  auto r = test_support::run({"bash", "-c", "cd \"$1\" && exec node_modules/.bin/vite --host 127.0.0.1 --port \"$2\" --strictPort",
                              "-", test_paths::WEB_DIR, std::to_string(free_port())},
                             "", {"VORNE_DEV_POLICY=" + missing.string()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("no development policy at " + missing.string()), std::string::npos) << r.out << r.err;
}
