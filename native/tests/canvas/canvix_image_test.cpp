/*
 * Checks how image provider replies are parsed, how requests are built, and what is really sent.
 * The parsing and building tests pass JSON and strings to plain functions. The others start a Node
 * server on loopback with scripted replies, then compare both the returned picture or error and
 * the recorded requests. Keys, routes and the CA file have to be set before a request is made,
 * because they are looked up outside the request itself. The keychain tests do nothing unless they
 * run inside a keyring session.
 */
#include "canvas/canvix_image.hpp"

#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "accounts/provider_keys.hpp"
#include "keyring_session.hpp"
#include "net_fixtures.hpp"
#include "platform/child_process.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

using nlohmann::json;

namespace {

// The image endpoints on loopback (fakes/chatgpt_standin.mjs): scripted replies per path, every
// request recorded.
class StandIn {
 public:
  // Returns only once the server has announced its port, so a test can connect straight away. The
  // script has to be on disk before the process starts, since its path is passed on the command
  // line.
  explicit StandIn(const json& script, std::optional<test_net::Certificates> tls = std::nullopt) {
    auto dir = test_support::fresh_dir("image-standin");
    record_ = dir / "record.jsonl";
    test_support::write_file(dir / "script.json", script.dump());
    test_support::write_file(record_, "");
    child_process::Command cmd("node");
    cmd.arg(std::string(test_paths::FAKES) + "/chatgpt_standin.mjs");
    if (tls) cmd.arg("--tls").arg(tls->cert.string()).arg(tls->key.string());
    cmd.arg("--record").arg(record_.string()).arg("--script").arg((dir / "script.json").string());
    // The pipe is how the port comes back. If this constructor throws later on, ~StandIn does not
    // run, and kill_on_drop is there for the child in that case.
    cmd.stdout_mode(child_process::Stdio::Pipe).kill_on_drop(true);
    auto child = cmd.spawn();
    if (!child) throw std::runtime_error(child.error());
    child_ = std::make_unique<child_process::Child>(std::move(*child));
    // Reads single bytes up to the first newline. If the process exits early, read returns 0, the
    // loop ends and the prefix check below throws with whatever was printed.
    auto out = child_->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("listening ")) throw std::runtime_error("stand-in did not start: " + line);
    // "listening " is 10 characters, so "listening 54321" leaves "54321".
    port = line.substr(10);
  }
  // Signal 9 cannot be caught, so the wait that follows cannot hang on a server that ignores it;
  // the wait also reaps the process.
  ~StandIn() {
    (void)child_->kill(9);
    (void)child_->wait();
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::string port;

 private:
  std::filesystem::path record_;
  std::unique_ptr<child_process::Child> child_;
};

std::string header(const json& request, const std::string& name) {
  std::string out = "<none>";
  for (auto& h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) out = h[1];
  return out;
}

// Runs the asynchronous call to its end and folds both outcomes into one string, so a table can
// hold pictures and errors alike: "image/png aW1n" or "error: ...".
std::string image_of(canvix_image::ImageRequest r) {
  auto image = test_net::block_on(canvix_image::generate(std::move(r)));
  return image ? image->mime + " " + image->b64 : "error: " + image.error();
}

// The shape is {"data":[{"b64_json":...}]}. The brace counts matter: one pair fewer around the
// entry would make "data" an object instead of an array.
json png(const std::string& b64 = "aW1n") { return {{"data", {{{"b64_json", b64}}}}}; }

}  // namespace

