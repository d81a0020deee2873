#include "util/url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

// Node's URL parses each input of a JSON array; the answer per input is null (failure) or the
// parts, href first.
const char* node_parts = R"JS(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = inputs.map((s) => {
  let u;
  try { u = new URL(s); } catch { return null; }
  return [u.href, u.protocol, u.username, u.password, u.hostname, u.port, u.pathname, u.search, u.hash];
});
process.stdout.write(JSON.stringify(out));
)JS";

nlohmann::json ours(const std::string& input) {
  auto u = url::parse(input);
  if (!u) return nullptr;
  if (!u->has_authority) return nlohmann::json::array({nullptr, u->scheme + ":"});
  auto prefixed = [](const char* p, const std::optional<std::string>& v) {
    return v && !v->empty() ? p + *v : std::string();
  };
  return nlohmann::json::array({u->href(), u->scheme + ":", u->username, u->password, *u->host,
                                u->port ? std::to_string(*u->port) : "", u->path, prefixed("?", u->query),
                                prefixed("#", u->fragment)});
}

void expect_same_as_node(const std::vector<std::string>& inputs) {
  // JSON carries the inputs as text; invalid UTF-8 would not survive the trip.
  auto r = test_support::run({"node", "-e", node_parts}, nlohmann::json(inputs).dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto node = nlohmann::json::parse(r.out);
  ASSERT_EQ(node.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto mine = ours(inputs[i]);
    const auto& theirs = node[i];
    if (mine.is_array() && mine[0].is_null()) {
      // Parsed only as far as its scheme: the scheme must agree where Node accepts the URL.
      if (!theirs.is_null()) {
        EXPECT_EQ(mine[1], theirs[1]) << inputs[i];
      }
      continue;
    }
    EXPECT_EQ(mine, theirs) << "input: " << nlohmann::json(inputs[i]).dump();
  }
}

}  // namespace

TEST(Url, AgreesWithNodeOnAwkwardInputs) {
  expect_same_as_node({
      // scheme, case and the slashes before the authority
      "HTTP://EXAMPLE.COM", "https:example.com", "http:/\\/\\example.com/x", "https:////a/b", "http://a",
      "HtTpS://Ex.Com:443/", "http://ex.com:80/", "https://ex.com:80/", "http://ex.com:0080/", "ws://a:80/",
      "wss://a:443/x", "ftp://a:21/", "http://a:65535/", "http://a:65536/", "http://a:/", "http://a:8a/",
      "http://a:-1/", "1http://a/", "ht tp://a/", "http//a", "", "   ", "http:", "http://", "http:///", "https://?",
      // white space, tabs and newlines
      "  http://a/b  ", "\t\nht\ttp://a\n/b\r/c", "http://a/ b", "\x01http://a/\x1f",
      // credentials
      "http://user:pass@host/", "http://us er:p@ss@host/", "http://@host/", "http://user@/", "http://:@host/",
      "http://user:@host/", "http://:pw@host/", "http://a:b:c@host/", "http://u%40x@host/", "http://u;=^|@h/",
      // hosts
      "http://[::1]/", "http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/", "http://[1:0:0:2:0:0:0:3]/",
      "http://[::ffff:127.0.0.1]/", "http://[::1", "http://[::1]x/", "http://[:1]/", "http://[1::2::3]/",
      "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[::1.2.3]/", "http://[::01.2.3.4]/",
      "http://127.0.0.1/", "http://127.1/", "http://0x7f.1/", "http://0177.0.0.1/", "http://2130706433/",
      "http://4294967296/", "http://1.2.3.4.5/", "http://1.2.3.256/", "http://1.2.3.4./", "http://foo.09/",
      "http://09.foo/", "http://0x/", "http://0xg/", "http://1.256.3/", "http://example.com./",
      "http://localhost./", "http://a..b/", "http://.a/", "http://a%2Eb/", "http://a%zz/", "http://%41.com/",
      "http://a b/", "http://a<b/", "http://a^b/", "http://a|b/", "http://a%00b/", "http://a!$&'()*+,;=b/",
      "http://ÉXAMPLE.com/", "http://faß.de/", "http://ＥＸＡＭＰＬＥ．ｃｏｍ/", "http://xn--fa-hia.de/",
      "http://xn--a/", "http://xn--/", "http://münchen.de:8080/x", "http://☃.net/", "http://a\u200db/",
      "http://-a-.b/", "http://ab--c.d/", "http://\u05d0\u0031/", "http://%E2%98%83.net/", "http://%ff/",
      // paths
      "http://a/b/c/../d", "http://a/b/./c/.", "http://a/b/c/..", "http://a/../../x", "http://a/%2e/%2E%2e/x",
      "http://a/.%2e/b", "http://a/b\\c\\..\\d", "http://a/b//c//", "http://a/ä ö/\"<>`{}^|'", "http://a/%zz%",
      "http://a/?#", "http://a/x?", "http://a/x#", "http://a/x?#", "http://a/x?a b'\"<>#f g`<\"",
      "http://a/x#frag#more", "http://a/x?q=ä#ä", "http://a?x", "http://a#x", "http://a/..?x",
      // other schemes get as far as their scheme
      "ftp://a/x", "file:///etc/passwd", "mailto:x@y", "javascript:alert(1)", "data:text/plain,a",
      "foo://bar", "gopher://x"});
}

