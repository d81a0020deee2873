#include "canvas/canvix_image.hpp"

namespace canvix_image {

using nlohmann::json;

namespace {
const json* string_at(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  if (!j.contains(p)) return nullptr;
  const json& v = j.at(p);
  return v.is_string() ? &v : nullptr;
}
}  // namespace

nlohmann::ordered_json to_json(const GeneratedImage& image) {
  nlohmann::ordered_json j;
  j["b64"] = image.b64;
  j["mime"] = image.mime;
  return j;
}

Result<GeneratedImage> parse_openai_image(const json& reply) {
  if (auto* message = string_at(reply, "/error/message")) return fail(message->get<std::string>());
  if (auto* b64 = string_at(reply, "/data/0/b64_json")) return GeneratedImage{b64->get<std::string>(), "image/png"};
  if (auto* url = string_at(reply, "/data/0/url"))
    return fail("provider returned an image URL instead of base64 (" + url->get<std::string>() +
                "). Set the model's image format to b64_json, or try gpt-image-1.");
  return fail("no image data in response (expected data[0].b64_json)");
}

}  // namespace canvix_image
