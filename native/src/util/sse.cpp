/*
 * Holds the failure path of the line splitter, and the parser that gathers fields until a blank
 * line ends the event.
 */
#include "util/sse.hpp"


namespace sse {

// The same split gives the same answer: a line is measured whole, wherever the pieces end.
Status LineSplitter::too_long() {
  // push() tests this flag first, so each later call fails here again.
  failed_ = true;
  partial_.clear();
  partial_.shrink_to_fit();
  return fail("line longer than " + std::to_string(max_) + " bytes");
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
    // The flag, not data_, tells whether a data line came: two bare "data" lines give an event
    // whose data is one LF.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  return std::nullopt;
}

}  // namespace sse
