#pragma once
// The shell's own operations ("plugin:<group>|<operation>") as far as they make sense without a
// window: database access, events and the application's metadata. Everything else answers as
// the window answers an operation it does not support.
#include <functional>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"
#include "util/result.hpp"

namespace test_host {

bool is_shell_operation(std::string_view name);

// `done` gets the answer as JSON text, exactly once, on any thread.
void run_shell_operation(const std::string& name, const dispatcher::Payload& payload,
                         std::function<void(Result<std::string>)> done);

}  // namespace test_host
