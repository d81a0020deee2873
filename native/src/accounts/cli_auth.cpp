#include "accounts/cli_auth.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "util/utf8.hpp"
#include "workspace/claude_cli.hpp"

namespace cli_auth {
namespace {

constexpr const char* UNKNOWN = "Unknown subscription connector";

struct Connector {
  std::string_view id;
  AccountLock* lock;
  const char* profile_variable;
  const char* default_dir;
  const char* login_command;
};

const Connector* find(std::string_view id) {
  static const Connector table[] = {
      {"claude", &CLAUDE, "CLAUDE_CONFIG_DIR", ".claude", "claude auth login"},
      {"codex_cli", &CODEX, "CODEX_HOME", ".codex", "codex login"},
      {"gemini_cli", &GEMINI, "GEMINI_CLI_HOME", ".gemini", "gemini"},
  };
  for (auto& c : table)
    if (c.id == id) return &c;
  return nullptr;
}

// A variable that is set with a UTF-8 value (an empty value counts as set).
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

PathSlot VALIDATION_CODEX_HOME;

bool PathSlot::set(std::filesystem::path p) {
  auto* fresh = new std::filesystem::path(std::move(p));
  const std::filesystem::path* expected = nullptr;
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::optional<Permit> AccountLock::try_shared() {
  std::lock_guard lk(m_);
  if (writer_) return std::nullopt;
  ++readers_;
  return Permit(this, false);
}

std::optional<Permit> AccountLock::try_exclusive() {
  std::lock_guard lk(m_);
  if (writer_ || readers_ > 0) return std::nullopt;
  writer_ = true;
  return Permit(this, true);
}

void AccountLock::release(bool exclusive) {
  std::lock_guard lk(m_);
  if (exclusive)
    writer_ = false;
  else if (readers_ > 0)
    --readers_;
}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    if (lock_) lock_->release(exclusive_);
    lock_ = std::exchange(o.lock_, nullptr);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

Permit::~Permit() {
  if (lock_) lock_->release(exclusive_);
}

Result<AccountLock*> lock(std::string_view connector) {
  auto* c = find(connector);
  if (!c) return fail(UNKNOWN);
  return c->lock;
}

Result<Permit> use_account(std::string_view connector) {
  auto l = lock(connector);
  if (!l) return fail(l.error());
  auto permit = (*l)->try_shared();
  if (!permit) return fail("Account sign-out is in progress. Wait and retry.");
  return std::move(*permit);
}

Result<Permit> change_account(std::string_view connector) {
  auto l = lock(connector);
  if (!l) return fail(l.error());
  auto permit = (*l)->try_exclusive();
  if (!permit) return fail("Stop active requests for this subscription before changing its account.");
  return std::move(*permit);
}

Environment environment() {
  Environment env;
  env.emplace_back("PATH", claude_cli::augmented_path());
  for (auto name : {"HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "GEMINI_CLI_HOME"})
    if (auto v = utf8_env(name)) env.emplace_back(name, std::move(*v));
  if (auto* codex = VALIDATION_CODEX_HOME.get()) {
    std::erase_if(env, [](auto& kv) { return kv.first == "CODEX_HOME"; });
    env.emplace_back("CODEX_HOME", utf8::decode_lossy(codex->native()));
  }
  return env;
}

void apply_profile(child_process::Command& cmd) {
  if (auto* codex = VALIDATION_CODEX_HOME.get()) cmd.env("CODEX_HOME", codex->native());
}

Result<AuthScope> cli_auth_scope(std::string_view connector) {
  auto* c = find(connector);
  if (!c) return fail(UNKNOWN);
  namespace fs = std::filesystem;
  for (auto& [name, value] : environment()) {
    if (name != c->profile_variable) continue;
    auto candidate = connector == "gemini_cli" ? (fs::path(value) / ".gemini").string() : value;
    if (!candidate.empty()) return AuthScope{candidate, true};
    break;
  }
  auto home = utf8_env("HOME");
  if (!home) home = utf8_env("USERPROFILE");
  if (home) return AuthScope{utf8::decode_lossy((fs::path(*home) / c->default_dir).string()), true};
  return AuthScope{std::string("default ") + c->default_dir + " profile", true};
}

nlohmann::ordered_json to_json(const AuthScope& scope) {
  return {{"directory", scope.directory}, {"shared", scope.shared}};
}

Result<std::string> command(std::string_view connector) {
  auto* c = find(connector);
  if (!c) return fail(UNKNOWN);
  return std::string(c->login_command);
}

Status init_for(std::string_view identifier, const std::filesystem::path& config_dir) {
  if (identifier != VALIDATION_IDENTIFIER) return {};
  auto profile = config_dir / "codex-auth";
  struct stat st{};
  if (::lstat(profile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail("Validation Codex profile must be a real directory");
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) return fail(ec.message());
  if (::chmod(profile.c_str(), 0700) != 0) return fail(std::strerror(errno));
  if (!VALIDATION_CODEX_HOME.set(profile)) return fail("Validation auth profile already initialized");
  return {};
}

Status init(app_handle::AppHandle&) { return init_for(app_config::IDENTIFIER, app_paths::config_dir()); }

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using json = nlohmann::ordered_json;
  dispatcher::register_sync("cli_auth_scope", [](const Args& a, const Caller&) -> Result<json> {
    auto scope = cli_auth_scope(a.str("engine"));
    if (!scope) return fail(scope.error());
    return to_json(*scope);
  });
}

}  // namespace cli_auth