TEST(CanvixImage, ReadsOpenAiImageReplies) {
  const std::string url_error =
      "provider returned an image URL instead of base64 (https://x.test/a.png). Set the model's image format to "
      "b64_json, or try gpt-image-1.";
  const std::string none = "no image data in response (expected data[0].b64_json)";
  struct Case {
    json reply;
    std::string want;  // the base64 text, or the error after "error: "
  };
  // An error message beats an image in the same reply, but only if it is a string: the number 5 is
  // passed over. The base64 text is handed on without being decoded. A b64_json that is not a
  // string falls through to the URL check, and an object with the key "0" is read like an array.
  const std::vector<Case> cases = {
      {{{"data", {{{"b64_json", "not base64 at all!"}}}}}, "not base64 at all!"},
      {{{"error", {{"message", "quota"}}}, {"data", {{{"b64_json", "QQ=="}}}}}, "error: quota"},
      {{{"error", {{"message", 5}}}, {"data", {{{"b64_json", "QQ=="}}}}}, "QQ=="},
      {{{"data", {{{"url", "https://x.test/a.png"}}}}}, "error: " + url_error},
      {{{"data", {{{"b64_json", 1}, {"url", "https://x.test/a.png"}}}}}, "error: " + url_error},
      {{{"data", json::array()}}, "error: " + none},
      {{{"data", {{"0", {{"b64_json", "QQ=="}}}}}}, "QQ=="},
      {json::array(), "error: " + none},
      {"text", "error: " + none},
  };
  for (const auto& c : cases) {
    auto r = canvix_image::parse_openai_image(c.reply);
    EXPECT_EQ(r ? r->b64 : "error: " + r.error(), c.want) << c.reply.dump();
    // This reply format names no type, so a success is always expected to be PNG.
    if (r) {
      EXPECT_EQ(r->mime, "image/png");
    }
  }
}

TEST(CanvixImage, ReadsImagenPredictions) {
  const std::string no_bytes = "no image bytes in prediction (expected bytesBase64Encoded)";
  struct Case {
    json reply;
    std::string want;  // mime and base64, or the error after "error: "
  };
  // The bytes may sit in bytesBase64Encoded, image.imageBytes or inlineData.data. A field of the
  // wrong type is skipped and the next place tried, as with the number 5. A missing or non-string
  // mimeType, such as 7, becomes image/png.
  const std::vector<Case> cases = {
      {json::parse(R"({"predictions":[{"bytesBase64Encoded":"QQ==","mimeType":"image/jpeg"}]})"), "image/jpeg QQ=="},
      {json::parse(R"({"predictions":[{"bytesBase64Encoded":"QQ=="}]})"), "image/png QQ=="},
      {json::parse(R"({"predictions":[{"image":{"imageBytes":"Qg==","mimeType":"image/webp"}}]})"), "image/webp Qg=="},
      {json::parse(R"({"predictions":[{"inlineData":{"data":"Qw=="},"mimeType":7}]})"), "image/png Qw=="},
      {json::parse(R"({"predictions":[{"bytesBase64Encoded":5,"inlineData":{"data":"Qw=="}}]})"), "image/png Qw=="},
      {json::parse(R"({"error":{"message":"quota"},"predictions":[{"bytesBase64Encoded":"QQ=="}]})"), "error: quota"},
      {json::parse(R"({"predictions":[]})"), "error: no predictions in response"},
      {json::parse(R"({"predictions":[{"mimeType":"image/png"}]})"), "error: " + no_bytes},
      {json::parse(R"({"predictions":["QQ=="]})"), "error: " + no_bytes},
      {json::parse(R"([1])"), "error: no predictions in response"},
  };
  for (const auto& c : cases) {
    auto r = canvix_image::parse_imagen(c.reply);
    EXPECT_EQ(r ? r->mime + " " + r->b64 : "error: " + r.error(), c.want) << c.reply.dump();
  }
}

TEST(CanvixImage, SizesBecomeTheNearestAspectRatio) {
  // 1536/1024 is 1.5, nearer to 4:3 (1.33) than to 16:9 (1.78). 7/8 is 0.875, exactly halfway
  // between 3:4 and 1:1, and has to give 1:1. Spaces, "X" and the multiplication sign are
  // accepted, and a third number is ignored. Zero, negative or unreadable sizes fall back to 1:1.
  const std::pair<std::string, std::string> cases[] = {
      {"1024x1024", "1:1"},  {"1536x1024", "4:3"}, {"1024x1536", "3:4"},   {"1792x1024", "16:9"},
      {"1024x1792", "9:16"}, {" 1024 \xC3\x97 768 ", "4:3"}, {"1024X768", "4:3"}, {"16x9x2", "16:9"},
      {"auto", "1:1"},       {"", "1:1"},          {"0x100", "1:1"},      {"100x0", "1:1"},
      {"-5x3", "1:1"},       {"axb", "1:1"},       {"7x8", "1:1"},        {"1e3x1e3", "1:1"},
      {"inf x 1", "1:1"},    {"12 x 5", "16:9"},   {"2x3", "3:4"},        {"1x4", "9:16"},
  };
  for (const auto& [size, want] : cases) EXPECT_EQ(canvix_image::size_to_aspect(size), want) << size;
}

