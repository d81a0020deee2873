#pragma once
// Server-sent event streams: bytes into lines, lines into events, as browsers read an event
// stream. Both keep only the unfinished line or event between calls.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace sse {

// Splits a byte stream into lines ending at LF, CR or CRLF (a CRLF split across two pieces is
// one line end). Bytes after the last line end wait for the next piece; at the end of the
// stream they are dropped.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = 1024 * 1024) : max_(max_line_bytes) {}

  // Hands each line that `bytes` completes to `on_line` (a std::string_view, without its line
  // end, valid during the call). Fails, and stays failed, once a line passes the cap, wherever
  // the pieces were cut.
  template <class F>
  Status push(std::string_view bytes, F&& on_line);
  // The same, appending the lines to `out`.
  Status push(std::string_view bytes, std::vector<std::string>& out) {
    return push(bytes, [&](std::string_view line) { out.emplace_back(line); });
  }
  std::size_t pending() const { return partial_.size(); }

 private:
  Status too_long();
  std::size_t max_;
  std::string partial_;
  bool after_cr_ = false;
  bool failed_ = false;
};

template <class F>
Status LineSplitter::push(std::string_view bytes, F&& on_line) {
  if (failed_) return too_long();
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  if (after_cr_ && p < end) {
    after_cr_ = false;
    if (*p == '\n') ++p;
  }
  while (p < end) {
    // The next CR or LF, whichever comes first.
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', (lf ? lf : end) - p));
    const char* eol = cr ? cr : lf;
    if (!eol) break;
    if (partial_.size() + (eol - p) > max_) return too_long();
    if (partial_.empty()) {
      on_line(std::string_view(p, eol - p));
    } else {
      partial_.append(p, eol);
      on_line(std::string_view(partial_));
      partial_.clear();
    }
    p = eol + 1;
    if (*eol == '\r') {
      if (p == end) after_cr_ = true;
      else if (*p == '\n') ++p;
    }
  }
  if (partial_.size() + (end - p) > max_) return too_long();
  partial_.append(p, end);
  return {};
}

struct Event {
  std::string event;  // "message" when the stream named none
  std::string data;
  bool operator==(const Event&) const = default;
};

// Fields "event" and "data" (less one leading space, lines joined by LF); comments and other
// fields are skipped. A blank line dispatches the event if it has data; an event still open at
// the end of the stream is never dispatched.
class EventParser {
 public:
  std::optional<Event> line(std::string_view line);

 private:
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace sse
