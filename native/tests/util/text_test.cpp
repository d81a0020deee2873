#include "util/text.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

TEST(Text, LowerCase) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello World 123", "hello world 123"},
      {"ÄÖÜ ÉCOLE", "äöü école"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ maps to i + combining dot, not Turkish ı/i
      {"ΟΔΟΣ", "οδος"},                          // final sigma
      {"ΣΑ", "σα"},
      {"ẞ", "ß"},
      {"Ⅻ", "ⅻ"},
      {"𐐀", "𐐨"},                              // outside the BMP
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},        // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
}

// Python lower-cases with the same full mappings.
TEST(Text, LowerCaseAgreesWithPython) {
  const std::string sample = "ÀÉÎÕÜ Ÿ ĲǄǅ ΑΣ ΣΑΣ. Ω ДЖ Ꭰ Ａ Ⓐ Ǆ İ I ẞ";
  auto r = test_support::run({"python3", "-c", "import sys; sys.stdout.write(sys.stdin.read().lower())"}, sample,
                             {"PYTHONIOENCODING=utf-8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(text::to_lower(sample), r.out);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::string ws = " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\xA8\xE2\x80\xAF\xE3\x80\x80";
  struct Case {
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {ws, "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {ws + "a b" + ws, "a b", "a b" + ws, ws + "a b"},
      // ZWSP and BOM are not white space
      {" \xE2\x80\x8B" "x\xEF\xBB\xBF ", "\xE2\x80\x8B" "x\xEF\xBB\xBF", "\xE2\x80\x8B" "x\xEF\xBB\xBF ",
       " \xE2\x80\x8B" "x\xEF\xBB\xBF"},
      {" \xFF ", "\xEF\xBF\xBD", "\xEF\xBF\xBD ", " \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
}
