// Repository analysis: the mapping's pieces as tables, the four services through the test host
// against one loopback stand-in, and the analysis call with the fake claude and the claude tool
// itself.
#include "scanlark/scanlark.hpp"

#include <strings.h>

#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents/fake_claude.hpp"
#include "host_process.hpp"
#include "keyring_session.hpp"
#include "net_fixtures.hpp"
#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "providers/claude_peer.hpp"
#include "providers/one_shot_claude.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using V = std::vector<std::string>;

const V HOSTS = {"api.github.com", "gitlab.com", "registry.npmjs.org", "pypi.org"};

// Base64 of `text` with a line feed after every 60 characters, as GitHub sends file contents.
std::string wrapped_b64(const std::string& text) {
  // The last piece gets a line feed too. The 182 bytes of the README below make 244 characters,
  // hence four lines of 60 and one of 4.
  std::string flat = base64::encode(text), out;
  for (std::size_t i = 0; i < flat.size(); i += 60) out += flat.substr(i, 60) + "\n";
  return out;
}

// The four services on one loopback TLS server with scripted replies ("HOST" + target ->
// reply); every request is recorded.
class StandIn {
 public:
  explicit StandIn(const json& script) {
    static const test_net::Certificates certs = test_net::make_certificates(HOSTS[0], V(HOSTS.begin() + 1, HOSTS.end()));
    certs_ = certs;
    auto dir = test_support::fresh_dir("scanlark-standin");
    record_ = dir / "record.jsonl";
    test_support::write_file(dir / "script.json", script.dump());
    test_support::write_file(record_, "");
    child_process::Command cmd("node");
    cmd.args({std::string(test_paths::FAKES) + "/scanlark_standin.mjs", "--tls", certs_.cert.string(), certs_.key.string(),
              "--record", record_.string(), "--script", (dir / "script.json").string()});
    // If the constructor throws below, the destructor does not run; dropping child_ then ends the
    // server.
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    child_process::LineReader lines(child_->take_stdout());
    // Blocks until the server announces its port, so no request can come before it listens.
    auto first = lines.next();
    if (!first || !*first || !(*first)->starts_with("listening ")) throw std::runtime_error("stand-in did not start");
    // "listening " is 10 characters long: "listening 4431" leaves "4431".
    port_ = (*first)->substr(10);
  }
  // Waiting after the kill reaps the process, so none is left as a zombie.
  ~StandIn() {
    (void)child_->kill(9);
    (void)child_->wait();
  }

  // Test-host arguments that send the four hosts here and trust the test CA.
  V host_args() const {
    V args = {"--ca-file", certs_.ca.string()};
    for (auto& h : HOSTS) args.insert(args.end(), {"--route", h + ":443:127.0.0.1:" + port_});
    return args;
  }
  // The same for requests made by this process.
  void route_here() const {
    // Routes and CA file are process-wide; the caller has to reset them before other tests use the
    // client.
    V routes;
    for (auto& h : HOSTS) routes.push_back(h + ":443:127.0.0.1:" + port_);
    ASSERT_TRUE(http_client::set_routes(routes));
    http_client::set_ca_file(certs_.ca.string());
  }

  // Every request so far, as {"host", "target", "headers"}.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The "HOST + target" of the requests whose target starts with `prefix`, in order.
  V targets(const std::string& prefix) const {
    V out;
    for (auto& r : requests()) {
      std::string t = r["host"].get<std::string>() + r["target"].get<std::string>();
      if (t.starts_with(prefix)) out.push_back(t);
    }
    return out;
  }

 private:
  test_net::Certificates certs_;
  fs::path record_;
  std::string port_;
  std::unique_ptr<child_process::Child> child_;
};

std::string header(const json& request, const std::string& name) {
  // Absent and empty headers stay distinguishable. Names are compared without regard to case, and
  // of repeated headers the last one wins.
  std::string out = "<none>";
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) out = h[1];
  return out;
}

json reply(json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }

std::string many(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The 500 file paths of the sampled repository: package.json at 450, a source file whose path
// must be encoded at 10, documentation everywhere else.
V sampled_paths() {
  // Markdown files aren't key files, so the two exceptions are the whole choice.
  V paths;
  for (int i = 0; i < 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "docs/p%03d.md", i);
    paths.push_back(i == 450 ? "package.json" : i == 10 ? "src/ü x.py" : name);
  }
  return paths;
}

