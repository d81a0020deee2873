#pragma once
// The Cursor bridge's JSON lines (its own "agent", "fatal", "stderr" and "result" lines, and the
// SDK's messages wrapped in "sdk" lines) as events of the Claude stream shape. The SDK may send
// an assistant's text whole or in pieces, so each run's text so far is kept and sent whole.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/cli_engine_transcode.hpp"

namespace cursor_engine::transcode {

// A run id to that run's assistant text so far; fresh for every turn.
using Snapshots = std::map<std::string, std::string>;

using cli_engine::transcode::assistant_from_text;

std::vector<nlohmann::json> cursor_line_to_events(std::string_view line, Snapshots& snapshots);
// One SDK message (nothing when the line had none).
std::vector<nlohmann::json> sdk_message(const nlohmann::json* message, Snapshots& snapshots);
// The text under "cursor-error", then an error result carrying it.
std::vector<nlohmann::json> error_events(const std::string& error);

}  // namespace cursor_engine::transcode
