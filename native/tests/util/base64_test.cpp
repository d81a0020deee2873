#include "util/base64.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

// Byte strings covering every remainder length and both alphabet-specific characters (62, 63).
const std::vector<std::string> kSamples = {
    "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0", 1), std::string("\xFB\xFF", 2),
    std::string("\xFF\xFE\xFD\x00\x01\x02\x80\x3E\x3F", 9), "The quick brown fox jumps over the lazy dog."};

std::string strip_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

TEST(Base64, AgreesWithCoreutils) {
  for (const auto& bytes : kSamples) {
    auto standard = test_support::run({"base64", "-w0"}, bytes);
    ASSERT_EQ(standard.exit_code, 0) << standard.err;
    EXPECT_EQ(base64::encode(bytes), standard.out);
    auto back = base64::decode(standard.out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);

    auto url = test_support::run({"basenc", "--base64url", "-w0"}, bytes);
    ASSERT_EQ(url.exit_code, 0) << url.err;
    EXPECT_EQ(base64::encode_url(bytes), strip_padding(url.out));
    auto url_back = base64::decode_url(strip_padding(url.out));
    ASSERT_TRUE(url_back) << url_back.error();
    EXPECT_EQ(*url_back, bytes);
  }
}

TEST(Base64, StrictDecodingRefusesOtherSpellings) {
  struct Case {
    const char* text;
    bool url;
  };
  const Case refused[] = {
      {"QQ", false},       // padding missing
      {"QQ=", false},      // padding short
      {"QQ===", false},    // padding long
      {"Q===", false},     // too much padding
      {"====", false},     // padding only
      {"QQ=A", false},     // padding inside
      {"QR==", false},     // non-zero unused bits ("A" is "QQ==")
      {"QUJ=", false},     // non-zero unused bits ("AB" is "QUI=")
      {"QUJD\n", false},   // white space
      {" QUJD", false},
      {"QU JD", false},
      {"-_8=", false},     // url alphabet in standard
      {"+/8", true},       // standard alphabet in url
      {"QQ==", true},      // padding in url
      {"QUJDR", true},     // impossible length
      {"QR", true},        // non-zero unused bits
      {"QUJ\xC3\x84", false},
  };
  for (const auto& c : refused) {
    auto r = c.url ? base64::decode_url(c.text) : base64::decode(c.text);
    EXPECT_FALSE(r) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("invalid Base64")) << r.error();
    }
  }
  EXPECT_EQ(base64::decode("QUI=").value(), "AB");
  EXPECT_EQ(base64::decode_url("QUI").value(), "AB");
  EXPECT_EQ(base64::decode("").value(), "");
  EXPECT_EQ(base64::decode_url("").value(), "");
}