json script() {
  // Keys hold the target as sent, percent-encoding included. A target without an entry is answered
  // with 404, which o/missing and o/nobranch rely on.
  json s = json::object();
  // GitHub
  s["api.github.com/repos/o/r"] = reply({{"description", "A tool"}, {"language", "Rust"},
                                         {"license", {{"spdx_id", "MIT"}}}, {"stargazers_count", 42}});
  s["api.github.com/repos/o/r/readme"] = reply({{"encoding", "base64"}, {"content", wrapped_b64(many("Read me. ", 20) + "é")}});
  // 1 of 8 is 12.5 % and 7 of 8 is 87.5 %; both round up, to 13 and 88, so shares need not add up
  // to 100.
  s["api.github.com/repos/o/r/languages"] = reply({{"A", 1}, {"B", 7}});
  // As text: the fraction of 12.0 must reach the client.
  s["api.github.com/repos/o/go"] = {{"text", R"({"language":"Go","stargazers_count":12.0,"description":null,"license":null})"}};
  s["api.github.com/repos/o/go/readme"] = reply({{"encoding", "base64"}, {"content", "aGk=\r\n"}});
  s["api.github.com/repos/o/go/languages"] = reply(json::object());
  s["api.github.com/repos/o/bare"] = reply({{"language", nullptr}});  // no README, no languages
  s["api.github.com/repos/o/moved"] = {{"status", 301}, {"text", ""}, {"headers", {{"Location", "https://api.github.com/repos/o/r"}}}};
  s["api.github.com/repos/o/garbage"] = {{"status", 200}, {"text", "<html>rate limited</html>"}};
  // GitLab
  s["gitlab.com/api/v4/projects/group%2Fsub%2Fproj"] =
      reply({{"description", "Sub project"}, {"star_count", 5}, {"language", "Python"}, {"license", {{"key", "mit"}}}});
  s["gitlab.com/api/v4/projects/group%2Fsub%2Fproj/repository/files/README.md/raw?ref=HEAD"] = {{"text", "# Proj\n"}};
  s["gitlab.com/api/v4/projects/group%2Fsub%2Fproj/languages"] = reply({{"Shell", 37.51}, {"Python", 62.49}});
  // npm: 40 dependencies, "Zeta" sorting before "alpha"
  json deps = {{"Zeta", "^1.0.0"}, {"alpha", {{"version", "1"}}}};
  // With Zeta and alpha these 38 make 40 dependencies, ten more than the 30 that are kept. The
  // names run from d10 to d47, and in byte order index 29 is d37.
  for (int i = 0; i < 38; ++i) deps["d" + std::to_string(10 + i)] = "~" + std::to_string(i);
  // dist-tags.latest picks 2.0.0, so ISC and its dependencies count and GPL doesn't. The README
  // has 9,000 characters in 18,000 bytes, which tells a character cap from a byte cap.
  s["registry.npmjs.org/@scope/pkg"] =
      reply({{"description", "Scoped"}, {"dist-tags", {{"latest", "2.0.0"}}}, {"readme", many("é", 9000)},
             {"versions", {{"1.0.0", {{"license", "GPL"}}}, {"2.0.0", {{"license", "ISC"}, {"dependencies", deps}}}}}});
  s["registry.npmjs.org/bare"] = reply({{"description", 3}, {"readme", nullptr}});
  s["registry.npmjs.org/endless"] = {{"endless", true}};
  // 40 MiB is refused like the endless body, with "response too large".
  s["registry.npmjs.org/huge"] = {{"declareLength", 40 * 1024 * 1024}};
  // PyPI
  s["pypi.org/pypi/req/json"] =
      reply({{"info", {{"summary", "HTTP for humans"}, {"license", ""}, {"description", "Long text"},
                       {"requires_dist", {"requests (>=2.0) ; extra == 'socks'", "; x", 5, "foo[bar]>=1.0"}}}}});
  s["pypi.org/pypi/teapot/json"] = {{"status", 499}, {"text", "?"}};
  // Key-source sampling
  json tree = json::array({{{"type", "tree"}, {"path", "src"}}, {{"type", "blob"}, {"path", 7}}});
  // The two entries before these, a directory and a blob with a number for a path, must not show
  // up in the sampled tree.
  for (auto& p : sampled_paths()) tree.push_back({{"type", "blob"}, {"path", p}});
  s["api.github.com/repos/o/src"] = reply({{"default_branch", "dev/x y"}});
  s["api.github.com/repos/o/src/git/trees/dev/x%20y?recursive=1"] = reply({{"tree", tree}});
  s["api.github.com/repos/o/src/contents/package.json"] = reply({{"encoding", "base64"}, {"content", wrapped_b64(many("a", 3000))}});
  // A content encoding other than base64 leaves the file out of the result.
  s["api.github.com/repos/o/src/contents/src/%C3%BC%20x.py"] = reply({{"encoding", "utf-8"}, {"content", "print(1)"}});
  // No default_branch: the tree of main is asked for instead.
  s["api.github.com/repos/o/empty"] = reply(json::object());
  s["api.github.com/repos/o/empty/git/trees/main?recursive=1"] = reply({{"tree", {{{"type", "tree"}, {"path", "src"}}}}});
  // The branch has no tree entry, so the 404 surfaces as an error instead of a degraded result.
  s["api.github.com/repos/o/nobranch"] = reply({{"default_branch", "gone"}});
  return s;
}

class ScanlarkHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    standin_ = new StandIn(script());
    host_ = new host_process::HostProcess(test_support::fresh_dir("scanlark-host"), {}, standin_->host_args());
  }
  static void TearDownTestSuite() {
    delete host_;
    delete standin_;
  }

  // The command's JSON result, or its error text.
  static std::string call(const std::string& command, const json& args) {
    auto a = host_->post(command, args);
    if (a.status == 200) return a.body;
    // 400 carries a command's error text; another status is marked so it can't pass for one.
    return a.status == 400 ? a.body : "no answer: " + std::to_string(a.status);
  }
  static json repo(const std::string& platform, const std::string& id) {
    auto a = host_->post("scanlark_fetch_repo", {{"platform", platform}, {"repoId", id}});
    EXPECT_EQ(a.status, 200) << a.body;
    // A null value lets later lookups fail their comparisons without throwing.
    return a.status == 200 ? json::parse(a.body) : json();
  }

  static StandIn* standin_;
  static host_process::HostProcess* host_;
};
StandIn* ScanlarkHost::standin_ = nullptr;
host_process::HostProcess* ScanlarkHost::host_ = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pieces

TEST(Scanlark, UrlencodeAgreesWithPythonQuote) {
  std::mt19937 rng(50);
  std::vector<std::string> inputs = {"", "group/sub/proj", "a b", "~-._", "ü", "@scope/pkg"};
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = char(rng() % 256);
    inputs.push_back(s);
  }
  std::string hex;
  for (auto& s : inputs) {
    static constexpr char H[] = "0123456789abcdef";
    // Random bytes may include line feeds and NULs, so inputs travel as hex, one a line: "a b"
    // becomes 612062.
    for (unsigned char c : s) hex += std::string{H[c >> 4], H[c & 15]};
    hex += "\n";
  }
  // safe='' makes Python encode the slash as well, so group/sub/proj becomes group%2Fsub%2Fproj.
  // The [:-1] drops the empty piece after the last line feed while keeping the line of an empty
  // input.
  auto py = test_support::run({"python3", "-c",
                               "import sys, urllib.parse\n"
                               "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                               "    print(urllib.parse.quote(bytes.fromhex(line), safe=''))"},
                              hex);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  for (auto& s : inputs) {
    // Quoted text holds no line feed, so output line and input stay paired.
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(scanlark::urlencode(s), expected);
  }
}

TEST(Scanlark, Base64ReadmesDecodeStrictlyAndLossily) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGVs\nbG8=\n", "hello"},  // GitHub's line feeds are dropped
      {"aGk=\r\n", std::nullopt},  // any other white space is refused
      {"aGk= ", std::nullopt},
      {"aGk", std::nullopt},   // padding is required
      {"aGl=", std::nullopt},  // unused bits must be zero
      {"aG-=", std::nullopt},  // the standard alphabet only
      {"/w==", "\xEF\xBF\xBD"},  // bytes that are not UTF-8 become U+FFFD
      {"", ""},
  };
  // An empty optional means refused, unlike the empty string that "" gives. With one "=" the last
  // two bits of the third character are unused: k is 36, 100100, and passes; l is 37, 100101, and
  // doesn't.
  for (auto& c : cases) EXPECT_EQ(scanlark::b64_decode(c.in), c.out) << c.in;
}

