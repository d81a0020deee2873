#include "workspace/pty_backlog.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace davaduru {

namespace {

// Whether all eight bytes of `word` are printable ASCII (0x20..0x7E).
bool all_printable(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  uint64_t del_or_above = ((word + ones) | word) & highs;
  return (below_space | del_or_above) == 0;
}

}  // namespace

void PtyBacklog::append(std::string_view bytes) {
  size_t before = buf_.size();
  buf_.append(bytes);
  scan(before);
}

// Follows the bytes from `from` to the end.
void PtyBacklog::scan(size_t from) {
  const char* p = buf_.data();
  size_t n = buf_.size();
  for (size_t i = from; i < n;) {
    // Printable text in the middle of a line changes nothing followed here: skip it quickly.
    if (state_ == State::Ground && !prev_cr_ && !after_c2_) {
      for (uint64_t word; i + 8 <= n; i += 8) {
        std::memcpy(&word, p + i, 8);
        if (!all_printable(word)) break;
      }
      while (i < n && p[i] >= 0x20 && p[i] < 0x7F) ++i;
      if (i == n) break;
    }
    feed(static_cast<unsigned char>(p[i]), i);
    ++i;
  }
}

void PtyBacklog::enter(State s) {
  state_ = s;
  if (s == State::Csi) {
    csi_private_ = false;
    csi_intermediate_ = false;
    param_count_ = 0;
    std::fill(std::begin(params_), std::end(params_), 0u);
  }
}

// The transitions an emulator takes in every state: cancel, escape and the C1 controls (which
// arrive in UTF-8 as 0xC2 0x80..0x9F). Answers whether `b` was one of them.
bool PtyBacklog::anywhere(unsigned char b) {
  bool c1 = after_c2_ && b >= 0x80 && b <= 0x9F;
  after_c2_ = b == 0xC2;
  if (b == 0x18 || b == 0x1A) {
    enter(State::Ground);
    return true;
  }
  if (b == 0x1B) {
    enter(state_ == State::String ? State::StringEscape : State::Escape);
    return true;
  }
  if (!c1) return false;
  switch (b) {
    case 0x9B: enter(State::Csi); break;
    case 0x9D: bel_ends_string_ = true, enter(State::String); break;
    case 0x90: case 0x98: case 0x9E: case 0x9F: bel_ends_string_ = false, enter(State::String); break;
    default: enter(State::Ground); break;  // the string terminator, or a control that acts at once
  }
  return true;
}

void PtyBacklog::feed(unsigned char b, size_t at) {
  State before = state_;
  bool special = anywhere(b);
  if (!special) {
    switch (state_) {
      case State::Ground:
        break;
      case State::Escape:
        if (b >= 0x20 && b <= 0x2F) {
          enter(State::EscapeIntermediate);
        } else if (b == '[') {
          enter(State::Csi);
        } else if (b == ']') {
          bel_ends_string_ = true;
          enter(State::String);
        } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
          bel_ends_string_ = false;
          enter(State::String);
        } else if (b >= 0x30 && b <= 0x7E) {
          if (b == 'c') region_[0] = region_[1] = false, screen_ = 0;  // full reset
          enter(State::Ground);
        }
        break;
      case State::EscapeIntermediate:
        if (b >= 0x30 && b <= 0x7E) enter(State::Ground);
        break;
      case State::Csi:
      case State::CsiIgnore:
        if (b >= 0x40 && b <= 0x7E) {
          if (state_ == State::Csi) csi_dispatch(b);
          enter(State::Ground);
        } else if (state_ == State::CsiIgnore || b < 0x20 || b == 0x7F) {
          // controls act without ending the sequence
        } else if (b >= '0' && b <= '9') {
          if (csi_intermediate_) {
            state_ = State::CsiIgnore;
          } else {
            if (param_count_ == 0) param_count_ = 1;
            if (param_count_ <= kMaxParams) {
              uint32_t& p = params_[param_count_ - 1];
              p = std::min<uint32_t>(p * 10 + (b - '0'), 100000);
            }
          }
        } else if (b == ';' || b == ':') {
          if (csi_intermediate_) state_ = State::CsiIgnore;
          else param_count_ = std::max<size_t>(param_count_, 1) + 1;
        } else if (b >= 0x3C && b <= 0x3F) {
          if (param_count_ == 0 && !csi_private_ && !csi_intermediate_) csi_private_ = true;
          else state_ = State::CsiIgnore;
        } else if (b >= 0x20 && b <= 0x2F) {
          csi_intermediate_ = true;
        } else {
          state_ = State::CsiIgnore;
        }
        break;
      case State::String:
        if (b == 0x07 && bel_ends_string_) enter(State::Ground);
        break;
      case State::StringEscape:
        // ESC \ ends the string; anything else after ESC starts an escape sequence of its own.
        enter(State::Escape);
        if (b != '\\') feed(b, at);
        else enter(State::Ground);
        return;
    }
  }

  // The run of plain lines. Only bytes read in the ground state, before and after, can be plain.
  bool ground = before == State::Ground && state_ == State::Ground && !special;
  if (ground && b == '\n' && prev_cr_) {
    if (line_plain_ && anchor_ != std::string::npos) {
      line_ends_.push_back(at + 1);
    } else {
      anchor_ = at + 1;
      line_ends_.clear();
    }
    line_plain_ = true;
    prev_cr_ = false;
    return;
  }
  if (ground && b == '\r' && !prev_cr_) {
    prev_cr_ = true;
    return;
  }
  // A carriage return that does not end the line lets the rest overwrite it.
  if (prev_cr_ || !(ground && ((b >= 0x20 && b <= 0x7E) || b == '\t'))) line_plain_ = false;
  prev_cr_ = false;
}

