#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/sha.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string in;
  std::string out;
};

// Each maximal invalid subpart becomes one U+FFFD.
const std::vector<Case> kCases = {
    {"", ""},
    {"plain ascii", "plain ascii"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
    {"a\x80z", "a" + R + "z"},                                                  // lone continuation
    {"\xC0\xAF", R + R},                                                        // overlong, C0 never leads
    {"\xE0\x80\xAF", R + R + R},                                                // overlong 3-byte
    {"\xF0\x80\x80", R + R + R},                                                // overlong 4-byte prefix
    {"\xE2\x82" "A", R + "A"},                                                  // truncated, then ASCII
    {"\xF0\x9F\x98", R},                                                        // truncated at the end
    {"\xED\xA0\x80", R + R + R},                                                // surrogate
    {"\xF4\x90\x80\x80", R + R + R + R},                                        // above U+10FFFF
    {"\xF5\xFF\xFE", R + R + R},                                                // never valid bytes
    {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},                                    // three truncated sequences
    {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
};

}  // namespace

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8::decode_lossy(c.in), c.out) << sha::to_hex(c.in);
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << sha::to_hex(c.in);
  }
}

// The check skips ASCII a word at a time: the same answer wherever a sequence falls in a word.
TEST(Utf8, ValidityDoesNotDependOnWhereASequenceFalls) {
  for (const auto& c : kCases)
    for (std::size_t pad = 0; pad <= 17; ++pad) {
      const std::string s = std::string(pad, 'x') + c.in + std::string(pad % 9, 'y');
      EXPECT_EQ(utf8::is_valid(s), c.in == c.out) << pad << " " << sha::to_hex(c.in);
    }
}

// Python's "replace" error handler follows the same practice; all cases at once through one run.
TEST(Utf8, AgreesWithPython) {
  std::string input;
  for (const auto& c : kCases) input += c.in + "|";
  for (int b = 0; b < 256; ++b) input += std::string(1, char(b)) + "|";
  auto r = test_support::run(
      {"python3", "-c", "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8','replace').encode())"},
      input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(utf8::decode_lossy(input), r.out);
}

TEST(Utf8, DecoderNeverBreaksACharacterSplitAcrossChunks) {
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d\xE2\x82" "A\x80";
  const std::string whole = utf8::decode_lossy(text);
  // Every way of cutting the stream in two, and byte by byte, gives the same text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    utf8::Decoder d;
    std::string first = d.feed(text.substr(0, cut));
    EXPECT_TRUE(utf8::is_valid(first));
    std::string out = first + d.feed(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, whole) << "cut at " << cut;
  }
  utf8::Decoder d;
  std::string out;
  for (char c : text) out += d.feed(std::string_view(&c, 1));
  EXPECT_EQ(out + d.finish(), whole);

  // The first chunk ends inside the euro sign: it is held back and arrives whole with the next.
  utf8::Decoder e;
  EXPECT_EQ(e.feed("x\xE2"), "x");
  EXPECT_TRUE(e.has_pending());
  EXPECT_EQ(e.feed("\x82\xAC" "y"), "\xE2\x82\xAC" "y");
  EXPECT_FALSE(e.has_pending());
  // A stream that ends inside a character ends with one U+FFFD.
  EXPECT_EQ(e.feed("\xF0\x9F\x98"), "");
  EXPECT_EQ(e.finish(), R);
  EXPECT_EQ(e.finish(), "");
}