TEST(Scanlark, LanguageShares) {
  using L = std::vector<scanlark::LangPct>;
  // bytes holds shares of the summed counts, percentages the rounded values themselves. Both lists
  // are sorted by size, ties by name in byte order, and stop at five entries.
  struct Case {
    json table;
    L bytes, percentages;
  } cases[] = {
      {{{"A", 1}, {"B", 7}}, {{"B", 88}, {"A", 13}}, {{"B", 7}, {"A", 1}}},
      {{{"Go", 1}, {"C", 1}}, {{"C", 50}, {"Go", 50}}, {{"C", 1}, {"Go", 1}}},  // ties keep byte order
      {{{"b", 2}, {"B", 2}}, {{"B", 50}, {"b", 50}}, {{"B", 2}, {"b", 2}}},
      {json::object(), {}, {}},
      {{{"A", 0}}, {}, {{"A", 0}}},
      {{{"Python", 62.49}, {"Shell", 37.51}}, {}, {{"Python", 62}, {"Shell", 38}}},
      {{{"A", 0.5}, {"B", "x"}}, {}, {{"A", 1}, {"B", 0}}},  // halves away from zero
      {{{"A", -1}, {"B", 3}}, {{"B", 100}}, {{"B", 3}, {"A", 0}}},  // below zero gives 0
      // Byte counts that are not non-negative integers take no part in the shares.
      {{{"JavaSc", -1001}, {"A", 20}, {":o", 4}}, {{"A", 83}, {":o", 17}}, {{"A", 20}, {":o", 4}, {"JavaSc", 0}}},
      {{{"A", 2.0}, {"B", "7"}, {"C", nullptr}, {"D", true}, {"E", 1}, {"F", json::object()}},
       {{"E", 100}},
       {{"A", 2}, {"E", 1}, {"B", 0}, {"C", 0}, {"D", 0}}},
      {{{"A", std::numeric_limits<std::uint64_t>::max()}, {"B", 1e300}, {"C", std::numeric_limits<std::int64_t>::min()}},
       {{"A", 100}},
       {{"B", 4294967295u}, {"A", 4294967295u}, {"C", 0}}},
      {{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}},
       {{"g", 25}, {"f", 21}, {"e", 18}, {"d", 14}, {"c", 11}},
       {{"g", 7}, {"f", 6}, {"e", 5}, {"d", 4}, {"c", 3}}},
      {json::array({1}), {}, {}},
  };
  // In the seven-entry row the counts sum to 28, so g gets 7/28 = 25 and c 3/28 = 10.7, rounded to
  // 11; b and a fall off, but their counts stay in the total.
  for (auto& c : cases) {
    EXPECT_EQ(scanlark::bytes_to_comp(c.table), c.bytes) << c.table.dump();
    // Values beyond 32 bits stop at 4294967295, yet B still precedes A because 1e300 is the larger
    // before the cut. Text, null and other non-numbers count as 0 here but take no part in the
    // byte shares. A zero total gives no shares, as there is nothing to divide by.
    EXPECT_EQ(scanlark::percent_comp(c.table), c.percentages) << c.table.dump();
  }
}

TEST(Scanlark, PythonRequirementLines) {
  struct Case {
    std::string line;
    std::optional<scanlark::Dep> dep;
  } cases[] = {
      {"requests (>=2.0) ; extra == 'socks'", scanlark::Dep{"requests", ">=2.0"}},
      {"numpy>=1.20", scanlark::Dep{"numpy", ">=1.20"}},
      {"foo[bar]>=1.0", scanlark::Dep{"foo", "[bar]>=1.0"}},
      {"  zope.interface  ", scanlark::Dep{"zope.interface", ""}},
      {"Ünïcode_pkg-2 (==1)", scanlark::Dep{"Ünïcode_pkg-2", "==1"}},
      {"; x", std::nullopt},
      {"[extra]", std::nullopt},
      {"", std::nullopt},
  };
  // The name is the leading run of letters, digits, "_", "-" and ".", with non-ASCII letters
  // included. A part from ";" on is dropped, and parentheses around the version go, but square
  // brackets stay with it: foo[bar]>=1.0 gives "[bar]>=1.0". A line that doesn't begin with a name
  // is refused.
  for (auto& c : cases) EXPECT_EQ(scanlark::parse_py_dep(c.line), c.dep) << c.line;
}

