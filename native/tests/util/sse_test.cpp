#include "util/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

struct Parsed {
  std::vector<std::string> lines;
  std::vector<sse::Event> events;
  std::string error;
};

Parsed parse(const std::vector<std::string>& pieces, std::size_t cap = 1024 * 1024) {
  sse::LineSplitter splitter(cap);
  sse::EventParser parser;
  Parsed out;
  for (auto piece : pieces) {
    std::vector<std::string> lines;
    auto ok = splitter.push(piece, lines);
    for (auto& l : lines) {
      if (auto e = parser.line(l)) out.events.push_back(*e);
      out.lines.push_back(l);
    }
    if (!ok) {
      out.error = ok.error();
      break;
    }
  }
  return out;
}

void expect_same(const Parsed& a, const Parsed& b, const std::string& where) {
  EXPECT_EQ(a.lines, b.lines) << where;
  EXPECT_EQ(a.events, b.events) << where;
  EXPECT_EQ(a.error, b.error) << where;
}

}  // namespace

// Wherever the stream is cut, and even byte by byte, the lines and events are the same.
TEST(Sse, PiecesCutAnywhereGiveTheSameLinesAndEvents) {
  std::vector<std::string> streams;
  for (auto name : {"openai_chat_stream.sse", "gemini_stream.sse", "anthropic_messages_stream.sse"})
    streams.push_back(test_support::read_file(std::string(test_paths::FIXTURES) + "/providers/" + name));
  streams.push_back("data: a\r\n\r\ndata: b\r\rdata: c\n\n: note\rdata:x\r\ndata:  y\n\nevent: e\rdata\n\r\n");
  for (const auto& s : streams) {
    auto whole = parse({s});
    ASSERT_FALSE(whole.events.empty());
    for (std::size_t at = 0; at <= s.size(); ++at)
      expect_same(parse({s.substr(0, at), s.substr(at)}), whole,
                  "cut at " + std::to_string(at));
    std::vector<std::string> bytes;
    for (char c : s) bytes.emplace_back(1, c);
    expect_same(parse(bytes), whole, "byte by byte");
  }
}

TEST(Sse, EventRules) {
  struct Case {
    std::string stream;
    std::vector<sse::Event> events;
  };
  const Case cases[] = {
      {"data: a\r\n\r\n", {{"message", "a"}}},
      {"data: a\r\r", {{"message", "a"}}},
      {"data: a\n\n", {{"message", "a"}}},
      {"data:a\ndata:  b\ndata\n\n", {{"message", "a\n b\n"}}},      // one space less; lines joined by LF
      {"event: ping\ndata: {}\n\ndata: 2\n\n", {{"ping", "{}"}, {"message", "2"}}},  // the name is per event
      {"event: only\n\ndata: x\n\n", {{"message", "x"}}},              // no data: nothing, name forgotten
      {": comment\nid: 7\nretry: 10\nfoo: bar\ndata: x\n\n", {{"message", "x"}}},
      {"data: kept\n\ndata: unfinished\n", {{"message", "kept"}}},    // open at the end: dropped
      {"data: no line end", {}},
      {"data:\n\n", {{"message", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse({c.stream}).events, c.events) << c.stream;
}

TEST(Sse, CapsBytesWithoutALineEnd) {
  std::string at_cap(16, 'x'), over(17, 'x');
  EXPECT_EQ(parse({at_cap + "\n"}, 16).lines, std::vector<std::string>{at_cap});
  // Over the cap fails whether the line is still open or already ended, in one piece or many.
  const std::vector<std::vector<std::string>> splits = {
      {over}, {over + "\n"}, {"ok\n" + over.substr(0, 9), over.substr(9) + "\n"}};
  for (const auto& pieces : splits) {
    auto r = parse(pieces, 16);
    EXPECT_EQ(r.error, "line longer than 16 bytes");
  }
  auto r = parse({"ok\n" + over}, 16);
  EXPECT_EQ(r.lines, std::vector<std::string>{"ok"});
}