TEST(CanvixImage, RequestBodiesHeadersAndRoots) {
  using canvix_image::openai_image_body;
  // json objects dump their keys in sorted order, so the whole body can be compared as text.
  EXPECT_EQ(openai_image_body("DALL-E-3", "p", "1024x1024").dump(),
            R"({"model":"DALL-E-3","n":1,"prompt":"p","response_format":"b64_json","size":"1024x1024"})");
  // response_format goes only to the DALL-E models. The match ignores case but is tied to the
  // start of the name, so "my-dall-e-3" does not count, and neither does the shorter "dall".
  for (auto model : {"gpt-image-1", "dall", "my-dall-e-3"})
    EXPECT_FALSE(openai_image_body(model, "p", "s").contains("response_format")) << model;
  EXPECT_EQ(canvix_image::imagen_body("a \"fox\"", "16:9").dump(),
            R"({"instances":[{"prompt":"a \"fox\""}],"parameters":{"aspectRatio":"16:9","sampleCount":1}})");

  using H = std::vector<http_client::Header>;
  EXPECT_EQ(canvix_image::openai_image_headers(" sk-1 \n"),
            (H{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}}));
  // A key of nothing but whitespace leaves the authorization header out instead of sending an
  // empty "Bearer".
  EXPECT_EQ(canvix_image::openai_image_headers(" \t"), (H{{"content-type", "application/json"}}));

  // Surrounding spaces and all trailing slashes go. If nothing remains, as with " /// ", the
  // fallback root is used.
  const std::pair<std::string, std::string> roots[] = {
      {" http://127.0.0.1:9/v1/// ", "http://127.0.0.1:9/v1"}, {" /// ", "ROOT"}, {"", "ROOT"},
      {"https://h.test/a/", "https://h.test/a"}};
  for (const auto& [in, want] : roots) EXPECT_EQ(canvix_image::api_base(in, "ROOT"), want) << in;
}