TEST(Scanlark, KeyFileChoice) {
  struct Case {
    V paths, chosen;
  } cases[] = {
      {{"package.json", "README.md", "src/index.ts", "src/deep/util.ts", "lib.rs", "main.py"},
       {"package.json", "src/index.ts", "main.py", "lib.rs"}},
      {{"src/zz.py", "a.py", "b/c.go"}, {"a.py", "b/c.go", "src/zz.py"}},
      {{"b.py", "a.py", "x/yy.c", "x/zz.c"}, {"b.py", "a.py", "x/yy.c", "x/zz.c"}},  // equal: listed order
      {{"Main.PY", "go", "Makefile", "notes.txt", "x.min.JS"}, {"go", "Main.PY", "x.min.JS"}},
      {{"src/App.tsx", "src/app.ts", "main.go", "src/main.rs", "src/lib.rs", "app.py", "main.py", "src/main.py",
        "extra.py"},
       {"src/main.py", "main.py", "app.py", "src/lib.rs", "src/main.rs", "main.go", "src/app.ts", "src/App.tsx"}},
      {{}, {}},
  };
  // Well-known names come in a fixed order, whatever the listing: src/App.tsx is listed first in
  // the long row and chosen last. Rows without such names list source files by path length, so
  // a.py (4) precedes b/c.go (6) and src/zz.py (9). The extension ignores case, and a name without
  // a dot counts as its own extension, which is why "go" is taken and "Makefile" isn't. The long
  // row ends at 8 files.
  for (auto& c : cases) EXPECT_EQ(scanlark::select_key_files(c.paths), c.chosen) << c.paths.size();
}

TEST(Scanlark, RepositoryIdsThatMayGoIntoARequestPath) {
  for (const std::string& ok : V{"o/r", "group/sub/proj", "@scope/pkg", "a.b_c-d", "x", std::string(214, 'a')})
    EXPECT_TRUE(scanlark::check_repo_id(ok)) << ok;
  // "." and ".." are refused as whole segments because a URL would resolve them: "../../user"
  // would leave /repos. A "%" is refused so that an id can't arrive already encoded.
  for (const std::string& bad : V{"", "../../user", "o/..", "./r", "o//r", "/o/r", "o/r/", "a?b", "a#b", "a%2Fb", "a b",
                          "o\\r", "ü", std::string(215, 'a')})
    EXPECT_EQ(scanlark::check_repo_id(bad), Status(fail("Invalid repository id"))) << bad;
}

// ---------------------------------------------------------------------------------------------
// The services, through the test host

TEST_F(ScanlarkHost, GitHubMetadataReadmeAndLanguages) {
  auto r = repo("github", "o/r");
  // Both sides are dumps of parsed JSON, whose keys are sorted, so the order of fields is not
  // checked here.
  EXPECT_EQ(r.dump(), json::parse(R"({"platform":"github","repo_id":"o/r","description":"A tool","language":"Rust",
      "license":"MIT","stars":42,"readme":")" + many("Read me. ", 20) + R"(é",
      "languages":[{"name":"B","pct":88},{"name":"A","pct":13}],"dependencies":[]})").dump());
  // The record keeps its declared key order.
  EXPECT_TRUE(host_->post("scanlark_fetch_repo", {{"platform", "github"}, {"repoId", "o/r"}}).body.starts_with(R"({"platform":"github","repo_id":"o/r","description")"));

  auto go = repo("github", "o/go");
  // An empty language table falls back to the repository's main language at 100 %.
  EXPECT_EQ(go["languages"], json::parse(R"([{"name":"Go","pct":100}])"));
  EXPECT_EQ(go["stars"], 0);  // 12.0 is no integer
  EXPECT_EQ(go["readme"], "");  // "\r\n" inside the Base64
  EXPECT_EQ(go["description"], "");
  EXPECT_EQ(go["license"], "Unknown");

  auto bare = repo("github", "o/bare");
  EXPECT_EQ(bare.dump(), json::parse(R"({"platform":"github","repo_id":"o/bare","description":"","language":"Unknown",
      "license":"Unknown","stars":0,"readme":"","languages":[],"dependencies":[]})").dump());

  // Metadata, README, languages: one after another, each with the GitHub headers.
  EXPECT_EQ(standin_->targets("api.github.com/repos/o/go"),
            (V{"api.github.com/repos/o/go", "api.github.com/repos/o/go/readme", "api.github.com/repos/o/go/languages"}));
  for (auto& q : standin_->requests()) {
    EXPECT_EQ(header(q, "User-Agent"), "vorne-scanlark");
    if (q["host"] == "api.github.com") {
      EXPECT_EQ(header(q, "Accept"), "application/vnd.github+json");
    }
    EXPECT_EQ(header(q, "Authorization"), "<none>");  // no token stored
  }
}

TEST_F(ScanlarkHost, GitLabProjectPathTravelsAsOneSegment) {
  auto r = repo("gitlab", "group/sub/proj");
  EXPECT_EQ(r.dump(), json::parse(R"({"platform":"gitlab","repo_id":"group/sub/proj","description":"Sub project",
      "language":"Unknown","license":"Unknown","stars":5,"readme":"# Proj\n",
      "languages":[{"name":"Python","pct":62},{"name":"Shell","pct":38}],"dependencies":[]})").dump());
  // An unencoded slash would make several path segments where GitLab expects a single project id.
  EXPECT_EQ(standin_->targets("gitlab.com/api/v4/projects/group")[0], "gitlab.com/api/v4/projects/group%2Fsub%2Fproj");
}

