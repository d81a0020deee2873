#pragma once
// The pi agent's JSON lines as the Command Center's event objects. Each object is told apart
// by its "kind"; the run's text and cost are kept so a one-shot run can answer with both.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pi_engine::transcode {

// One run's state, fresh for every run and passed with every line.
struct PiState {
  std::string text;                       // all assistant text so far; never reset
  std::optional<std::string> session_id;  // the id of the last "session" line
  double cost = 0;                        // the sum of the turn costs so far
  bool cut = false;                       // the text reached its cap and carries the mark
};

// At most one object per line; garbage, unknown types and missing members give nothing or the
// fallback values. Objects keep their members sorted by name.
std::vector<nlohmann::json> pi_line_to_events(std::string_view line, PiState& state);

}  // namespace pi_engine::transcode
