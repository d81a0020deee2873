#include "commands.hpp"

#include "api_key.hpp"
#include "app.hpp"
#include "claude_status.hpp"
#include "cli_auth.hpp"
#include "db_backup.hpp"
#include "draft_recovery.hpp"
#include "davaduru.hpp"
#include "fs_ops.hpp"
#include "fs_watch.hpp"
#include "git_ops.hpp"
#include "provider_keys.hpp"
#include "sysstats.hpp"
#include "lsp.hpp"
#include "mcp_config.hpp"
#include "ui_bridge.hpp"

namespace commands {

// A command whose module has not registered a handler answers "not available yet: NAME".
void register_all() {
  app::register_commands();
  davaduru::register_commands();
  fs_ops::register_commands();
  fs_watch::register_commands();
  git_ops::register_commands();
  db_backup::register_commands();
  draft_recovery::register_commands();
  api_key::register_commands();
  provider_keys::register_commands();
  sysstats::register_commands();
  cli_auth::register_commands();
  lsp::register_commands();
  ui_bridge::register_commands();
  mcp_config::register_commands();
  connector_status::register_claude_commands();
}

}  // namespace commands