TEST_F(ScanlarkHost, NpmAndPyPIDocuments) {
  auto npm = repo("npm", "@scope/pkg");
  ASSERT_EQ(npm["dependencies"].size(), 30u);
  EXPECT_EQ(npm["dependencies"][0], json::parse(R"({"name":"Zeta","version":"^1.0.0"})"));
  // The object in place of a version string gives an empty version.
  EXPECT_EQ(npm["dependencies"][1], json::parse(R"({"name":"alpha","version":""})"));
  EXPECT_EQ(npm["dependencies"][29]["name"], "d37");
  EXPECT_EQ(npm["license"], "ISC");
  EXPECT_EQ(npm["readme"], many("é", 8000));
  EXPECT_EQ(npm["languages"], json::parse(R"([{"name":"JavaScript","pct":100}])"));
  EXPECT_EQ(standin_->targets("registry.npmjs.org/@"), V{"registry.npmjs.org/@scope/pkg"});

  auto bare = repo("npm", "bare");
  EXPECT_EQ(bare["dependencies"], json::array());
  EXPECT_EQ(bare["license"], "Unknown");
  EXPECT_EQ(bare["description"], "");
  EXPECT_EQ(bare["readme"], "");

  auto py = repo("pypi", "req");
  // "; x" and the number 5 vanish from the requirements. An empty license stays empty here, while
  // an absent one reads "Unknown" for npm.
  EXPECT_EQ(py.dump(), json::parse(R"({"platform":"pypi","repo_id":"req","description":"HTTP for humans",
      "language":"Python","license":"","stars":0,"readme":"Long text","languages":[{"name":"Python","pct":100}],
      "dependencies":[{"name":"requests","version":">=2.0"},{"name":"foo","version":"[bar]>=1.0"}]})").dump());
}

TEST_F(ScanlarkHost, FailuresAreOneClearText) {
  struct Case {
    std::string platform, id, error;
  } cases[] = {
      {"github", "o/missing", "HTTP 404 Not Found for https://api.github.com/repos/o/missing"},
      {"github", "o/moved", "HTTP 301 Moved Permanently for https://api.github.com/repos/o/moved"},
      {"pypi", "teapot", "HTTP 499 <unknown status code> for https://pypi.org/pypi/teapot/json"},
      {"npm", "huge", "response too large"},
      {"npm", "endless", "response too large"},
      {"GitHub", "o/r", "Unsupported platform: GitHub"},
      {"", "o/r", "Unsupported platform: "},
      {"github", "../../user", "Invalid repository id"},
      {"gitlab", "a?b", "Invalid repository id"},
  };
  for (auto& c : cases)
    EXPECT_EQ(call("scanlark_fetch_repo", {{"platform", c.platform}, {"repoId", c.id}}), c.error) << c.id;
  // The text after the colon is left open, so just the start is compared.
  EXPECT_TRUE(call("scanlark_fetch_repo", {{"platform", "github"}, {"repoId", "o/garbage"}}).starts_with("error decoding response body: "));
  EXPECT_EQ(call("scanlark_fetch_source", {{"repoId", "o/../x"}}), "Invalid repository id");
  // Refused ids and platforms sent nothing; the moved repository was not followed.
  EXPECT_EQ(standin_->targets("api.github.com/user"), V{});
  EXPECT_EQ(standin_->targets("gitlab.com/api/v4/projects/a"), V{});
  EXPECT_EQ(standin_->targets("api.github.com/repos/o/moved"), V{"api.github.com/repos/o/moved"});
}

