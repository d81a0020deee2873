#include "app/app.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "accounts/cli_auth.hpp"
#include "app/commands.hpp"
#include "app/quit_guard.hpp"
#include "core/app_config.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "core/embedded_assets.hpp"
#include "mcp/ui_bridge.hpp"
#include "music/spotify_hotkeys.hpp"
#include "plugins/plugin_memory.hpp"
#include "plugins/plugin_runtime.hpp"
#include "plugins/plugin_startup.hpp"
#include "scanlark/scanlark_website.hpp"
#include "store/db_backup.hpp"
#include "store/sql_access.hpp"
#include "util/tasks.hpp"
#if VORNE_HAVE_WEBKIT
#include "platform/gtk_shell.hpp"
#endif

namespace app {
namespace {

struct ShutdownSteps {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void()>>> steps;
};
ShutdownSteps& shutdown_steps() {
  static ShutdownSteps s;
  return s;
}

// The compiled-in configuration, checked once before the window is built: the policy the
// page gets and the embedded table it is served from.
struct Context {
  std::string page_policy;
  bool interface_built = false;
};

void* create_context(void* out) {
  try {
    auto* context = static_cast<Context*>(out);
    std::vector<std::string_view> sources = embedded_assets::csp_hashes();
    for (auto h : embedded_assets::inline_hashes("/index.html")) sources.push_back(h);
    context->page_policy = app_config::content_security_policy(false, sources);
    context->interface_built = embedded_assets::built();
    return out;
  } catch (...) {
    return nullptr;
  }
}

// Built on a thread of its own with an 8 MiB stack, and waited for.
Context generate_context() {
  Context context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, create_context, &context) != 0) {
    std::fputs("[app] unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  void* result = nullptr;
  pthread_join(thread, &result);
  if (!result) {
    std::fputs("[app] the generated application context failed during creation\n", stderr);
    std::exit(101);
  }
  return context;
}

Status setup(app_handle::Handle app) {
  // 1. Agent CLI authentication: an error ends start-up.
  if (auto done = cli_auth::init(*app); !done) return done;
  // 2. The verified start-up backup; it never fails start-up and keeps its own warning.
  db_backup::run();
  auto config = app_paths::config_dir();
  // 3. Rips cut off by the last exit are marked as failed; errors stay silent. A database that
  // waits for the user's decision is not written.
  if (db_backup::startup().found == db_backup::Found::Ready) scanlark_website::reconcile_on_boot(config / "vorne.db");
  // 4. The handle for code that acts on the running application.
  app_handle::APP.set(app);
  // 5. The system's ways of ending the process become quit requests.
  if (auto done = app->install_quit_protection(); !done) return done;
  // 6. The folder and the variables every child process inherits.
  if (!config.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config, ec);
    ::setenv("VORNE_DB_PATH", (config / "vorne.db").c_str(), 1);
    ::setenv("VORNE_CONTEXT_PATH", (config / "vorne-context.json").c_str(), 1);
  }
  // 7. The UI bridge starts on the task runtime; nobody waits for it.
  tasks::spawn(ui_bridge::start(app), "ui_bridge");
  // 8. Playback shortcuts; a failed grab is reported and start-up goes on.
  spotify::register_global_shortcuts(app.get());
  return {};
}

}  // namespace

void add_shutdown_step(std::string tag, std::function<void()> step) {
  std::lock_guard lock(shutdown_steps().mutex);
  shutdown_steps().steps.emplace_back(std::move(tag), std::move(step));
}

void run_shutdown() {
  auto app = app_handle::APP.get();
  plugin_runtime::runtime_shutdown(app.get());
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    std::lock_guard lock(shutdown_steps().mutex);
    steps = shutdown_steps().steps;
  }
  // Every step runs, whatever an earlier one did.
  for (auto& [tag, step] : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] shutdown step failed: %s\n", tag.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] shutdown step failed\n", tag.c_str());
    }
  }
}

int run(int argc, char** argv) {
  dispatcher::set_wiring(commands::register_all);
#if VORNE_HAVE_WEBKIT
  Context context = generate_context();
  if (!context.interface_built) {
    std::fputs("[app] the interface was not built into this program; showing a placeholder page\n", stderr);
  }
  gtk_shell::Hooks hooks;
  hooks.setup = setup;
  hooks.exit_requested = [] {
    if (quit_guard::take_approval()) return true;
    quit_guard::request(app_handle::APP.get().get());
    return false;
  };
  hooks.close_requested = [](std::string_view label) {
    if (label == app_config::WINDOW.label) quit_guard::request(app_handle::APP.get().get());
  };
  hooks.quit_requested = [] {
    auto app = app_handle::APP.get();
    if (app) quit_guard::request(app.get());
  };
  hooks.quit_pending = [] { return quit_guard::is_pending(); };
  hooks.page_stalled = [] {
    // A plug-in's script that never returns stops the whole page: hold every running plug-in
    // and bring the desktop back without them. A page that stalls on its own is left to finish.
    auto held = plugin_runtime::plugin_hold_after_stall();
    if (!held) std::fprintf(stderr, "[plugins] could not hold the plugins: %s\n", held.error().c_str());
    if (held && *held) plugin_runtime::memory_forget();
    return held && *held;
  };
  hooks.page_memory = [](std::uint64_t page, std::uint64_t available, std::uint64_t total) {
    auto held = plugin_runtime::plugin_memory_sample({page, available, total});
    if (!held) std::fprintf(stderr, "[plugins] could not hold the plugins: %s\n", held.error().c_str());
    return held && *held;
  };
  hooks.page_ended = [] {
    auto held = plugin_runtime::plugin_hold_after_page_ended();
    if (!held) std::fprintf(stderr, "[plugins] could not hold the plugins: %s\n", held.error().c_str());
    return held && *held;
  };
  hooks.exiting = run_shutdown;
  hooks.sql = [](std::string_view operation, const nlohmann::json& args,
                 std::function<void(Result<nlohmann::ordered_json>)> done) {
    sql_access::handle_async(operation, sql_access::json(args), std::move(done));
  };
  int code = gtk_shell::run(argc, argv, std::move(hooks));
  // Database threads finish what the page queued and close their connections; then the
  // process ends without running static destructors under threads that are still alive.
  sql_access::close_all();
  std::fflush(nullptr);
  std::_Exit(code);
#else
  std::fputs("[app] this build has no desktop window (built without GTK and WebKit)\n", stderr);
  return 1;
#endif
}

void register_commands() {
  quit_guard::register_commands();
  dispatcher::register_sync("open_devtools", [](const dispatcher::Args&, const dispatcher::Caller&)
                                                 -> Result<nlohmann::ordered_json> {
    return fail("Devtools are disabled in release builds");
  });
}

}  // namespace app
