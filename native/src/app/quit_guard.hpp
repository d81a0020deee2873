#pragma once
// The application never quits on its own: every way of ending it becomes a quit request that
// the page answers with app_quit_decide. Only an approved answer lets the next exit through.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "util/result.hpp"

namespace quit_guard {

struct QuitGuard {
  std::mutex mutex;
  std::optional<std::string> pending;  // ULID of the request waiting for the user
  bool approved = false;               // one-shot permission for the next exit request
};

// The process's guard (managed state of the application).
QuitGuard& state();

// Makes sure a request is pending and tells the page ("app:quit-requested" to "main").
void request(app_handle::AppHandle* app, QuitGuard& guard = state());
// Whether a request waits for the page's decision.
bool is_pending(QuitGuard& guard = state());
// Reads and clears the approval.
bool take_approval(QuitGuard& guard = state());

// The two commands' work, given the guard and the application (null: none reachable).
Result<nlohmann::json> pending(const dispatcher::Caller& caller, QuitGuard& guard);
Result<nlohmann::json> decide(const std::string& request_id, bool allow, const dispatcher::Caller& caller,
                              app_handle::AppHandle* app, QuitGuard& guard);

void register_commands();

}  // namespace quit_guard
