#include "canvas/canvix_image.hpp"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(CanvixImage, ReadsOpenAiImageReplies) {
  const std::string url_error =
      "provider returned an image URL instead of base64 (https://x.test/a.png). Set the model's image format to "
      "b64_json, or try gpt-image-1.";
  const std::string none = "no image data in response (expected data[0].b64_json)";
  struct Case {
    json reply;
    std::string want;  // the base64 text, or the error after "error: "
  };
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
    if (r) EXPECT_EQ(r->mime, "image/png");
  }
}