TEST_F(ScanlarkHost, KeySourceSample) {
  auto a = host_->post("scanlark_fetch_source", {{"repoId", "o/src"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto r = json::parse(a.body);
  auto paths = sampled_paths();
  EXPECT_EQ(r["tree"], json(V(paths.begin(), paths.begin() + 200)));
  // package.json stands at 450, beyond the tree's 200, and is still read; the Python file's
  // answer is not Base64 and it is left out.
  EXPECT_EQ(r["files"], json::parse(R"([{"path":"package.json","content":")" + many("a", 2500) + R"("}])"));
  EXPECT_EQ(r["degraded"], false);
  EXPECT_TRUE(a.body.starts_with(R"({"tree":)")) << a.body.substr(0, 20);
  // The repository is asked first because its default branch names the tree, and the tree in turn
  // names the files.
  EXPECT_EQ(standin_->targets("api.github.com/repos/o/src"),
            (V{"api.github.com/repos/o/src", "api.github.com/repos/o/src/git/trees/dev/x%20y?recursive=1",
               "api.github.com/repos/o/src/contents/package.json",
               "api.github.com/repos/o/src/contents/src/%C3%BC%20x.py"}));

  EXPECT_EQ(call("scanlark_fetch_source", {{"repoId", "o/empty"}}), R"({"tree":[],"files":[],"degraded":true})");
  EXPECT_EQ(standin_->targets("api.github.com/repos/o/empty/git")[0], "api.github.com/repos/o/empty/git/trees/main?recursive=1");
  EXPECT_EQ(call("scanlark_fetch_source", {{"repoId", "o/nobranch"}}),
            "HTTP 404 Not Found for https://api.github.com/repos/o/nobranch/git/trees/gone?recursive=1");
}

TEST(ScanlarkLimits, AStalledServerEndsWithinTheOverallLimit) {
  // Two ways to stall: slow holds its reply back for 60 s, dribble declares 10 bytes and has to
  // run into the same time limit.
  StandIn standin({{"registry.npmjs.org/slow", {{"delayMs", 60'000}, {"json", json::object()}}},
                   {"registry.npmjs.org/dribble", {{"declareLength", 10}}}});
  standin.route_here();
  // Limits of 2 s and 1.5 s end the test long before the 60 s delay is over.
  scanlark::set_limits({std::chrono::milliseconds(2000), std::chrono::milliseconds(1500), 32 * 1024 * 1024});
  for (std::string id : {"slow", "dribble"}) {
    auto r = test_net::block_on(scanlark::fetch_repo("npm", id));
    EXPECT_FALSE(r) << id;
    if (!r) {
      EXPECT_EQ(r.error(), "request timed out");
    }
  }
  // Limits, routes and CA file are process-wide. Left in place, they would send later requests to
  // a server that is gone.
  scanlark::set_limits({});
  (void)http_client::set_routes({});
  http_client::set_ca_file(std::nullopt);
}

// A stored GitHub token goes to GitHub only.
TEST(ScanlarkToken, GoesToGitHubOnly) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  StandIn standin(script());
  host_process::HostProcess host(test_support::fresh_dir("scanlark-host"), {}, standin.host_args());
  ASSERT_EQ(host.post("github_token_set", {{"token", "ghp_secret"}}).status, 200);
  for (auto [platform, id] : std::vector<std::pair<std::string, std::string>>{
           {"github", "o/r"}, {"gitlab", "group/sub/proj"}, {"npm", "@scope/pkg"}, {"pypi", "req"}})
    EXPECT_EQ(host.post("scanlark_fetch_repo", {{"platform", platform}, {"repoId", id}}).status, 200) << platform;
  EXPECT_EQ(host.post("scanlark_fetch_source", {{"repoId", "o/src"}}).status, 200);
  std::map<std::string, int> github, others;
  for (auto& q : standin.requests()) {
    bool gh = q["host"] == "api.github.com";
    EXPECT_EQ(header(q, "Authorization"), gh ? "Bearer ghp_secret" : "<none>") << q["target"];
    ++(gh ? github : others)[q["host"]];
  }
  // Three for the repository record: metadata, README, languages. Four for the source sample:
  // repository, tree and two files.
  EXPECT_EQ(github["api.github.com"], 3 + 4);
  EXPECT_EQ(others.size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// The analysis call

namespace {

class ScanlarkClaude : public one_shot_claude::Fixture {
 protected:
  static std::string ask(const std::string& prompt, const std::string& model) {
    // The result is taken as raw text, which keeps key order and the form 0.0 visible.
    auto r = test_support::call_text("scanlark_claude_call", {{"prompt", prompt}, {"model", model}});
    return r ? *r : r.error();
  }
};

}  // namespace

TEST_F(ScanlarkClaude, RunsWithoutToolsOnTheUsersLogin) {
  set_env("ANTHROPIC_API_KEY", "sk-from-the-app");
  set_env("ANTHROPIC_AUTH_TOKEN", "token-from-the-app");
  replay(R"({"type":"result","subtype":"success","is_error":false,"result":"Solid.","total_cost_usd":0.5})");
  EXPECT_EQ(ask("Analyse this README:\n# x\n", " "), R"({"result":"Solid.","cost":0.5,"model":"claude-sonnet-4-6"})");
  EXPECT_EQ(record_.stdin_text(), "Analyse this README:\n# x\n");
  // The empty argument after --tools is meant: it leaves the tool list empty.
  EXPECT_EQ(record_.args(), (V{"-p", "--output-format", "json", "--strict-mcp-config", "--tools", "", "--model",
                               "claude-sonnet-4-6"}));
  auto env = record_.env();
  // Both were set in this process, so their absence shows that they are removed for the child,
  // which then uses the user's own login.
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(env["PATH"], claude_cli::augmented_path());
  EXPECT_EQ(record_.text("cwd"), fs::canonical(test_support::home()).string());
  EXPECT_EQ(record_.text("pgid"), record_.text("pid"));

  replay(R"({"result":"ok","total_cost_usd":"1"})");
  // Blanks matter just for deciding whether a model was given: " " selects the default, while "
  // opus " is passed on untrimmed. A cost that arrives as text counts as 0.0.
  EXPECT_EQ(ask("q", " opus "), R"({"result":"ok","cost":0.0,"model":" opus "})");
  EXPECT_EQ(record_.args().back(), " opus ");
}

TEST_F(ScanlarkClaude, ExitsAndTimeOut) {
  // The exit status is judged first: a usable result on stdout doesn't rescue a failed run.
  replay(R"({"result":"ignored"})", "boom\n", 2);
  EXPECT_EQ(ask("q", ""), "claude exited exit status: 2: boom");
  set_env("FAKE_CLAUDE_SCENARIO", "sigkill");
  EXPECT_EQ(ask("q", ""), "claude exited signal: 9 (SIGKILL): ");

  // The time-out text names the limit users get, whatever limit struck.
  set_env("FAKE_CLAUDE_SCENARIO", "hang");
  auto text = fake_claude::time_out_hanging({record_.dir / "pid", record_.dir / "sleeper"}, [](auto limit) {
    // Calls the coroutine directly to pass a limit; the command's arguments used above hold just
    // prompt and model.
    auto r = asio::co_spawn(tasks::executor(), scanlark::claude_call("q", "", limit), asio::use_future).get();
    return r ? std::string("resolved") : r.error();
  });
  EXPECT_EQ(text, "claude timed out after 180s — try again or a smaller model");
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("pid"))));
  EXPECT_TRUE(fake_claude::wait_gone(std::stoi(record_.text("sleeper"))));
}

TEST_F(ScanlarkClaude, AnEnvelopeThatReportsAnErrorRejectsWithItsResultOrUnknown) {
  std::pair<std::string, std::string> cases[] = {
      {R"({"is_error":true,"result":"Credit balance is too low"})", "claude returned error: Credit balance is too low"},
      {R"({"subtype":"error_max_turns","is_error":false})", "claude returned error: unknown"},
      {R"({"subtype":"error_during_execution","result":7})", "claude returned error: unknown"},
      {R"({"is_error":true,"result":""})", "claude returned error: "},
      {R"({"subtype":"success"})", "no .result in claude envelope"},
  };
  // A result of the wrong type, such as 7, reads "unknown", while an empty string is kept and
  // leaves the message blank after the colon. Without a subtype, is_error alone decides.
  for (auto& [out, expected] : cases) {
    replay(out);
    EXPECT_EQ(ask("q", ""), expected) << out;
  }
}

// The claude tool itself accepts the command line, its answer coming from the loopback stand-in.
TEST(ScanlarkPeer, TheClaudeToolItselfAnswers) { claude_peer::run_inside("ScanlarkPeerInside.*"); }

// A suite name of its own lets the filter of ScanlarkPeer pick these tests alone.
class ScanlarkPeerInside : public ScanlarkClaude {};

TEST_F(ScanlarkPeerInside, TheEnvelopesResultAndCost) {
  // An ordinary run collects this test too and skips it here.
  if (!claude_peer::inside()) GTEST_SKIP() << "runs inside the loopback-only namespace of ScanlarkPeer";
  const std::string text = "A small, well-kept library.";
  claude_peer::StandIn standin(text);
  auto r = test_support::call("scanlark_claude_call", {{"prompt", "Analyse:\n# README\n"}, {"model", ""}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["result"], text);
  // The tool works the cost out itself, so just its sign is checked.
  EXPECT_GT((*r)["cost"].get<double>(), 0);
  EXPECT_EQ((*r)["model"], "claude-sonnet-4-6");
  standin.expect_plain_message_requests();
}