// Inputs pieced together at random from the awkward parts above.
TEST(Url, AgreesWithNodeOnGeneratedInputs) {
  const std::vector<std::string> schemes = {"http://", "https://", "HTTP:", "https:\\\\", "ws://", " http://",
                                            "http:/"};
  const std::vector<std::string> userinfo = {"", "", "", "u@", "u:p@", "a@b@", ":@", "%41:%42@", "ü@"};
  const std::vector<std::string> hosts = {"a", "EXAMPLE.com", "[::1]", "[1::]", "127.1", "0x7f.0.0.1", "1.2.3.4.",
                                          "localhost", "xn--nxasmq6b", "faß.de", "a..b", "%41", "", "[::1",
                                          "0", "example.com.", "ÉCOLE", "a\tb", "999999999999"};
  const std::vector<std::string> ports = {"", "", ":", ":80", ":443", ":8080", ":65536", ":0", ":x"};
  const std::vector<std::string> segments = {"", "/", "/a", "/..", "/.", "/%2e%2E", "\\b", "/c d", "/ä",
                                             "//", "/x^y", "/{}", "/%zz"};
  const std::vector<std::string> tails = {"", "", "?", "?q", "?a=b c", "#", "#f", "?q#f", "?'#`", "#?", "?ä#é"};
  std::mt19937 rng(20261212);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s = pick(schemes) + pick(userinfo) + pick(hosts) + pick(ports);
    for (int k = rng() % 4; k > 0; --k) s += pick(segments);
    inputs.push_back(s + pick(tails));
  }
  expect_same_as_node(inputs);
}

TEST(Url, KeepsEmptyQueryAndFragmentApartFromNone) {
  auto none = url::parse("http://a/x");
  auto empty = url::parse("http://a/x?#");
  ASSERT_TRUE(none && empty);
  EXPECT_FALSE(none->query || none->fragment);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->href(), "http://a/x?#");
  EXPECT_EQ(url::parse("ht tp://a").error(), "invalid URL");
}

TEST(Url, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},  {"127.0.0.1", true},     {"127.255.1.2", true}, {"[::1]", true},
      {"::1", true},        {"localhost.", false},   {"a.localhost", false}, {"LOCALHOST", false},
      {"128.0.0.1", false}, {"10.0.0.1", false},     {"192.168.1.1", false}, {"[::2]", false},
      {"[::ffff:127.0.0.1]", false}, {"127.1", false}, {"", false},         {"example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url::is_loopback_host(c.host), c.loopback) << c.host;

  // Judged on the parsed host: every spelling of 127.0.0.1 is loopback, a name is not.
  for (std::string in : {"http://0x7f.1:9/", "http://LocalHost:1/", "http://[0::1]/", "http://2130706433/"}) {
    auto u = url::parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_TRUE(url::is_loopback_host(*u->host)) << in;
  }
}

TEST(Url, ProviderUrlRefusal) {
  EXPECT_EQ(url::provider_url_refusal.size(), 120u);
  struct Case {
    std::string base;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.example.test/v1", true},
      {"HTTPS://API.Example.TEST/v1", true},
      {"http://localhost:8080/v1", true},
      {"http://127.3.4.5/", true},
      {"http://[::1]:1/", true},
      {"http://192.168.0.10/v1", false},
      {"http://localhost./v1", false},
      {"http://api.localhost/v1", false},
      {"https://user@api.example.test/", false},
      {"https://:pw@api.example.test/", false},
      {"https://api.example.test/v1?", false},
      {"https://api.example.test/v1#", false},
      {"ftp://api.example.test/", false},
      {"mailto:a@b", false},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.base);
    ASSERT_TRUE(u) << c.base;
    auto r = url::parse_provider_base(c.base);
    EXPECT_EQ(r.has_value(), c.accepted) << c.base;
    if (!r) {
      EXPECT_EQ(r.error(), url::provider_url_refusal);
    }
  }
}

TEST(Url, ProviderBaseTexts) {
  struct Case {
    std::string text, result;
  };
  const Case cases[] = {
      {"", "Configure a valid provider URL"},
      {"   ", "Configure a valid provider URL"},
      {"api.example.test/v1", "Configure a valid provider URL"},
      {"https://", "Configure a valid provider URL"},
      {"HTTPS://API.EXAMPLE.TEST", "https://api.example.test/"},
      {"https://api.example.test:443/v1/", "https://api.example.test/v1/"},
      {"http://LOCALHOST:11434/v1", "http://localhost:11434/v1"},
  };
  for (const auto& c : cases) {
    auto r = url::parse_provider_base(c.text);
    EXPECT_EQ(r ? r->href() : r.error(), c.result) << c.text;
  }
}
