/*
 * Generates one image from a prompt through a Codex subscription, Google's Imagen or an
 * OpenAI-style endpoint, and returns it as base64 with its MIME type. generate picks the route
 * from the provider kind, reads the stored key, builds the request, sends it and hands the JSON
 * reply to the matching parser. The subscription route skips the stored key and shares the OpenAI
 * parser. A provider's own error message is preferred over a bare HTTP status.
 */
#include "canvas/canvix_image.hpp"

#include <cmath>
#include <cstdlib>

#include "accounts/codex_subscription.hpp"
#include "accounts/provider_keys.hpp"
#include "accounts/provider_selection.hpp"
#include "canvas/canvix_web.hpp"
#include "core/dispatcher.hpp"
#include "util/json_read.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace canvix_image {

using nlohmann::json;

namespace {
// Tests first because at() throws on a missing path. The result points into j, so it is valid only
// while j lives unchanged.
const json* value_at(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  if (!j.contains(p)) return nullptr;
  return &j.at(p);
}
// A value of another type counts as absent, so an "/error/message" of null is not taken for an
// error.
const json* string_at(const json& j, const char* pointer) {
  auto* v = value_at(j, pointer);
  return v && v->is_string() ? v : nullptr;
}
}  // namespace

nlohmann::ordered_json to_json(const GeneratedImage& image) {
  nlohmann::ordered_json j;
  j["b64"] = image.b64;
  j["mime"] = image.mime;
  return j;
}

json openai_image_body(const std::string& model, const std::string& prompt, const std::string& size) {
  json j = {{"model", model}, {"prompt", prompt}, {"n", 1}, {"size", size}};
  std::string lower = model;
  for (auto& c : lower) c = char(std::tolower((unsigned char)c));
  // Only these models are asked for base64 by name. The test uses the lowered copy, so "DALL-E-3"
  // matches, while the body keeps the model as given.
  if (lower.starts_with("dall-e")) j["response_format"] = "b64_json";
  return j;
}

std::vector<http_client::Header> openai_image_headers(std::string_view key) {
  std::vector<http_client::Header> h = {{"content-type", "application/json"}};
  std::string trimmed = text::trim(key);
  // A blank key sends no authorization header at all rather than an empty bearer token.
  if (!trimmed.empty()) h.push_back({"authorization", "Bearer " + trimmed});
  return h;
}

json imagen_body(const std::string& prompt, const std::string& aspect_ratio) {
  // The extra level of braces makes "instances" a list holding one object.
  return {{"instances", {{{"prompt", prompt}}}}, {"parameters", {{"sampleCount", 1}, {"aspectRatio", aspect_ratio}}}};
}

