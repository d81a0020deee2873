#include "workspace/pty_backlog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using davaduru::PtyBacklog;

namespace {

std::string lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\r\n";
  return out;
}

// The output after `before`, 1000 plain lines and "$ ", compacted to keep 100 lines.
std::string compacted(const std::string& before, uint16_t rows = 24, bool byte_by_byte = false) {
  PtyBacklog b;
  b.set_rows(rows);
  std::string all = before + lines(1, 1000) + "$ ";
  if (byte_by_byte) {
    for (char c : all) b.append(std::string_view(&c, 1));
  } else {
    b.append(all);
  }
  b.compact(100);
  return b.bytes();
}

}  // namespace

TEST(PtyBacklog, DropsTheHeadOfAPlainRunUnlessTheScreenCouldStillShowIt) {
  // A plain run keeps its first line (the cursor's column is unknown before its CR LF) and its
  // last 100; the rest is dropped as whole lines.
  const std::string kept = "line 1\r\n" + lines(901, 1000) + "$ ";
  struct Case {
    const char* name;
    std::string before;
    uint16_t rows;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"plain output", "", 24, true},
      {"colours before the run", "\x1b[32mok\x1b[0m ", 24, true},
      {"a scroll region", "\x1b[2;10r", 24, false},
      {"a scroll region set by a C1 CSI", "\xc2\x9b" "2;10r", 24, false},
      {"a region reset to the whole screen", "\x1b[2;10r\x1b[r", 24, true},
      {"a region of every row", "\x1b[1;24r", 24, true},
      {"a region of every row of a taller screen", "\x1b[1;24r", 40, false},
      {"a region only on the alternate screen", "\x1b[?1049h\x1b[3;9r\x1b[?1049l", 24, true},
      {"a region reset only on the alternate screen", "\x1b[3;9r\x1b[?1049h\x1b[r\x1b[?1049l", 24, false},
      {"restored private modes", "\x1b[?1049r", 24, false},
      {"a full reset", "\x1b[3;9r\x1b" "c", 24, true},
      {"a title whose text looks like a region", "\x1b]0;[2;10r\x07", 24, true},
  };
  for (const auto& c : cases) {
    std::string out = compacted(c.before, c.rows);
    if (c.dropped)
      EXPECT_EQ(out, c.before + kept) << c.name;
    else
      EXPECT_EQ(out, c.before + lines(1, 1000) + "$ ") << c.name;
  }
  // Bytes that arrive one at a time are followed alike.
  EXPECT_EQ(compacted("\x1b[2;10r\x1b[r", 24, true), "\x1b[2;10r\x1b[r" + kept);
}

TEST(PtyBacklog, OnlyPlainLinesEndedByCrLfCount) {
  struct Case {
    const char* name;
    std::string odd;  // a line in the middle of the run
  };
  const std::vector<Case> cases = {
      {"a colour", "\x1b[31mred\x1b[0m\r\n"},
      {"a bare line feed", "lf\n"},
      {"a carriage return inside", "50%\r100%\r\n"},
      {"a backspace", "ab\bc\r\n"},
      {"a non-ASCII character", "caf\xc3\xa9\r\n"},
      {"an unfinished title", "\x1b]0;title\r\n"},
  };
  for (const auto& c : cases) {
    PtyBacklog b;
    std::string all = lines(1, 150) + c.odd + lines(151, 300) + "$ ";
    b.append(all);
    // Were the odd line plain, 300 lines would make a run long enough to cut.
    EXPECT_EQ(b.compact(100), 0u) << c.name;
    EXPECT_EQ(b.bytes(), all) << c.name;
  }
  // Within a string, even lines that look plain are not the emulator's lines.
  PtyBacklog osc;
  std::string text = "\x1b]0;" + lines(1, 1000) + "\x07$ ";
  osc.append(text);
  EXPECT_EQ(osc.compact(100), 0u);
}

TEST(PtyBacklog, SentOutputIsNeverDroppedAndTheRunGoesOnAfterIt) {
  PtyBacklog b;
  b.append(lines(1, 1000));
  // The page took the first 500 lines and a half.
  std::string sent = b.take(lines(1, 500).size() + 3);
  EXPECT_EQ(sent, lines(1, 500) + "lin");
  b.append(lines(1001, 1500) + "$ ");
  EXPECT_GT(b.compact(100), 0u);
  // The rest of the partly sent line stays; the run goes on after it.
  EXPECT_EQ(b.bytes(), "e 501\r\n" + lines(1401, 1500) + "$ ");
  // Nothing more to drop until more lines come.
  EXPECT_EQ(b.compact(100), 0u);
  b.append(lines(1501, 1700));
  b.compact(100);
  EXPECT_EQ(b.bytes(), "e 501\r\n" + lines(1601, 1700));
}