void PtyBacklog::csi_dispatch(unsigned char final) {
  if (final == 'r' && !csi_intermediate_) {
    if (csi_private_) {
      // Restores saved private modes, possibly the screen shown: nothing is known any more.
      region_[0] = region_[1] = true;
      return;
    }
    uint32_t top = param_count_ >= 1 ? params_[0] : 0;
    uint32_t bottom = param_count_ >= 2 ? params_[1] : 0;
    bool whole = top <= 1 && (bottom == 0 || (rows_ > 0 && bottom >= rows_));
    region_[screen_] = !whole;
    return;
  }
  if ((final == 'h' || final == 'l') && csi_private_ && !csi_intermediate_) {
    for (size_t i = 0; i < std::min(param_count_, kMaxParams); ++i)
      if (params_[i] == 47 || params_[i] == 1047 || params_[i] == 1049) screen_ = final == 'h' ? 1 : 0;
  }
}

size_t PtyBacklog::compact(size_t keep) {
  if (keep == 0 || anchor_ == std::string::npos || region_[screen_]) return 0;
  size_t lines = line_ends_.size();
  if (lines <= keep + std::max<size_t>(keep / 2, 64)) return 0;
  size_t drop_lines = lines - keep;
  size_t cut = line_ends_[drop_lines - 1];
  size_t gone = cut - anchor_;
  buf_.erase(anchor_, gone);
  line_ends_.erase(line_ends_.begin(), line_ends_.begin() + std::ptrdiff_t(drop_lines));
  for (auto& e : line_ends_) e -= gone;
  return gone;
}

std::string PtyBacklog::take(size_t n) {
  n = std::min(n, buf_.size());
  // Everything (the usual case while the page keeps up) goes as it is, without a copy.
  std::string out = n == buf_.size() ? std::exchange(buf_, {}) : buf_.substr(0, n);
  if (!buf_.empty()) buf_.erase(0, n);
  if (anchor_ != std::string::npos) {
    if (anchor_ >= n) {
      anchor_ -= n;
    } else {
      // What was sent can no longer be dropped: the run starts again at its first line end
      // still held.
      while (!line_ends_.empty() && line_ends_.front() < n) line_ends_.pop_front();
      if (line_ends_.empty()) {
        anchor_ = std::string::npos;
      } else {
        anchor_ = line_ends_.front() - n;
        line_ends_.pop_front();
      }
    }
    for (auto& e : line_ends_) e -= n;
  }
  return out;
}

}  // namespace davaduru