std::string size_to_aspect(std::string_view size) {
  // The first separator: "x", "X" or the two bytes of "×".
  auto separator = [&](std::size_t from) -> std::pair<std::size_t, std::size_t> {
    for (std::size_t i = from; i < size.size(); ++i) {
      if (size[i] == 'x' || size[i] == 'X') return {i, 1};
      if (size.substr(i, 2) == "\xC3\x97") return {i, 2};
    }
    return {std::string_view::npos, 0};
  };
  auto [at, len] = separator(0);
  if (at == std::string_view::npos) return "1:1";
  // A second separator ends the height, so "1024x1536x2" is read as 1024 by 1536.
  auto [end, unused] = separator(at + len);
  auto number = [](std::string_view s) -> std::optional<double> {
    std::string t = text::trim(s);
    if (t.empty()) return std::nullopt;
    char* stop = nullptr;
    double v = std::strtod(t.c_str(), &stop);
    // The whole part must be a number: "1024px1536" splits at the x, leaves "1024p" and is
    // refused. Infinite and NaN values are refused too, as they would spoil the ratio.
    if (stop != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto w = number(size.substr(0, at));
  auto h = number(size.substr(at + len, end == std::string_view::npos ? std::string_view::npos : end - at - len));
  if (!w || !h || *w <= 0 || *h <= 0) return "1:1";
  static const std::pair<const char*, double> table[] = {
      {"1:1", 1.0}, {"3:4", 0.75}, {"4:3", 4.0 / 3.0}, {"9:16", 0.5625}, {"16:9", 16.0 / 9.0}};
  double r = *w / *h;
  const char* best = table[0].first;
  double nearest = std::abs(r - table[0].second);
  for (const auto& [name, ratio] : table)
    if (std::abs(r - ratio) < nearest) {
      nearest = std::abs(r - ratio);
      best = name;
    }
  return best;
}

// Drops trailing slashes because callers append a path that starts with one. Blank input, or
// slashes alone, gives the fallback.
std::string api_base(std::string_view base_url, const char* fallback) {
  std::string base = text::trim(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? fallback : base;
}

// Looks for an error first, then base64, then a URL. A URL is not fetched but reported, with
// advice on the setting. The MIME type is assumed to be PNG, as none is read from the reply.
Result<GeneratedImage> parse_openai_image(const json& reply) {
  if (auto* message = string_at(reply, "/error/message")) return fail(message->get<std::string>());
  if (auto* b64 = string_at(reply, "/data/0/b64_json")) return GeneratedImage{b64->get<std::string>(), "image/png"};
  if (auto* url = string_at(reply, "/data/0/url"))
    return fail("provider returned an image URL instead of base64 (" + url->get<std::string>() +
                "). Set the model's image format to b64_json, or try gpt-image-1.");
  return fail("no image data in response (expected data[0].b64_json)");
}

Result<GeneratedImage> parse_imagen(const json& reply) {
  if (auto* message = string_at(reply, "/error/message")) return fail(message->get<std::string>());
  auto* prediction = value_at(reply, "/predictions/0");
  if (!prediction) return fail("no predictions in response");
  const json* data = nullptr;
  // Tries the known places in order and keeps the first string found.
  for (const char* at : {"/bytesBase64Encoded", "/image/imageBytes", "/inlineData/data"})
    if (!data) data = string_at(*prediction, at);
  if (!data) return fail("no image bytes in prediction (expected bytesBase64Encoded)");
  std::string mime = "image/png";
  if (auto* m = string_at(*prediction, "/mimeType")) mime = m->get<std::string>();
  else if (auto* m2 = string_at(*prediction, "/image/mimeType")) mime = m2->get<std::string>();
  return GeneratedImage{data->get<std::string>(), mime};
}

namespace {

// Counts characters, not bytes: the inner loop takes a character's UTF-8 continuation bytes along
// with its first, so the cut never splits one. "é" is two bytes but counts once.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < count; ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

asio::awaitable<Result<GeneratedImage>> on_subscription(const ImageRequest& r) {
  GeneratedImage image;
  // The reader writes into the local image, which stays in this coroutine's frame across the await
  // below.
  codex_subscription::ImageReader read = [&image](const json& reply) -> Status {
    auto parsed = parse_openai_image(reply);
    if (!parsed) return fail(parsed.error());
    image = std::move(*parsed);
    return {};
  };
  auto done = co_await codex_subscription::generate_image(r.prompt, r.size, std::move(read));
  if (!done) co_return fail(done.error());
  co_return image;
}

}  // namespace

// Takes the request by value so that it lives in the coroutine's frame across each suspension; the
// key reader and on_subscription only refer to it. Kinds other than "codex_cli" and "google" use
// the OpenAI format.
asio::awaitable<Result<GeneratedImage>> generate(ImageRequest r) {
  if (r.provider_kind == "codex_cli") co_return co_await on_subscription(r);
  auto stored = co_await tasks::blocking([&r] { return provider_keys::read(r.key_ref); });
  // A failed read and a blank key end alike, as NO_KEY.
  std::string key = text::trim(stored.value_or(""));
  if (key.empty()) co_return fail(NO_KEY);

  bool google = r.provider_kind == "google";
  http_client::Request req;
  req.method = "POST";
  req.options.overall_timeout = REQUEST_TIMEOUT;
  if (google) {
    // The model is one path segment, whatever characters it holds.
    req.url = api_base(r.base_url, GOOGLE_ROOT) + "/models/" + provider_selection::encode_component(r.model) +
              ":predict";
    req.headers = {{"content-type", "application/json"}, {"x-goog-api-key", key}};
    // With the replace handler, invalid UTF-8 in the prompt becomes replacement characters; the
    // default handler would throw.
    req.body = imagen_body(r.prompt, size_to_aspect(r.size)).dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    req.url = api_base(r.base_url, OPENAI_ROOT) + "/images/generations";
    req.headers = openai_image_headers(key);
    req.body = openai_image_body(r.model, r.prompt, r.size).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  auto response = co_await http_client::send(std::move(req));
  if (!response) co_return fail(response.error());
  int status = response->status();
  // The body is read whatever the status, because an error reply may hold the message the parsers
  // look for.
  auto bytes = co_await canvix_web::read_capped(*response, REPLY_LIMIT, REPLY_TOO_LARGE);
  if (!bytes) co_return fail(bytes.error());
  std::string text = utf8::decode_lossy(*bytes);
  bytes->clear();
  auto reply = json_read::parse_or_discarded(text);
  // A reply that is not JSON, such as a proxy's HTML page, is shown with its status and its first
  // 500 characters.
  if (reply.is_discarded())
    co_return fail("HTTP " + codex_subscription::status_text(status) + ": " + first_chars(text, 500));
  auto image = google ? parse_imagen(reply) : parse_openai_image(reply);
  // A parse failure is returned as it is, even for a 4xx status, because it may carry the
  // provider's message. The bare status below is left for an error status whose reply still held
  // an image.
  if ((status >= 200 && status <= 299) || !image) co_return image;
  co_return fail("HTTP " + codex_subscription::status_text(status));
}

void register_commands() {
  dispatcher::register_async("canvix_image_gen",
                             [](dispatcher::Args a, dispatcher::Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
                               // Filled by position, so the order here must follow ImageRequest's
                               // fields; they are all strings, and the compiler would not notice a
                               // swap.
                               ImageRequest r{a.str("providerKind"), a.str("baseUrl"), a.str("keyRef"),
                                              a.str("model"),        a.str("prompt"),  a.str("size")};
                               auto image = co_await generate(std::move(r));
                               if (!image) co_return fail(image.error());
                               co_return to_json(*image);
                             });
}

}  // namespace canvix_image
