#pragma once
// Server-sent event streams: bytes into lines, lines into events, as browsers read an event
// stream. Both keep only the unfinished line or event between calls.
#include <cstddef>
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

  // Appends the lines that `bytes` completes to `out`, without their line ends. Fails, and
  // stays failed, once more than the cap is waiting without a line end.
  Status push(std::string_view bytes, std::vector<std::string>& out);
  std::size_t pending() const { return partial_.size(); }

 private:
  Status too_long();
  std::size_t max_;
  std::string partial_;
  bool after_cr_ = false;
  bool failed_ = false;
};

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
