#include "util/sse.hpp"

#include <cstring>

namespace sse {

// The same split gives the same answer: a line is measured whole, wherever the pieces end.
Status LineSplitter::too_long() {
  failed_ = true;
  partial_.clear();
  partial_.shrink_to_fit();
  return fail("line longer than " + std::to_string(max_) + " bytes");
}

Status LineSplitter::push(std::string_view bytes, std::vector<std::string>& out) {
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
      out.emplace_back(p, eol);
    } else {
      partial_.append(p, eol);
      out.push_back(std::move(partial_));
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

std::optional<Event> EventParser::line(std::string_view line) {
  if (line.empty()) {
    std::optional<Event> out;
    if (has_data_) out = Event{event_.empty() ? "message" : event_, std::move(data_)};
    event_.clear();
    data_.clear();
    has_data_ = false;
    return out;
  }
  if (line.front() == ':') return std::nullopt;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  return std::nullopt;
}

}  // namespace sse
