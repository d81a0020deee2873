// The image message of a Claude turn: limits, types by content, the Base64 text and the line.
#include "agents/claude_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fixture(const std::string& name) { return fs::path(test_paths::FIXTURES) / "agents" / name; }

// Gives an empty string for success, so one comparison covers both outcomes: comparing with ""
// asserts acceptance, and comparing with a message asserts that exact refusal.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// Needed for the output of `file`, which ends in a newline; `base64 -w0` adds none, so its output
// is compared as it is.
std::string trim_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

TEST(ClaudeImage, TypeComesFromTheContentAndAgreesWithFile) {
  // Two names contradict the content: photo-really-jpeg.png must come out as image/jpeg, and
  // not-a-gif.gif must be refused. The WAV matters because it shares the RIFF container with WebP,
  // so matching "RIFF" alone would accept it.
  struct Case {
    const char* name;
    const char* type;  // nullptr: refused
  } cases[] = {
      {"dot.png", "image/png"},     {"photo-really-jpeg.png", "image/jpeg"}, {"dot.gif", "image/gif"},
      {"dot.webp", "image/webp"},   {"not-a-gif.gif", nullptr},              {"silence.wav", nullptr},
  };
  for (auto& c : cases) {
    auto line = claude_image::build_user_image_message("look", fixture(c.name).string());
    if (!c.type) {
      EXPECT_EQ(error_of(line), claude_image::UNSUPPORTED_TYPE) << c.name;
      continue;
    }
    // The streamed line.error() is evaluated only when the assertion fails, so it is not called on
    // a successful result.
    ASSERT_TRUE(line) << c.name << ": " << line.error();
    auto msg = json::parse(*line);
    // Index 0 holds the prompt text, index 1 the image.
    auto& source = msg["message"]["content"][1]["source"];
    EXPECT_EQ(source["media_type"], c.type) << c.name;
    EXPECT_EQ(trim_newline(test_support::run({"file", "-b", "--mime-type", fixture(c.name).string()}).out), c.type);
    EXPECT_EQ(source["data"], test_support::run({"base64", "-w0", fixture(c.name).string()}).out) << c.name;
  }
  // Each string stops short of a full signature: GIF89 lacks its final letter, and RIFF0000WEB is
  // 11 bytes, one short of WEBP. Detection has to check the length before comparing.
  for (std::string short_content : {"", "\xff\xd8", "GIF89", "RIFF0000WEB"})
    EXPECT_EQ(error_of(claude_image::image_media_type(short_content)), claude_image::UNSUPPORTED_TYPE);
}

TEST(ClaudeImage, Base64PadsTheLastGroup) {
  EXPECT_EQ(claude_image::base64_encode(""), "");
  EXPECT_EQ(claude_image::base64_encode("f"), "Zg==");
  EXPECT_EQ(claude_image::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(claude_image::base64_encode("foo"), "Zm9v");
  // Covers the two symbols that differ in URL-safe Base64: the bits split into 62, 63 and 60,
  // giving '+', '/' and '8', then one pad.
  EXPECT_EQ(claude_image::base64_encode("\xfb\xff"), "+/8=");
}

TEST(ClaudeImage, TheMessageIsOneLineInDeclaredOrder) {
  std::string prompt = "say \"hi\"\\ then\nnew line\t\xe2\x9c\x93";
  auto line = claude_image::build_user_image_message(prompt, fixture("dot.gif").string());
  ASSERT_TRUE(line);
  // The first newline must also be the last character, which proves the newline inside the prompt
  // was escaped.
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  std::string data = claude_image::base64_encode(test_support::read_file(fixture("dot.gif")));
  // Keys are alphabetical at every level, and the UTF-8 check mark passes through unescaped.
  EXPECT_EQ(*line, R"({"message":{"content":[{"text":"say \"hi\"\\ then\nnew line\t)"
                   "\xe2\x9c\x93"
                   R"(","type":"text"},{"source":{"data":")" +
                       data + R"(","media_type":"image/gif","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})"
                   "\n");
  EXPECT_EQ(claude_image::build_user_text_message("x"),
            "{\"message\":{\"content\":[{\"text\":\"x\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(ClaudeImage, OnlyRegularFilesWithinTheLimit) {
  auto dir = test_support::fresh_dir("images");
  // Exactly at the limit is accepted, one byte more is refused before reading.
  std::string big(claude_image::MAX_IMAGE_BYTES, '\0');
  // Overwrites eight bytes in place, so the size stays exactly at the limit.
  big.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  test_support::write_file(dir / "limit.png", big);
  EXPECT_TRUE(claude_image::build_user_image_message("p", (dir / "limit.png").string()));
  test_support::write_file(dir / "over.png", big + "x");
  EXPECT_EQ(error_of(claude_image::build_user_image_message("p", (dir / "over.png").string())),
            claude_image::NOT_REGULAR_OR_TOO_LARGE);
  big = {};

  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(fixture("dot.png"), dir / "link.png");
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {dir, claude_image::NOT_REGULAR_OR_TOO_LARGE},
      {dir / "pipe.png", claude_image::NOT_REGULAR_OR_TOO_LARGE},
      {dir / "link.png", ""},
      {dir / "missing.png", "read image: No such file or directory"},
  };
  for (auto& c : cases) {
    auto r = claude_image::build_user_image_message("p", c.path.string());
    EXPECT_EQ(error_of(r), c.error) << c.path;
  }
}
