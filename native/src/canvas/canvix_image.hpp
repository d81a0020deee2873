#pragma once
// Image generation for the Canvix design canvas: the image record and the reader of replies in
// the OpenAI image-generation shape.
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace canvix_image {

struct GeneratedImage {
  std::string b64;   // base64 text exactly as the provider sent it
  std::string mime;  // its media type
  bool operator==(const GeneratedImage&) const = default;
};
nlohmann::ordered_json to_json(const GeneratedImage& image);

// The reply's own error message first, then data[0].b64_json; an image URL or a reply without
// image data is an error. Looks at no status code and neither decodes nor checks the base64.
Result<GeneratedImage> parse_openai_image(const nlohmann::json& reply);

}  // namespace canvix_image
