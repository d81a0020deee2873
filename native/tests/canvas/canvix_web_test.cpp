/*
 * Checks which IP addresses count as public, how typed URLs and redirect targets become a URL or
 * an error, and how complete fetches behave. The CanvixWeb tests work on tables of input. The
 * CanvixWebRig tests run twice: in the parent, inside_rig starts the same test again in a private
 * network and returns false, so the body is skipped; in the child it returns true and the body
 * runs. There the tests fetch from the rig's servers, then read its logs to see which names were
 * asked for and which addresses were connected to.
 */
#include "canvas/canvix_web.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "net_fixtures.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"

namespace {

using canvix_web::IpAddress;
using canvix_web::NOT_PUBLIC;

// Waits for the asynchronous fetch and folds both results into one string, so a test can compare a
// page or an error with a single line.
std::string fetch(const std::string& url) {
  auto r = test_net::block_on(canvix_web::fetch_public_html(url));
  return r ? *r : "error: " + r.error();
}

// The private network of fakes/fetch-rig. In the parent the test runs itself again inside it
// and passes when it passed there; a machine without user namespaces fails here, loudly.
const char* RIG_DIR = "VORNE_FETCH_RIG";
// Call it first in a test body and return when it gives false. The child's result has been
// recorded as this test's result by then.
bool inside_rig() {
  // Set just for the child, where its value is also the folder holding the logs.
  if (std::getenv(RIG_DIR)) return true;
  // Non-null only while a test is running; its names build the filter that makes the child run
  // this one test.
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = test_support::fresh_dir("fetch-rig");
  auto certs = test_net::make_certificates("pub.test");
  // Resolved here because /proc/self means whichever process reads it; inside unshare or the rig
  // script it would name another program.
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // A new user namespace with a mapped root lets an ordinary user set up the network and mounts.
  // The rig's paths come first, then the command to run inside it.
  auto r = test_support::run(
      {"unshare", "--user", "--map-root-user", "--net", "--mount", std::string(test_paths::FAKES) + "/fetch-rig",
       dir.string(), certs.ca.string(), certs.cert.string(), certs.key.string(), exe,
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      "", {std::string(RIG_DIR) + "=" + dir.string(), "VORNE_FETCH_RIG_CA=" + certs.ca.string()});
  // No output and no [fetch-rig] marker means that neither the script nor the test got as far as
  // reporting, so the failure is put down to unshare. Otherwise the exit code decides, and the
  // child's output is shown.
  if (r.exit_code != 0 && r.err.find("[fetch-rig]") == std::string::npos && r.out.empty())
    ADD_FAILURE() << "the fetch rig needs user and network namespaces (unshare --user --net), which this machine "
                     "refused: "
                  << r.err;
  else
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return false;
}

// For use in the child: the variable is unset in the parent, and a string cannot be built from a
// null pointer. A file that does not open gives an empty list.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(std::string(std::getenv(RIG_DIR)) + "/" + file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(CanvixWeb, PublicAndRefusedAddresses) {
  struct Case {
    std::string ip;
    bool is_public;
  };
  const Case cases[] = {
      {"127.0.0.1", false},        {"10.1.2.3", false},        {"172.31.0.1", false},
      {"192.168.1.1", false},      {"169.254.1.1", false},     {"100.100.100.100", false},
      {"0.1.2.3", false},          {"192.0.0.8", false},       {"192.0.2.1", false},
      {"192.88.99.1", false},      {"198.19.255.255", false},  {"198.51.100.7", false},
      {"203.0.113.9", false},      {"224.0.0.1", false},       {"255.255.255.255", false},
      {"172.32.0.1", true},        {"100.128.0.1", true},      {"192.0.1.1", true},
      {"198.20.0.1", true},        {"11.22.33.44", true},      {"223.255.255.255", true},
      {"::1", false},              {"::", false},              {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},  {"::10.0.0.1", false},      {"fe80::1", false},
      {"febf::1", false},          {"fd00::1", false},         {"fc00::1", false},
      {"ff02::1", false},          {"2001:db8::1", false},     {"::ffff:1.2.3.4", true},
      {"2606:4700::1111", true},   {"fec0::1", true},          {"::1:ffff:127.0.0.1", true},
      // Translated forms are judged by the IPv4 address they carry, or refused when they hide it.
      {"64:ff9b::a09:909", false}, {"64:ff9b::7f00:1", false}, {"64:ff9b::102:304", true},
      {"2002:c0a8:101::1", false}, {"2002:7f00:1::", false},   {"2002:102:304::1", true},
      {"64:ff9b:1::102:304", false}, {"2001:0:4136:e378::1", false}, {"2001:1::1", true},
      {"::ffff:0:7f00:1", false},  {"::ffff:0:a09:909", false}, {"::ffff:0:c0a8:101", false},
      {"::ffff:0:102:304", true},  {"::ffff:1:7f00:1", true},   {"1::ffff:0:7f00:1", true},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.ip);
    // Has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(canvix_web::is_public_ip(*ip), c.is_public) << c.ip;
  }
  // parse takes a bare, complete address: no brackets, names, shortened or hexadecimal IPv4 forms,
  // or zone suffixes.
  for (auto text : {"", "[::1]", "localhost", "1.2.3", "0x7f.1", "::1%lo"}) EXPECT_FALSE(IpAddress::parse(text)) << text;
}