TEST(CanvixImageKeychain, KeyPathsAgainstLoopbackEndpoints) {
  // Outside a keyring session the test returns here, before any key is written.
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  ASSERT_TRUE(provider_keys::set("img", "sk-test"));
  // Written through the entry itself, so the keychain holds a value that is only whitespace. It
  // has to count as no key at all further down.
  ASSERT_TRUE(provider_keys::entry("blank")->write("  \t "));
  std::string html = "<html>" + std::string(600, 'x');
  std::string html_start = "<html>\xC3\xA9" + std::string(493, 'x');  // 500 characters, 501 bytes
  // The two-byte character goes in right after "<html>", inside the part that the error message
  // quotes. A cut made by bytes would end one character earlier than html_start does.
  html.insert(6, "\xC3\xA9");
  // Each path maps to a list of replies. The number 83886080 is 80 * 1024 * 1024, above the 64 MB
  // cap. One entry declares that length up front; the other is chunked, so it carries no length
  // and the excess shows only while the body is being read.
  StandIn s(json{
      {"/ok/images/generations", {{{"json", png()}}}},
      {"/G/images/generations", {{{"json", png("R29vZ2xl")}}}},
      {"/html/images/generations", {{{"text", html}}}},
      {"/bad/images/generations", {{{"status", 400}, {"json", {{"error", {{"message", "bad prompt"}}}}}}}},
      {"/fine/images/generations", {{{"status", 500}, {"json", png()}}}},
      {"/url/images/generations", {{{"json", {{"data", {{{"url", "https://img.test/a.png"}}}}}}}}},
      {"/declared/images/generations", {{{"declareLength", 83886080}}}},
      {"/big/images/generations", {{{"image", 83886080}, {"chunked", true}}}},
      {"/g/models/imagen%203%2Fx:predict",
       {{{"json", {{"predictions", {{{"bytesBase64Encoded", "anBn"}, {"mimeType", "image/jpeg"}}}}}}}}},
  });
  std::string base = "http://127.0.0.1:" + s.port;
  // Each base URL gets spaces and extra slashes, so a request that arrives at the scripted path
  // also shows that generate cleans the root.
  auto make = [&](std::string kind, std::string path, std::string key = "img") {
    return canvix_image::ImageRequest{kind, " " + base + path + "/// ", key, "gpt-image-1", "a fox", "1792x1024"};
  };

  EXPECT_EQ(image_of(make("openai", "/ok")), "image/png aW1n");
  auto sent = s.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/ok/images/generations");
  EXPECT_EQ(sent[0]["body"], R"({"model":"gpt-image-1","n":1,"prompt":"a fox","size":"1792x1024"})");
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer sk-test");
  EXPECT_EQ(header(sent[0], "content-type"), "application/json");

  // Only the exact "google" takes the Google path; the model is one escaped path segment.
  EXPECT_EQ(image_of(make("Google", "/G")), "image/png R29vZ2xl");
  auto google = make("google", "/g");
  // The space becomes %20 and the slash %2F, matching the scripted path. An unescaped slash would
  // split the model into two segments.
  google.model = "imagen 3/x";
  EXPECT_EQ(image_of(google), "image/jpeg anBn");
  sent = s.requests();
  ASSERT_EQ(sent.size(), 3u);
  // 1792/1024 is 1.75, which is nearest to 16:9 (1.78). This path sends a ratio in place of the
  // pixel size.
  EXPECT_EQ(sent[2]["body"], R"({"instances":[{"prompt":"a fox"}],"parameters":{"aspectRatio":"16:9","sampleCount":1}})");
  EXPECT_EQ(header(sent[2], "x-goog-api-key"), "sk-test");
  EXPECT_EQ(header(sent[2], "authorization"), "<none>");

  // A provider's own message replaces the status line, as for /bad. A 500 is an error even with a
  // good image in its body, while a 200 that is not JSON is reported with its status and the first
  // 500 characters.
  const std::pair<std::string, std::string> failures[] = {
      {"/html", "error: HTTP 200 OK: " + html_start},
      {"/bad", "error: bad prompt"},
      {"/fine", "error: HTTP 500 Internal Server Error"},
      {"/url",
       "error: provider returned an image URL instead of base64 (https://img.test/a.png). Set the model's image "
       "format to b64_json, or try gpt-image-1."},
      {"/declared", "error: image provider response exceeded 64 MB"},
      {"/big", "error: image provider response exceeded 64 MB"},
      {"/missing", "error: no script for /missing/images/generations"},  // the parser's text before the status
  };
  for (const auto& [path, want] : failures) EXPECT_EQ(image_of(make("openai", path)), want) << path;

  // Without a usable key, or where the key would travel in clear, nothing is sent.
  std::size_t before = s.requests().size();
  EXPECT_EQ(image_of(make("openai", "/ok", "blank")), "error: no API key configured for this provider");
  EXPECT_EQ(image_of(make("google", "/g", "absent")), "error: no API key configured for this provider");
  auto remote = make("openai", "/ok");
  // Plain http to a host that is not loopback is refused before the Authorization header could
  // leave the machine.
  remote.base_url = "http://images.example.test:" + s.port;
  EXPECT_EQ(image_of(remote), std::string("error: ") + http_client::loopback_only);
  EXPECT_EQ(s.requests().size(), before);
}

