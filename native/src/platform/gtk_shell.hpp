#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the one window "main" with the embedded page, the
// app and asset schemes, the command channel from the page's top frame, event delivery on the
// main thread, native dialogs, the opener and the window's own events. The application's
// decisions (set-up, quitting) come in as hooks so that this layer holds none of them.
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "util/result.hpp"

namespace gtk_shell {

struct Hooks {
  // Runs once on the main thread after the window exists and before the loop delivers
  // anything; an error ends start-up.
  std::function<Status(app_handle::Handle)> setup;
  // An exit was requested; true lets it proceed.
  std::function<bool()> exit_requested;
  // The window with this label asked to close; the window stays open.
  std::function<void(std::string_view label)> close_requested;
  // The system asked the process to end (SIGTERM, SIGINT, SIGHUP).
  std::function<void()> quit_requested;
  // Whether a quit request waits for the page's decision, whoever made it (the page's own Quit
  // too), so that the shell bounds the wait; without it only the window's own asks are bounded,
  // each until the process ends.
  std::function<bool()> quit_pending;
  // The page has not answered for PAGE_STALL: true has the shell end the page's web process and
  // load the page again (the hook has held what made it stop).
  std::function<bool()> page_stalled;
  // About every second: the page's resident memory and the machine's available and total memory.
  // True has the shell end the page's web process and load the page again.
  std::function<bool(std::uint64_t page_bytes, std::uint64_t available_bytes, std::uint64_t total_bytes)> page_memory;
  // The page's process ended without being asked to; true when the hook held what made it end.
  std::function<bool()> page_ended;
  // The loop has ended; last work before the process returns.
  std::function<void()> exiting;
  // The page's database access ("plugin:sql|<operation>"); `done` is called exactly once, on
  // any thread. Without it the operations answer that no database is available.
  std::function<void(std::string_view operation, const nlohmann::json& args,
                     std::function<void(Result<nlohmann::ordered_json>)> done)>
      sql;
};

// How long the page may leave a ping unanswered before it counts as stalled, when its thread was
// running meanwhile; a page held back only by a busy machine counts after the limit. After
// PAGE_STALL_SECONDS without an answer, for whatever reason, the window says that the page is not
// responding. A quit asked of a page that has left pings unanswered for PAGE_STALL_SECONDS since,
// or has not decided it within the limit, goes ahead without its answer (not while its question
// to the user is on the screen).
inline constexpr int PAGE_STALL_SECONDS = 5;
inline constexpr int PAGE_STALL_LIMIT_SECONDS = 30;

// Runs the desktop until an approved exit; returns the exit code. Without a display it prints
// one "[app] ..." line and returns 1.
int run(int argc, char** argv, Hooks hooks);

}  // namespace gtk_shell
