#include "util/json_read.hpp"

#include <gtest/gtest.h>

using namespace std::string_literals;
using nlohmann::json;

namespace {

std::string error_of(std::string_view text) {
  try {
    (void)json_read::parse(text);
  } catch (const json::parse_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The library would read each of these up to the NUL and call it one complete value.
TEST(JsonRead, ANulAnywhereIsTextAfterTheValue) {
  struct Case {
    std::string text;
    std::string where;  // the error's position
  };
  const Case cases[] = {
      {"{\"path\":\"/\"}\0junk"s, "line 1, column 13"},
      {"{\"a\":1}\0"s, "line 1, column 8"},
      {"[1,\n2] \0 "s, "line 2, column 4"},
      {"\0{\"a\":1}"s, "line 1, column 1"},
      {"{\"a\":\0 1}"s, "line 1, column 6"},
      {"\"a\0b\""s, "line 1, column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(json_read::parse_or_discarded(c.text).is_discarded()) << c.where;
    EXPECT_TRUE(json_read::parse_or_discarded<nlohmann::ordered_json>(c.text).is_discarded()) << c.where;
    // Worded as the library words another stray byte after a value.
    EXPECT_EQ(error_of(c.text), "[json.exception.parse_error.101] parse error at " + c.where +
                                    ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                                    "expected end of input");
  }
  std::string stray = error_of("{\"a\":1}\x01junk");
  EXPECT_TRUE(stray.starts_with("[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while "
                                "parsing value - invalid literal; last read: '"))
      << stray;
  EXPECT_TRUE(stray.ends_with("<U+0001>'; expected end of input")) << stray;
}

TEST(JsonRead, TextWithoutANulReadsAsTheLibraryReadsIt) {
  EXPECT_EQ(json_read::parse(" {\"b\":[1,\"\\u0000\"]} \n"), json({{"b", {1, "\0"s}}}));
  EXPECT_EQ(error_of("{\"a\":1} junk"), "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
                                        "while parsing value - invalid literal; last read: '1} j'; expected end of input");
  EXPECT_TRUE(json_read::parse_or_discarded("{\"a\":1} junk").is_discarded());
  // Key order survives in the ordered form.
  EXPECT_EQ(json_read::parse<nlohmann::ordered_json>("{\"z\":1,\"a\":2}").dump(), "{\"z\":1,\"a\":2}");
}
