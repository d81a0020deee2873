/*
 * Turns a wish to quit into a question for the page, and the page's answer into a one-time
 * permission to exit. request stores an id and emits it, decide accepts an answer only for that
 * id, and an approval stays set until take_approval consumes it. The id and the approval are
 * touched only under the guard's mutex, which is released before the application is called.
 */
#include "app/quit_guard.hpp"

#include <cstdlib>

#include "core/events.hpp"
#include "util/ulid.hpp"

namespace quit_guard {
namespace {

constexpr const char* main_only = "Quit decisions require the main window";

}  // namespace

QuitGuard& state() {
  static QuitGuard guard;
  return guard;
}

void request(app_handle::AppHandle* app, QuitGuard& guard) {
  std::string id;
  {
    std::lock_guard lock(guard.mutex);
    // A repeated request keeps the waiting id and announces it again, so an answer to either event
    // still matches.
    if (!guard.pending) guard.pending = ulid::generate();
    id = *guard.pending;
  }
  if (app) {
    app->emit_to("main", "app:quit-requested", id);
  } else {
    events::emit("app:quit-requested", id);
  }
}

bool is_pending(QuitGuard& guard) {
  std::lock_guard lock(guard.mutex);
  return guard.pending.has_value();
}

bool take_approval(QuitGuard& guard) {
  std::lock_guard lock(guard.mutex);
  bool approved = guard.approved;
  guard.approved = false;
  return approved;
}

// Answers null when nothing waits, so a page that missed the event can still learn the id.
Result<nlohmann::json> pending(const dispatcher::Caller& caller, QuitGuard& guard) {
  if (!caller.is_main()) return fail(main_only);
  std::lock_guard lock(guard.mutex);
  if (!guard.pending) return nlohmann::json(nullptr);
  return nlohmann::json(*guard.pending);
}

Result<nlohmann::json> decide(const std::string& request_id, bool allow, const dispatcher::Caller& caller,
                              app_handle::AppHandle* app, QuitGuard& guard) {
  if (!caller.is_main()) return fail(main_only);
  {
    std::lock_guard lock(guard.mutex);
    if (!guard.pending || *guard.pending != request_id) return fail("Expired quit request");
    guard.pending.reset();
    // Set before request_exit, since the exit it starts may need the approval. A refusal stores
    // false and uses up the id as well.
    guard.approved = allow;
  }
  if (allow && (!app || !app->request_exit(0))) {
    // No event loop to ask: end the process with only the runtime's own clean-up.
    std::exit(0);
  }
  return nlohmann::json(nullptr);
}

void register_commands() {
  dispatcher::register_sync("app_quit_pending", [](const dispatcher::Args&, const dispatcher::Caller& caller) {
    return pending(caller, state());
  });
  // The page's own Quit: the same question as closing the window.
  dispatcher::register_sync("app_quit_request", [](const dispatcher::Args&, const dispatcher::Caller& caller)
                                                    -> Result<nlohmann::json> {
    if (caller.window != "main") return fail("Quit decisions require the main window");
    request(app_handle::APP.get().get());
    return nlohmann::json(nullptr);
  });
  dispatcher::register_sync("app_quit_decide", [](const dispatcher::Args& args, const dispatcher::Caller& caller) {
    // decide takes a raw pointer, so this local holds the handle for the length of the call.
    auto app = app_handle::APP.get();
    return decide(args.str("requestId"), args.flag("allow"), caller, app.get(), state());
  });
}

}  // namespace quit_guard
