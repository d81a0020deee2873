/*
 * Connects the program's modules to the dispatcher: register_all() calls each module's
 * registration and, for those that hold child processes, adds a kill-all step to the exit
 * sequence. Those steps later run in the order they are added here, after the plug-in runtime has
 * shut down. Some modules also get a function of another module here, which spares them a direct
 * dependency. The one command implemented here reads a batch of files on a blocking task and
 * splits large batches over several calls.
 */
#include "app/commands.hpp"

#include "accounts/api_key.hpp"
#include "accounts/claude_status.hpp"
#include "accounts/claude_usage.hpp"
#include "accounts/cli_auth.hpp"
#include "accounts/connector_status.hpp"
#include "accounts/nous_oauth.hpp"
#include "accounts/provider_keys.hpp"
#include "accounts/sysstats.hpp"
#include "agents/claude_cli.hpp"
#include "agents/cli_engine.hpp"
#include "agents/cli_engine_auth.hpp"
#include "agents/cursor_engine.hpp"
#include "agents/pi_engine.hpp"
#include "agents/tavrin.hpp"
#include "agents/tavrin_feed.hpp"
#include "app/app.hpp"
#include "canvas/asset.hpp"
#include "canvas/canvix_image.hpp"
#include "canvas/canvix_state.hpp"
#include "canvas/canvix_web.hpp"
#include "canvas/characters.hpp"
#include "canvas/wallpaper.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/ui_bridge.hpp"
#include "music/spotify.hpp"
#include "plugins/plugin_runtime.hpp"
#include "providers/autocomplete.hpp"
#include "providers/inline_edit.hpp"
#include "providers/learn.hpp"
#include "providers/runtime/runtime.hpp"
#include "providers/messages_chat.hpp"
#include "scanlark/scanlark.hpp"
#include "scanlark/scanlark_design.hpp"
#include "scanlark/scanlark_website.hpp"
#include "store/collection_rows.hpp"
#include "store/db_backup.hpp"
#include "store/draft_recovery.hpp"
#include "workspace/davaduru.hpp"
#include "workspace/fs_ops.hpp"
#include "workspace/fs_watch.hpp"
#include "workspace/git_ops.hpp"
#include "workspace/lsp.hpp"

#include "core/dispatcher.hpp"
#include "util/tasks.hpp"

namespace commands {

namespace {

// ---- the files of a Markdown import ----

// What one answer of notes_read_files carries at most: the files past it are left for the next call.
constexpr size_t IMPORT_READ_BUDGET = 16'000'000;

// Each file as {text} or {error}, in the order asked; null for a file left for the next call
// (never the first). Read off the window's thread: a folder of thousands of notes is many reads.
void register_import_reads() {
  dispatcher::register_async("notes_read_files", [](dispatcher::Args a, dispatcher::Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    std::vector<std::string> paths = a.strings("paths");
    // The lambda may hold paths by reference because this coroutine stays suspended, with its
    // frame alive, until the blocking work is done.
    co_return co_await tasks::blocking([&paths]() -> Result<dispatcher::ojson> {
      dispatcher::ojson out = dispatcher::ojson::array();
      size_t held = 0;
      for (const auto& path : paths) {
        // Checked before a read, not after, so the answer can pass the budget by one file. With
        // files of 10, 10 and 1 million bytes the first two are sent, 20 million in all, and the
        // third becomes null. The first path is always tried because held is still 0, so repeated
        // calls make progress.
        if (held >= IMPORT_READ_BUDGET) {
          out.push_back(nullptr);
          continue;
        }
        auto text = fs_ops::read_file(path);
        if (!text) {
          // A file that can't be read keeps its place in the list and adds nothing to the budget;
          // the others are still read.
          out.push_back({{"error", text.error()}});
          continue;
        }
        // The size has to be taken before the next statement moves the text away.
        held += text->size();
        out.push_back({{"text", std::move(*text)}});
      }
      return out;
    });
  });
}

}  // namespace

// A command whose module has not registered a handler answers "not available yet: NAME".
void register_all() {
  app::register_commands();
  davaduru::register_commands();
  app::add_shutdown_step("davaduru", davaduru::kill_all);
  fs_ops::register_commands();
  fs_watch::register_commands();
  git_ops::register_commands();
  db_backup::register_commands();
  draft_recovery::register_commands();
  api_key::register_commands();
  provider_keys::register_commands();
  nous_oauth::register_commands();
  sysstats::register_commands();
  claude_usage::register_commands();
  cli_auth::register_commands();
  // The language-server module gets its program check as a callback. A probe that could not be run
  // and one that ended without success both answer false, so the reason is not passed on.
  lsp::register_commands([](std::string program, std::vector<std::string> args) -> asio::awaitable<bool> {
    auto r = co_await connector_status::probe(std::move(program), std::move(args));
    co_return r && r->status.success();
  });
  app::add_shutdown_step("lsp", lsp::kill_all);
  ui_bridge::register_commands();
  mcp_config::register_commands();
  connector_status::register_claude_commands();
  inline_edit::register_commands();
  learn::register_commands();
  runtime::register_commands();
  messages_chat::register_commands();
  autocomplete::register_commands();
  app::add_shutdown_step("inline_edit", inline_edit::kill_all);
  claude_cli::register_commands();
  cli_engine::register_auth_commands();
  app::add_shutdown_step("claude_cli", claude_cli::kill_all);
  cli_engine::register_commands();
  app::add_shutdown_step("cli_engine", cli_engine::kill_all);
  cursor_engine::register_commands();
  app::add_shutdown_step("cursor_engine", cursor_engine::kill_all);
  // Set before tavrin's commands are registered, so the function is in place by the time a handler
  // can be called.
  tavrin::set_one_line(scanlark_website::truncate_one_line);
  tavrin::register_commands();
  app::add_shutdown_step("tavrin", tavrin::kill_all);
  pi_engine::register_commands();
  app::add_shutdown_step("pi_engine", pi_engine::kill_all);
  plugin_runtime::register_commands();
  asset::register_commands();
  characters::register_commands();
  wallpaper::register_commands();
  scanlark::register_commands();
  scanlark_website::register_commands();
  scanlark_website::register_design_command();
  // The last kill-all added here, so it runs after the others; run_shutdown() catches what a step
  // throws, so an earlier failure does not keep it from running.
  app::add_shutdown_step("scanlark_website", scanlark_website::kill_all);
  canvix_image::register_commands();
  canvix_web::register_commands();
  canvix_state::register_commands();
  spotify::register_commands();
  // Collections opened as databases, read a window of rows at a time.
  collection_rows::register_commands();
  register_import_reads();
}

}  // namespace commands
