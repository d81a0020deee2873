#include "util/ulid.hpp"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "util/random.hpp"

TEST(Ulid, GeneratedIdsAreCanonicalTimedAndOrdered) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 2000; ++i) {
    std::string id = ulid::generate();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_TRUE(ulid::is_canonical(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_LT(previous, id);  // text order follows creation order, also within one millisecond
    previous = id;
  }
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  auto ms = ulid::timestamp_ms(*ulid::parse(previous));
  EXPECT_GE(ms, std::uint64_t(before));
  EXPECT_LE(ms, std::uint64_t(after));
}

TEST(Ulid, ParseAndRenderKnownValues) {
  struct Case {
    const char* text;
    std::uint64_t ms;
    std::uint8_t first_byte, last_byte;
  };
  const Case cases[] = {
      {"00000000000000000000000000", 0, 0x00, 0x00},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", 0xFFFFFFFFFFFFull, 0xFF, 0xFF},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", 1469922850259ull, 0x01, 0x5B},
      {"0000000000000000000000000Z", 0, 0x00, 0x1F},
  };
  for (const auto& c : cases) {
    auto id = ulid::parse(c.text);
    ASSERT_TRUE(id) << c.text << ": " << id.error();
    EXPECT_EQ(ulid::timestamp_ms(*id), c.ms) << c.text;
    EXPECT_EQ(id->bytes[0], c.first_byte) << c.text;
    EXPECT_EQ(id->bytes[15], c.last_byte) << c.text;
    EXPECT_EQ(ulid::render(*id), c.text);
    EXPECT_TRUE(ulid::is_canonical(c.text));
  }
}

TEST(Ulid, OnlyTheCanonicalSpellingIsAccepted) {
  // Spellings that parse but render differently: lower case and Crockford's look-alike letters.
  for (const char* text : {"01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FAv", "0IARZ3NDEKTSV4RRFFQ69G5FAV",
                           "0LARZ3NDEKTSV4RRFFQ69G5FAV", "O1ARZ3NDEKTSV4RRFFQ69G5FAV"}) {
    auto id = ulid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(ulid::render(*id), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    EXPECT_FALSE(ulid::is_canonical(text)) << text;
  }
  // Texts that do not parse at all.
  for (const char* text : {"", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVX", "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",
                           "ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "01ARZ3NDEKTSV4RRFFQ69G5FAU", "01ARZ3NDEKTSV4RRFFQ69G5FA-",
                           "01ARZ3NDEKTSV4RRFFQ69G5FA ", "01ARZ3NDEKTSV4RRFFQ69G5F\xC3\x84"}) {
    EXPECT_FALSE(ulid::parse(text)) << text;
    EXPECT_FALSE(ulid::is_canonical(text)) << text;
  }
}

TEST(SecureRandom, HexTokensAreLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = secure_random::hex_token(32);
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second);
  }
  EXPECT_EQ(secure_random::hex_token(0), "");
  EXPECT_EQ(secure_random::bytes(100000).size(), 100000u);
}
