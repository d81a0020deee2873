#pragma once
// The command-line subscription accounts ("claude", "codex_cli", "gemini_cli"): one account
// lock each, which runs hold shared and a login or sign-out holds exclusive (only ever tried,
// never waited for); the environment and profile directory of each tool; its login command;
// and, in the validation build only, a private Codex profile.
#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "platform/child_process.hpp"
#include "util/result.hpp"

namespace cli_auth {

// The identifier of the validation build variant; any other build skips the private profile.
inline constexpr std::string_view VALIDATION_IDENTIFIER = "dev.vorne.davaduru.validation";

// A read/write lock that guards no data: only its permits matter.
class AccountLock {
 public:
  class Permit;
  // Nothing when the lock is in the other state (or, for exclusive, held at all).
  std::optional<Permit> try_shared();
  std::optional<Permit> try_exclusive();

 private:
  void release(bool exclusive);
  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

// Released when dropped, whichever way its holder's work ends.
class AccountLock::Permit {
 public:
  Permit(Permit&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), exclusive_(o.exclusive_) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();
  bool exclusive() const { return exclusive_; }

 private:
  friend class AccountLock;
  Permit(AccountLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
  AccountLock* lock_;
  bool exclusive_;
};

using Permit = AccountLock::Permit;

// The three account locks; process-wide, never destroyed.
inline AccountLock CLAUDE;
inline AccountLock CODEX;
inline AccountLock GEMINI;

Result<AccountLock*> lock(std::string_view connector);
// A run's shared permit, or "Account sign-out is in progress. Wait and retry."
Result<Permit> use_account(std::string_view connector);
// The exclusive permit of a login or sign-out, or
// "Stop active requests for this subscription before changing its account."
Result<Permit> change_account(std::string_view connector);

using Environment = std::vector<std::pair<std::string, std::string>>;
// PATH (the augmented search path) first, then HOME, CODEX_HOME, CLAUDE_CONFIG_DIR and
// GEMINI_CLI_HOME as far as they are set; the private Codex profile replaces CODEX_HOME.
Environment environment();
// Points a connector program's child at the private Codex profile, when there is one.
void apply_profile(child_process::Command& cmd);

struct AuthScope {
  std::string directory;
  bool shared = true;
};
Result<AuthScope> cli_auth_scope(std::string_view connector);
nlohmann::ordered_json to_json(const AuthScope& scope);

// The login command line of the connector's tool ("claude auth login", ...).
Result<std::string> command(std::string_view connector);

// What a login check, a sign-out and the login terminal never inherit: keys and endpoints that
// would take the tool off the user's own login, and Node.js options.
inline constexpr std::array<std::string_view, 15> REMOVED_VARIABLES = {
    "NODE_OPTIONS",           "NODE_PATH",          "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY", "OPENAI_API_KEY",     "CODEX_API_KEY",           "OPENAI_BASE_URL",
    "GEMINI_API_KEY",          "GOOGLE_API_KEY",     "GOOGLE_GENAI_USE_VERTEXAI"};

// Runs the connector's login command with "--help" (10 s) to learn that the installed tool
// accepts it before a terminal is opened for it.
asio::awaitable<Status> validate_login(std::string connector);

// The tool's own sign-out ("claude auth logout", "codex logout") under the exclusive permit,
// 15 s; Gemini (and any other id) is refused with how to sign out inside Gemini CLI.
asio::awaitable<Status> cli_logout(std::string connector);

// `/usr/bin/env -u NAME ... NAME='value' ... COMMAND`: the login command with the removed
// variables unset and the environment list assigned, each value single-quoted for the shell.
std::string posix_invocation(std::span<const std::string_view> removed, const Environment& env,
                             std::string_view login_command);
// The one-line shell script of the login terminal: the invocation, then its outcome and a wait
// for Return so that the window stays open.
Result<std::string> davaduru_script(std::string_view connector);

// Set once during start-up in the validation build only; empty otherwise.
class PathSlot {
 public:
  // False when already set.
  bool set(std::filesystem::path p);
  // Nothing until set.
  const std::filesystem::path* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<const std::filesystem::path*> value_{nullptr};
};
extern PathSlot VALIDATION_CODEX_HOME;

// First step of start-up; an error ends start-up.
Status init(app_handle::AppHandle& app);
// The same for a given build identifier and configuration folder.
Status init_for(std::string_view identifier, const std::filesystem::path& config_dir);

void register_commands();

}  // namespace cli_auth
