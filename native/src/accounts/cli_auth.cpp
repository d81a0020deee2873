/*
 * Finds the profile of three provider command line tools, checks their login commands, signs two
 * of them out and builds the shell text for a login. One connector table drives the lookups, and
 * programs run here share one way of being prepared and bounded in time. Each connector has a
 * lock: users of an account hold shared permits, and a sign-out needs the exclusive one.
 * Initialisation has to come before the other calls, because they read the validation profile slot
 * and use the ordinary profile while it is empty.
 */
#include "accounts/cli_auth.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/dispatcher.hpp"
#include "util/tasks.hpp"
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

// Matches the id exactly, case included, and gives null for an unknown one. The table is static,
// so the returned pointer stays valid after the call.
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
  // Copied at once, because the storage behind getenv may change when the environment is modified.
  return std::string(v);
}

// A connector program as the login check and the sign-out run it: the augmented search path,
// none of the removed variables, the account profile, and no terminal streams.
child_process::Command connector_command(std::string program, const std::vector<std::string>& args) {
  child_process::Command cmd(std::move(program));
  cmd.args(args).env("PATH", claude_cli::augmented_path());
  for (auto name : REMOVED_VARIABLES) cmd.env_remove(std::string(name));
  cmd.stdin_mode(child_process::Stdio::Null)
      .stdout_mode(child_process::Stdio::Null)
      .stderr_mode(child_process::Stdio::Null);
  // Comes after the removals, so a profile variable set here survives even if the list names it.
  apply_profile(cmd);
  return cmd;
}

enum class Ended { Exited, TimedOut, Failed };
// The status has meaning only with Exited; the other two outcomes carry a default one.
struct Bounded {
  Ended ended;
  child_process::ExitStatus status;
};

// Kills the child's whole group unless it was collected: at the time limit and when the caller
// stops waiting, so that nothing the tool started outlives the command.
struct GroupKill {
  child_process::Child* child;
  bool armed = true;
  ~GroupKill() {
    if (armed) (void)child->kill_group(9);
  }
};

// Process group 0 makes the child the leader of a new group, so a group kill also reaches what it
// started and spares this program's own group.
asio::awaitable<Bounded> run_bounded(child_process::Command cmd, tasks::Clock::duration limit) {
  cmd.process_group(0).kill_on_drop(true);
  auto child = cmd.spawn();
  if (!child) co_return Bounded{Ended::Failed, {}};
  // Declared after the child it points to, so it is destroyed first, while the child still exists.
  GroupKill group{&*child};
  // Two layers come back: an empty outer one means the limit passed, a failed inner one means the
  // wait itself went wrong. Both return with the guard still armed.
  auto waited = co_await tasks::with_timeout(child->async_wait(), limit);
  if (!waited) co_return Bounded{Ended::TimedOut, {}};
  if (!*waited) co_return Bounded{Ended::Failed, {}};
  // Once the child is collected its number may be reused, so a later kill could hit an unrelated
  // group.
  group.armed = false;
  co_return Bounded{Ended::Exited, **waited};
}

// Words split at ASCII white space, empty pieces dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks leave start at the end of the text, and this test drops that empty piece.
    // "codex login" gives pieces at 0 and 6.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// Nothing can be escaped inside single quotes, so a quote in the value closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. An empty value becomes ''.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

PathSlot VALIDATION_CODEX_HOME;

// Only the first call can win; a later one deletes its own copy and returns false. The stored path
// is not freed on success, since readers use the raw pointer. The release half of the exchange
// makes the path's contents visible to threads that acquire the pointer.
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

// Refuses instead of queueing: with two readers it fails until both permits are gone, and
// overlapping readers can hold it off indefinitely.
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

// Gives up the permit already held before taking the other. Nulling the source keeps its
// destructor from releasing the same hold twice.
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

// The account counts as in use for as long as the returned permit lives, so the caller must keep
// it until its work ends.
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
    // Replaced rather than appended, so the name occurs once; cli_auth_scope stops at the first
    // match.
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
    // The Gemini variable names the parent folder: /data gives /data/.gemini. The other variables
    // name the profile folder itself.
    auto candidate = connector == "gemini_cli" ? (fs::path(value) / ".gemini").string() : value;
    if (!candidate.empty()) return AuthScope{candidate, true};
    // An empty value falls through to the home directory, as if the variable were unset.
    break;
  }
  auto home = utf8_env("HOME");
  if (!home) home = utf8_env("USERPROFILE");
  if (home) return AuthScope{utf8::decode_lossy((fs::path(*home) / c->default_dir).string()), true};
  // With no home known, the answer is a description to display, not a usable path.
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