TEST(CanvixWeb, TargetsAreCheckedBeforeAnythingIsResolved) {
  const std::string host2040(2040 - 4, 'a');
  struct Case {
    std::string in, want;  // the URL, or the error after "error: "
  };
  // Outer blanks and leading slashes are dropped, a missing scheme becomes https, and scheme and
  // host end up in lower case. A user name or a password alone is enough for the credentials
  // error.
  const std::vector<Case> cases = {
      {"  https://Example.COM/a b  ", "https://example.com/a%20b"},
      {"example.com/path?q=1", "https://example.com/path?q=1"},
      {"///example.com/x", "https://example.com/x"},
      {"HTTPS://example.com", "https://example.com/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {host2040 + ".com", "https://" + host2040 + ".com/"},
      {host2040 + ".coma", "error: url is too long"},
      {" \t ", "error: empty url"},
      {"ftp://example.com/f", "error: only http and https URLs are allowed"},
      {"file:///etc/passwd", "error: only http and https URLs are allowed"},
      {"javascript://alert(1)", "error: only http and https URLs are allowed"},
      {"https://user@example.com/", "error: URLs containing credentials are not allowed"},
      {"https://user:pw@example.com/", "error: URLs containing credentials are not allowed"},
      {"https://:pw@example.com/", "error: URLs containing credentials are not allowed"},
      {"https://exa mple.com/", "error: invalid url: invalid URL"},
      {"https://", "error: invalid url: invalid URL"},
      {"http://[::1/", "error: invalid url: invalid URL"},
  };
  for (const auto& c : cases) {
    auto r = canvix_web::parse_target(c.in);
    EXPECT_EQ(r ? r->href() : "error: " + r.error(), c.want) << c.in.substr(0, 80);
  }
  // The same checks come first in a fetch: nothing is resolved or sent.
  EXPECT_EQ(fetch("ftp://example.com/"), "error: only http and https URLs are allowed");
  // The answer is the refusal and not a connection error, so the address is judged before a
  // connection is tried.
  EXPECT_EQ(fetch("http://127.0.0.1:1/"), std::string("error: ") + NOT_PUBLIC);
  // The command passes the same message on; the "error: " seen elsewhere is added by the fetch
  // helper.
  auto command = test_support::call("canvix_fetch_url", {{"url", "https://a:b@example.com/"}});
  EXPECT_EQ(command ? "" : command.error(), "URLs containing credentials are not allowed");
}

TEST(CanvixWeb, RedirectTargetsResolveAgainstTheCurrentUrl) {
  // Carries a query and a fragment so that the cases show what is inherited: "next" drops both,
  // "#frag" keeps the query, and an empty location loses just the fragment.
  auto base = *url::parse("https://pub.test/a/b/page?x=1#top");
  struct Case {
    std::string location, want;
  };
  // "https:rel" repeats the base's scheme without slashes and so is a relative path, while
  // "http:other.test/x" changes the scheme and names a host. An ftp target resolves here without
  // error; a fetch refuses it in a later step.
  const std::vector<Case> cases = {
      {"next", "https://pub.test/a/b/next"},
      {"../up?y=2", "https://pub.test/a/up?y=2"},
      {"/root", "https://pub.test/root"},
      {"//other.test/p", "https://other.test/p"},
      {"?q", "https://pub.test/a/b/page?q"},
      {"#frag", "https://pub.test/a/b/page?x=1#frag"},
      {"", "https://pub.test/a/b/page?x=1"},
      {"https:rel", "https://pub.test/a/b/rel"},
      {"HTTP://Other.test", "http://other.test/"},
      {"http:other.test/x", "http://other.test/x"},
      {"ftp://f.test/", "ftp://f.test/"},
      {"http://[zz]/", "error: invalid URL"},
  };
  for (const auto& c : cases) {
    auto r = canvix_web::resolve_location(c.location, base);
    EXPECT_EQ(r ? r->href() : "error: " + r.error(), c.want) << c.location;
  }
}

TEST(CanvixWebRig, PublicPagesComeBackAsText) {
  if (!inside_rig()) return;
  // Needed before the first https fetch, since the rig's certificate is signed by the test CA.
  http_client::set_ca_file(std::getenv("VORNE_FETCH_RIG_CA"));
  EXPECT_EQ(fetch("  http://pub.test/page  "), "<html>public page at 11.22.33.44</html>");
  // A bare host goes over https (the rig's TLS stand-in, signed by the test CA).
  EXPECT_EQ(fetch("pub.test/page"), "<html>public page at 11.22.33.44</html>");
  EXPECT_EQ(fetch("//pub.test/agent"), canvix_web::USER_AGENT);
  EXPECT_EQ(fetch("http://11.22.33.44/ok"), "<html>public page at 11.22.33.44</html>");
  // The invalid byte comes back as U+FFFD, which is EF BF BD in UTF-8. The literal is split
  // because "\xBDb" would be read as one hexadecimal escape.
  EXPECT_EQ(fetch("http://pub.test/bad-utf8"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(fetch("http://pub.test/status/404"), "error: HTTP 404 Not Found");
  EXPECT_EQ(fetch("http://pub.test/status/500"), "error: HTTP 500 Internal Server Error");
  // 299 counts as success like the rest of the 2xx range, here with an empty body.
  EXPECT_EQ(fetch("http://pub.test/status/299"), "");
  EXPECT_EQ(fetch("http://pub.test/status/599"), "error: HTTP 599 <unknown status code>");
  EXPECT_EQ(fetch("http://nowhere.test/"), "error: could not resolve host: Name or service not known");

  const std::string too_large = "error: response exceeds 2000000 bytes";
  // Exactly 2,000,000 bytes pass and one more is refused. The endless page shows that the limit
  // applies while reading, not after the body has ended.
  EXPECT_EQ(fetch("http://pub.test/chunked/2000000"), std::string(2'000'000, 'a'));
  EXPECT_EQ(fetch("http://pub.test/chunked/2000001"), too_large);
  EXPECT_EQ(fetch("http://pub.test/endless"), too_large);
  EXPECT_EQ(fetch("http://pub.test/declared"), too_large);  // refused on the head: the body never comes
  EXPECT_EQ(fetch("http://pub.test/stall"), "error: request timed out");
  // Every connection went to the public address.
  for (auto& l : lines("connections.log")) EXPECT_EQ(l, "11.22.33.44");
}

TEST(CanvixWebRig, PrivateAddressesAreNeverReached) {
  if (!inside_rig()) return;
  const std::string refused = std::string("error: ") + NOT_PUBLIC;
  // Mixes names with addresses written in several ways. "0x7f.1" has no scheme and is not a plain
  // address, but the URL parser turns it into 127.0.0.1.
  for (auto url : {"http://private.test/page", "http://nat64.test/page", "http://sixtofour.test/page",
                   "http://mixed.test/page", "http://router.test/page", "http://localhost/page",
                   "[::ffff:127.0.0.1]", "0x7f.1", "http://[64:ff9b::a09:909]/page",
                   "http://[2002:c0a8:101::1]/page", "http://10.9.9.9/page", "http://[::1]/page",
                   "http://[::ffff:0:7f00:1]/"})
    EXPECT_EQ(fetch(url), refused) << url;
  // The rebinding name answers public once and loopback after: the fetch keeps to what it tested.
  auto rebound = fetch("http://rebind.test/page");
  // Both results are accepted, as which answer the fetch sees may vary. What must not appear is a
  // page served from loopback.
  EXPECT_TRUE(rebound == "<html>public page at 11.22.33.44</html>" || rebound == refused) << rebound;
  // A silent name server meets the fetch's own limit.
  EXPECT_EQ(fetch("http://silent.test/"), "error: could not resolve host: timed out");

  for (auto& l : lines("connections.log")) EXPECT_EQ(l, "11.22.33.44");
  // Addresses written as such never reach the resolver; names do.
  std::set<std::string> asked;
  // A log line starts with the name asked for; the set merges repeated questions for one name.
  for (auto& l : lines("dns.log")) asked.insert(l.substr(0, l.find(' ')));
  // router.test and localhost are missing although both are refused above: they did not go to the
  // name server.
  EXPECT_EQ(asked, (std::set<std::string>{"private.test", "nat64.test", "sixtofour.test", "mixed.test", "rebind.test",
                                          "silent.test"}));
}

TEST(CanvixWebRig, RedirectsAreFollowedByHandAndTestedAgain) {
  if (!inside_rig()) return;
  const std::string refused = std::string("error: ") + NOT_PUBLIC;
  // Chains 5 and 6 lie on either side of the redirect limit.
  EXPECT_EQ(fetch("http://pub.test/chain/5"), "end of chain");
  EXPECT_EQ(fetch("http://pub.test/chain/6"), "error: too many redirects");
  EXPECT_EQ(fetch("http://pub.test/dir/start"), "relative ?x=1");
  // The first host is public, so the refusal can come only from testing the redirect's target as
  // well.
  EXPECT_EQ(fetch("http://pub.test/to?u=http://127.0.0.1/page"), refused);
  EXPECT_EQ(fetch("http://pub.test/to?u=http://private.test/page"), refused);
  EXPECT_EQ(fetch("http://pub.test/to?u=http://[::ffff:a09:909]/page"), refused);
  EXPECT_EQ(fetch("http://pub.test/to?u=ftp://pub.test/f"), "error: only http and https URLs are allowed");
  EXPECT_EQ(fetch("http://pub.test/to?u=http://me:pw@pub.test/page"),
            "error: URLs containing credentials are not allowed");
  // The wording differs from the "invalid url" of a bad starting URL, so the two can be told
  // apart.
  EXPECT_EQ(fetch("http://pub.test/to?u=http://[zz]/"), "error: invalid redirect target: invalid URL");
  // A relative target is measured too: 2100 characters exceed the limit once resolved.
  EXPECT_EQ(fetch("http://pub.test/to?u=" + std::string(2100, 'a')), "error: url is too long");
  EXPECT_EQ(fetch("http://pub.test/bad-location"), "error: redirect Location was not valid text");
  // This status is handled as a redirect, so the missing header is an error and not an empty page.
  EXPECT_EQ(fetch("http://pub.test/not-modified"), "error: redirect had no Location header");
  http_client::set_ca_file(std::getenv("VORNE_FETCH_RIG_CA"));
  EXPECT_EQ(fetch("http://pub.test/to?u=https://pub.test/page"), "<html>public page at 11.22.33.44</html>");

  // The refused targets above left no connection to any other address.
  for (auto& l : lines("connections.log")) EXPECT_EQ(l, "11.22.33.44");
}
