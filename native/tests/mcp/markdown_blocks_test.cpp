// Markdown to note blocks: each case shows the blocks as type, heading level and runs.
#include <gtest/gtest.h>

#include "mcp/markdown_blocks.hpp"
#include "util/ulid.hpp"

using nlohmann::json;
using mcp_server::md_to_blocks;
using mcp_server::parse_inline;

namespace {

// A run as "style:text" ("text" alone when plain), runs joined by "|".
std::string runs_of(const json& content) {
  std::string out;
  for (const auto& run : content) {
    if (!out.empty()) out += "|";
    // Only the first style key of a run is printed, and a run without text still prints its key:
    // two backticks give "code:".
    if (!run["styles"].empty()) out += run["styles"].begin().key() + ":";
    out += run["text"].get<std::string>();
  }
  return out;
}

// Blocks as "type[level] runs", one per line, the closing empty paragraph included.
std::string shape(const std::string& markdown) {
  json blocks = json::parse(md_to_blocks(markdown));
  std::string out;
  for (const auto& b : blocks) {
    out += b["type"].get<std::string>();
    if (b["props"].contains("level")) out += std::to_string(b["props"]["level"].get<int>());
    // The space is written even when there are no runs, so the closing paragraph ends in a space,
    // as the expected strings have it.
    out += " " + runs_of(b["content"]) + "\n";
  }
  return out;
}

TEST(MarkdownBlocks, LinesBecomeBlocks) {
  const std::string end = "paragraph \n";  // the empty paragraph that closes every note
  struct Case { std::string md, blocks; };
  // A rule such as --- adds no block but ends the paragraph before it, while ---- is plain text. A
  // line break inside a paragraph becomes a space. Of three backticks the first two make an empty
  // code span and the third stays text, hence "code:|`".
  for (const auto& c : std::vector<Case>{
           {"---", end},
           {"a\nb", "paragraph a b\n" + end},
           {"a\r\n\r\nb", "paragraph a\nparagraph b\n" + end},
           {"#### x\n\n#x", "paragraph #### x\nparagraph #x\n" + end},
           {"#  x", "heading1 x\n" + end},
           {"## two\n### three", "heading2 two\nheading3 three\n" + end},
           {"12. x\n\n1) x\n\n1.x\n\n42", "numberedListItem x\nparagraph 1) x\nparagraph 1.x\nparagraph 42\n" + end},
           {"  - x\n* y\n\n-x\n\n--", "bulletListItem x\nbulletListItem y\nparagraph -x\nparagraph --\n" + end},
           {"----\n- - -", "paragraph ----\nbulletListItem - -\n" + end},
           {"a\n***\nb", "paragraph a\nparagraph b\n" + end},
           {"# **T**", "heading1 bold:T\n" + end},
           {"```", "paragraph code:|`\n" + end},
       }) {
    EXPECT_EQ(shape(c.md), c.blocks) << c.md;
  }
  EXPECT_EQ(md_to_blocks(""), "[]");
  // Blank input, the ideographic space U+3000 included, gives no blocks at all, not even the
  // closing paragraph.
  EXPECT_EQ(md_to_blocks(" \n\t\u3000"), "[]");
}

TEST(MarkdownBlocks, InlineRuns) {
  struct Case { std::string text, runs; };
  // A mark without its partner stays as text: in **a* the first star is left over and the other
  // two make an italic a. A backslash does not escape, and marks within a code span are kept as
  // they are.
  for (const auto& c : std::vector<Case>{
           {"**a** and *b*", "bold:a| and |italic:b"},
           {"**a*", "*|italic:a"},
           {"**a", "**a"},
           {"**", "**"},
           {"****", "bold:"},
           {"snake_case_name", "snake|italic:case|name"},
           {"``", "code:"},
           {"`*x*` y", "code:*x*| y"},
           {"\\*x\\*", "\\|italic:x\\"},
           {"[a](b)", "[a](b)"},
           {"ü*é*", "ü|italic:é"},
           {"", ""},
       }) {
    EXPECT_EQ(runs_of(parse_inline(c.text)), c.runs) << c.text;
  }
  // runs_of gives "" both for no runs and for one empty plain run; the size shows that it is one
  // run.
  EXPECT_EQ(parse_inline("").size(), 1u);
}

TEST(MarkdownBlocks, SerializedFormHasSortedKeysAndFreshIds) {
  std::string text = md_to_blocks("# Hi");
  json blocks = json::parse(text);
  ASSERT_EQ(blocks.size(), 2u);
  std::string id = blocks[0]["id"];
  EXPECT_TRUE(ulid::is_canonical(id));
  EXPECT_NE(id, blocks[1]["id"].get<std::string>());
  // The id is new on each call, so the exact text is compared in two pieces around it: up to the
  // first id, then from props on.
  EXPECT_EQ(text.substr(0, text.find("\"id\"")),
            R"([{"children":[],"content":[{"styles":{},"text":"Hi","type":"text"}],)");
  EXPECT_NE(text.find(R"("props":{"backgroundColor":"default","level":1,"textAlignment":"left","textColor":"default"},"type":"heading"})"),
            std::string::npos);
  EXPECT_EQ(blocks[1]["props"], json({{"backgroundColor", "default"}, {"textAlignment", "left"}, {"textColor", "default"}}));
  EXPECT_EQ(blocks[1]["content"], json::array());
}

TEST(MarkdownBlocks, ExtraPropsMergeOverDefaults) {
  json b = mcp_server::md_block("heading", json::array(), json{{"level", 2}, {"textColor", "red"}});
  EXPECT_EQ(b["props"], json({{"backgroundColor", "default"}, {"level", 2}, {"textAlignment", "left"}, {"textColor", "red"}}));
  // Extra props that are not an object, here the number 5, are ignored and the three defaults
  // remain.
  EXPECT_EQ(mcp_server::md_block("paragraph", "x", 5)["props"].size(), 3u);
}

}  // namespace
