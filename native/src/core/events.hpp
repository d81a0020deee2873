#pragma once
// Named events to the page. Any thread may emit; the installed sink (the window, or the test
// host) delivers them in emission order.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace events {
using Sink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Replaces the sink; with no sink installed events are dropped.
void set_sink(Sink sink);
void emit(std::string_view name, nlohmann::json payload);
}  // namespace events