asio::awaitable<Status> validate_login(std::string connector) {
  auto line = command(connector);
  if (!line) co_return fail(line.error());
  auto argv = words(*line);
  if (argv.empty()) co_return fail("Missing login command");
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // Makes the tool show its help instead of starting a login, as in "claude auth login --help";
  // the exit status then tells whether it accepts the command.
  args.push_back("--help");
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto cmd = connector_command(argv[0], args);
  auto run = co_await run_bounded(std::move(cmd), std::chrono::seconds(10));
  // Starts as success and stays so when none of the branches below applies.
  Status answer;
  if (run.ended == Ended::TimedOut)
    answer = fail("Login command compatibility check timed out.");
  else if (run.ended == Ended::Failed)
    answer = fail("Could not check the installed login command.");
  else if (!run.status.success())
    answer = fail("The installed provider CLI rejected the login command. No login terminal was opened.");
  co_return answer;
}

asio::awaitable<Status> cli_logout(std::string connector) {
  std::string program;
  std::vector<std::string> args;
  if (connector == "claude") {
    program = "claude";
    args = {"auth", "logout"};
  } else if (connector == "codex_cli") {
    program = "codex";
    args = {"logout"};
  } else {
    co_return fail(
        "Use /auth signout inside Gemini CLI to clear its Google session. Disconnect from Vorne does not remove "
        "shared credentials.");
  }
  // Held in the coroutine frame until it ends, so use_account refuses new requests for this
  // connector while the tool runs.
  auto permit = change_account(connector);
  if (!permit) co_return fail(permit.error());
  auto cmd = connector_command(std::move(program), args);
  auto run = co_await run_bounded(std::move(cmd), std::chrono::seconds(15));
  Status answer;
  if (run.ended == Ended::TimedOut)
    answer = fail("Sign-out timed out. Re-check the account before retrying.");
  else if (run.ended == Ended::Failed)
    answer = fail("Could not launch the provider's sign-out command.");
  else if (!run.status.success())
    answer = fail("The provider CLI could not complete sign-out. Re-check its account status.");
  co_return answer;
}

// The order matters to env: the -u options, then the assignments, then the program. Removing A and
// setting PATH to /bin for "codex login" gives: /usr/bin/env -u A PATH='/bin' codex login. Values
// are quoted, but the login command goes in bare so that the shell splits it into words.
std::string posix_invocation(std::span<const std::string_view> removed, const Environment& env,
                             std::string_view login_command) {
  std::string unset, assign;
  for (auto name : removed) {
    if (!unset.empty()) unset += ' ';
    unset += "-u ";
    unset += name;
  }
  for (auto& [name, value] : env) {
    if (!assign.empty()) assign += ' ';
    assign += name + "=" + shell_quote(value);
  }
  std::string out = "/usr/bin/env ";
  out += unset;
  out += ' ';
  out += assign;
  out += ' ';
  out += login_command;
  return out;
}

Result<std::string> davaduru_script(std::string_view connector) {
  auto env = environment();
  auto login = command(connector);
  if (!login) return fail(login.error());
  // The exit status is saved first, because the next command overwrites $?. Semicolons join the
  // steps, so the message and the final prompt appear after a failed login too, and the read holds
  // the script until Return is pressed.
  return posix_invocation(REMOVED_VARIABLES, env, *login) +
         "; VORNE_LOGIN_STATUS=$?"
         "; if [ \"$VORNE_LOGIN_STATUS\" -eq 0 ]; then printf '\\nLogin command completed. Return to Vorne and "
         "Re-check.'; else printf '\\nLogin failed (exit %s). See the error above; return to Vorne to retry.' "
         "\"$VORNE_LOGIN_STATUS\"; fi"
         "; printf '\\nPress Return to close...'"
         "; read -r VORNE_LOGIN_DONE";
}

// For any other identifier this succeeds and leaves the slot empty.
Status init_for(std::string_view identifier, const std::filesystem::path& config_dir) {
  if (identifier != VALIDATION_IDENTIFIER) return {};
  auto profile = config_dir / "codex-auth";
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a directory is refused as well. A missing
  // path passes and is created below.
  if (::lstat(profile.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail("Validation Codex profile must be a real directory");
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) return fail(ec.message());
  // Set explicitly, since create_directories leaves the mode of an existing directory alone and
  // gives a new one default permissions.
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
  // Asynchronous because sign-out waits for a child process, for up to 15 seconds; the scope
  // lookup above starts none.
  dispatcher::register_async("cli_logout", [](Args a, Caller) -> asio::awaitable<Result<json>> {
    auto done = co_await cli_logout(a.str("engine"));
    co_return dispatcher::null_or_error(done);
  });
}

}  // namespace cli_auth
