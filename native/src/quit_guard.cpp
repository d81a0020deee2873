/*
 * Holds an application quit until the main window has answered it. request creates or reuses a
 * pending id and announces it, pending lets the window read that id back, and decide matches the
 * answer against it and records the outcome. take_approval then consumes a recorded approval. Both
 * fields of the QuitGuard are read and written under its mutex, which is released before events
 * are sent or an exit is requested.
 */
#include "quit_guard.hpp"

#include <chrono>
#include <cstdlib>
#include <random>

#include "events.hpp"

namespace quit_guard {
namespace {

// A canonical upper-case ULID: 48 bits of milliseconds, 80 random bits, Crockford Base32.
std::string new_ulid() {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  uint64_t ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  std::random_device rd;
  uint8_t bytes[16];
  // Stores the time high byte first (shifts of 40, 32, 24, 16, 8 and 0 bits), so ids from a later
  // millisecond sort after earlier ones as text.
  for (int i = 0; i < 6; ++i) bytes[i] = uint8_t(ms >> (8 * (5 - i)));
  for (int i = 6; i < 16; ++i) bytes[i] = uint8_t(rd());
  std::string out(26, '0');
  // 128 bits as 26 five-bit groups, the first holding the top 3 bits.
  unsigned __int128 v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  // Fills from the last character back, taking the low five bits each time. 26 groups hold 130
  // bits, so the first character carries only three and lies between 0 and 7.
  for (int i = 25; i >= 0; --i) {
    out[size_t(i)] = alphabet[unsigned(v & 31)];
    v >>= 5;
  }
  return out;
}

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
    // A repeated request while one is open announces the same id again, so an answer to the
    // earlier announcement still matches in decide.
    if (!guard.pending) guard.pending = new_ulid();
    id = *guard.pending;
  }
  if (app) {
    app->emit_to("main", "app:quit-requested", id);
  } else {
    events::emit("app:quit-requested", id);
  }
}

bool take_approval(QuitGuard& guard) {
  std::lock_guard lock(guard.mutex);
  bool approved = guard.approved;
  // An approval counts once: reading it clears it, and a later quit needs a new decision.
  guard.approved = false;
  return approved;
}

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
    // An id is good for one answer. A second answer, or one for an older request, finds no match
    // and leaves the stored approval untouched.
    if (!guard.pending || *guard.pending != request_id) return fail("Expired quit request");
    guard.pending.reset();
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
  dispatcher::register_sync("app_quit_decide", [](const dispatcher::Args& args, const dispatcher::Caller& caller) {
    auto app = app_handle::APP.get();
    return decide(args.str("requestId"), args.flag("allow"), caller, app.get(), state());
  });
}

}  // namespace quit_guard
