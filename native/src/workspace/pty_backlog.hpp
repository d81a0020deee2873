#pragma once
// Output of one terminal that has been read but not yet sent to the page.
//
// While the page's emulator is behind, a program that floods plain text (a `cat` of a large
// file, a chatty build) would make it parse lines that scroll out of its scrollback long before
// it could show them. The backlog drops such lines, and only where the emulator's end state is
// provably the same without them:
//  - a dropped stretch is a run of whole plain lines (printable ASCII and tabs, each ended by
//    CR LF), starting right after a CR LF, so the cursor stands at column 0 at both of its ends
//    and nothing in it changes any mode, colour or tab stop;
//  - at least `keep` further plain lines follow it in the same run, enough to push every row it
//    wrote out of screen and scrollback, also when the cursor started at the top of the screen;
//  - no scroll region is in force: with one, rows outside it are never scrolled away.
// The escape sequences of the output are followed just far enough to know the last point.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace davaduru {

class PtyBacklog {
 public:
  // Appends output read from the terminal, in order.
  void append(std::string_view bytes);

  // Appends what `fill(data, room)` writes into up to `room` bytes at the end, read straight into
  // the backlog; `fill` answers how many it wrote, or a negative value (then nothing is added).
  template <class Fill>
  auto append_with(size_t room, Fill&& fill) {
    size_t before = buf_.size();
    decltype(fill(static_cast<char*>(nullptr), room)) got = 0;
    buf_.resize_and_overwrite(before + room, [&](char* data, size_t) {
      got = fill(data + before, room);
      return before + (got > 0 ? size_t(got) : 0);
    });
    if (got > 0) scan(before);
    return got;
  }

  // Drops the head of the current run of plain lines when more than `keep` lines (plus some
  // slack, so that the bytes behind are not moved for every line) follow it. `keep` 0 drops
  // nothing. Answers how many bytes were dropped.
  size_t compact(size_t keep);

  // Removes and answers the first `n` bytes (at most size()): they go to the page.
  std::string take(size_t n);

  // The terminal's height, to tell a scroll region that covers the whole screen.
  void set_rows(uint16_t rows) { rows_ = rows; }

  const std::string& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }

  // The lines `compact` needs after a stretch so that an emulator keeping `scrollback` lines
  // beyond a screen of `rows` shows the same without it.
  static size_t lines_to_keep(size_t scrollback, size_t rows) { return scrollback + 2 * rows + 16; }

 private:
  enum class State : uint8_t { Ground, Escape, EscapeIntermediate, Csi, CsiIgnore, String, StringEscape };

  void scan(size_t from);
  void feed(unsigned char b, size_t at);
  bool anywhere(unsigned char b);
  void enter(State s);
  void csi_dispatch(unsigned char final);

  std::string buf_;

  // Escape sequence state.
  State state_ = State::Ground;
  bool after_c2_ = false;  // the last byte was 0xC2: a C1 control may follow (U+0080..U+009F)
  bool csi_private_ = false;
  bool csi_intermediate_ = false;
  static constexpr size_t kMaxParams = 16;
  uint32_t params_[kMaxParams] = {};
  size_t param_count_ = 0;
  bool bel_ends_string_ = false;
  // Whether a scroll region may be in force in the normal and the alternate screen (or a
  // sequence was seen whose effect on them is not followed), and which screen is shown.
  bool region_[2] = {false, false};
  int screen_ = 0;
  uint16_t rows_ = 0;

  // The run of plain lines at the end of the output.
  bool prev_cr_ = false;
  bool line_plain_ = false;                    // the line since the last CR LF is plain so far
  size_t anchor_ = std::string::npos;          // just after the CR LF that starts the run
  std::deque<size_t> line_ends_;               // just after each plain line of the run
};

}  // namespace davaduru
