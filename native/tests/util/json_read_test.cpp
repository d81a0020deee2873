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

namespace {

std::string nested(int levels, std::string_view open = "[", std::string_view inner = "", std::string_view close = "]") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

}  // namespace

// Copying, comparing and writing a value out recurse once per level: deeper text is refused as
// malformed text is, before any value is built.
TEST(JsonRead, NestingDeeperThanTheLimitIsRefused) {
  const int limit = json_read::MAX_DEPTH;
  EXPECT_EQ(limit, 512);
  struct Case {
    std::string name;
    std::string text;
    std::optional<size_t> refused_at;  // the byte that opens one level too many
  };
  const Case cases[] = {
      {"arrays at the limit", nested(limit), std::nullopt},
      {"objects at the limit", nested(limit - 1, "{\"a\":", "[]", "}"), std::nullopt},
      {"brackets in strings", nested(limit, "[", "\"[[[{{{\\\"[[[\""), std::nullopt},
      {"arrays one past", nested(limit + 1), size_t(limit)},
      {"objects one past", nested(limit, "{\"k\":", "{}", "}"), size_t(limit) * 5},
      {"a million, closed", nested(1'000'000), size_t(limit)},
      {"a million, open", std::string(1'000'000, '['), size_t(limit)},
      {"deep after a shallow member", "{\"a\":[1,2],\"b\":" + nested(limit) + "}", size_t(15 + limit - 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_read::deeper_than(c.text), c.refused_at) << c.name;
    auto value = json_read::parse_or_discarded(c.text);
    auto ordered = json_read::parse_or_discarded<nlohmann::ordered_json>(c.text);
    EXPECT_EQ(value.is_discarded(), c.refused_at.has_value()) << c.name;
    EXPECT_EQ(ordered.is_discarded(), c.refused_at.has_value()) << c.name;
    std::string error = error_of(c.text);
    if (c.refused_at) {
      EXPECT_TRUE(error.starts_with("[json.exception.parse_error.101] parse error at line 1, column " +
                                    std::to_string(*c.refused_at + 1) + ": "))
          << c.name << ": " << error;
      EXPECT_TRUE(error.ends_with("nested deeper than 512 levels")) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, "") << c.name;
      // A value at the limit is whole: it copies, compares and writes out as it came.
      auto copy = value;
      EXPECT_EQ(copy, value) << c.name;
      EXPECT_EQ(ordered.dump(), c.text) << c.name;
    }
  }
  EXPECT_EQ(json_read::depth_reason(), "nested deeper than 512 levels");
}

// A shell answers the one argument that nests too deep and keeps the others.
TEST(JsonRead, PruningLeavesOutWhatNestsTooDeepAndNamesWhere) {
  const int limit = json_read::MAX_DEPTH;
  using Paths = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::string text;
    size_t key_depth;
    json value;
    Paths cuts;
  };
  const Case cases[] = {
      {"within the limit", "{\"a\":" + nested(limit - 1) + "}", 1, {{"a", json::parse(nested(limit - 1))}}, {}},
      {"one argument", "{\"a\":1,\"deep\":" + nested(limit) + ",\"b\":[2]}", 1,
       {{"a", 1}, {"deep", json::parse(nested(limit - 1))}, {"b", {2}}}, {{"deep"}}},
      {"two, once each", "{\"x\":" + nested(1'000'000) + ",\"y\":[" + nested(limit) + "," + nested(limit) + "]}", 1,
       {{"x", json::parse(nested(limit - 1))}, {"y", json::parse("[" + nested(limit - 2) + "," + nested(limit - 2) + "]")}},
       {{"x"}, {"y"}}},
      {"within an envelope", "{\"id\":7,\"args\":{\"ok\":{},\"h\":[" + nested(limit, "{\"k\":", "0", "}") + "]}}", 2,
       {{"id", 7}, {"args", {{"ok", json::object()}, {"h", json::parse("[" + nested(limit - 4, "{\"k\":", "{}", "}") + "]")}}}},
       {{"args", "h"}}},
      {"top array", nested(limit + 1), 1, json::parse(nested(limit)), {{""}}},
      {"invalid", "{\"a\":" + nested(limit) + "", 1, json(json::value_t::discarded), {}},
      {"a NUL", "{\"a\":" + nested(limit) + "}\0"s, 1, json(json::value_t::discarded), {}},
  };
  for (const auto& c : cases) {
    auto pruned = json_read::parse_pruned(c.text, c.key_depth);
    if (c.value.is_discarded()) {
      EXPECT_TRUE(pruned.value.is_discarded()) << c.name;
    } else {
      EXPECT_EQ(pruned.value.dump(), c.value.dump()) << c.name;
    }
    EXPECT_EQ(pruned.cuts, c.cuts) << c.name;
  }
}