TEST(CanvixImageKeychain, BlankBaseUrlUsesTheDefaultRoot) {
  if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
  ASSERT_TRUE(provider_keys::set("img", "sk-test"));
  // The certificate names the real host, so TLS verification passes although the connection ends
  // on loopback.
  auto certs = test_net::make_certificates("api.openai.com");
  StandIn s(json{{"/v1/images/generations", {{{"json", png()}}}}}, certs);
  // Reads as host, port, then the address and port to connect to instead. It has to be set before
  // generate runs, or the request would go to the real service.
  ASSERT_TRUE(http_client::set_routes({"api.openai.com:443:127.0.0.1:" + s.port}));
  http_client::set_ca_file(certs.ca.string());
  // " /// " trims down to nothing, which selects the built-in root. "dall-e-2" brings
  // response_format into the body checked below.
  EXPECT_EQ(image_of({"openai", " /// ", "img", "dall-e-2", "p", "256x256"}), "image/png aW1n");
  ASSERT_EQ(s.requests().size(), 1u);
  // The route changes only where the connection goes; the Host header still names the provider.
  EXPECT_EQ(s.requests()[0]["host"], "api.openai.com");
  EXPECT_EQ(s.requests()[0]["body"], R"({"model":"dall-e-2","n":1,"prompt":"p","response_format":"b64_json","size":"256x256"})");
}

TEST(CanvixImage, SubscriptionPathIgnoresTheKeyPathArguments) {
  auto home = test_support::fresh_dir("codex-home");
  // The login is read from auth.json in this folder, so a developer's own login is not touched.
  test_support::EnvVar codex_home("CODEX_HOME", home.string());
  // An expiry one hour ahead keeps the token current for the length of the test.
  auto claims = json{{"exp", std::time(nullptr) + 3600}, {"https://api.openai.com/auth", {{"chatgpt_account_id", "acct-1"}}}};
  // Header and claims are base64url JSON, joined by dots with a third part, as the JWT format
  // requires.
  std::string token = base64::encode_url(std::string(R"({"alg":"none"})")) + "." + base64::encode_url(claims.dump()) + ".s";
  test_support::write_file(home / "auth.json",
                           json{{"auth_mode", "chatgpt"},
                                {"tokens", {{"access_token", token}, {"account_id", "acct-1"}, {"refresh_token", "rt"}}}}
                               .dump());
  auto certs = test_net::make_certificates("chatgpt.com");
  StandIn s(json{{"/backend-api/codex/images/generations", {{{"json", png("c3Vi")}}}}}, certs);
  ASSERT_TRUE(http_client::set_routes({"chatgpt.com:443:127.0.0.1:" + s.port}));
  http_client::set_ca_file(certs.ca.string());
  // The base URL, key reference and model are all unusable on purpose. Success is possible only if
  // this provider kind leaves them aside and uses the login from auth.json.
  auto r = test_support::call("canvix_image_gen", {{"providerKind", "codex_cli"}, {"baseUrl", "http://127.0.0.1:1"},
                                                   {"keyRef", "none"}, {"model", "other"}, {"prompt", "a fox"},
                                                   {"size", "1024x1536"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"b64":"c3Vi","mime":"image/png"})");
  ASSERT_EQ(s.requests().size(), 1u);
  // The prompt and size come from the call, but the model is gpt-image-2 and not "other".
  EXPECT_EQ(s.requests()[0]["body"], R"({"model":"gpt-image-2","n":1,"prompt":"a fox","size":"1024x1536"})");
  EXPECT_EQ(header(s.requests()[0], "authorization"), "Bearer " + token);

  // A prompt of whitespace alone counts as empty.
  auto blank = test_support::call("canvix_image_gen", {{"providerKind", "codex_cli"}, {"baseUrl", ""}, {"keyRef", ""},
                                                       {"model", ""}, {"prompt", " \n"}, {"size", ""}});
  EXPECT_EQ(blank ? "" : blank.error(), "image prompt is empty");
  (void)http_client::set_routes({});
  // Routes and CA file are kept in http_client and outlast this test, so they are cleared for
  // whichever test runs next in the process.
  http_client::set_ca_file(std::nullopt);
}
