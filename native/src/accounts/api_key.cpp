#include "accounts/api_key.hpp"

#include <cstdint>
#include <cstdio>

#include "accounts/provider_keys.hpp"
#include "core/dispatcher.hpp"
#include "platform/keychain.hpp"
#include "util/text.hpp"

namespace api_key {
namespace {

std::string unavailable(const std::string& reason) {
  return "Secret storage unavailable — is your OS keyring running? (" + reason + ")";
}

Result<keychain::Entry> fixed_entry(const char* account) {
  auto e = keychain::Entry::open(keychain::SERVICE, account);
  if (!e) return fail(unavailable(e.error().text));
  return std::move(*e);
}

// Keys are stored trimmed: white space copied along with a key would otherwise travel into
// request headers.
Result<std::string> clean_input(const std::string& given, const char* what) {
  auto trimmed = text::trim(given);
  if (trimmed.empty()) return fail(std::string(what) + " is empty");
  if (text::has_control_character(trimmed)) return fail(std::string(what) + " contains control characters");
  return trimmed;
}

Status store(const char* account, const std::string& secret) {
  auto e = fixed_entry(account);
  if (!e) return fail(e.error());
  if (auto w = e->write(secret); !w) return fail(w.error().text);
  return {};
}

Status erase(const char* account) {
  auto e = fixed_entry(account);
  if (!e) return fail(e.error());
  // A keyring that vanished between the open and the removal reads as it does when the open
  // notices it.
  if (auto r = e->remove(); !r && !r.error().missing())
    return fail(r.error().kind == keychain::ErrorKind::NoStorageAccess ? unavailable(r.error().text) : r.error().text);
  return {};
}

// An optional secret of a fixed account: every failure and every unusable value is nothing.
std::optional<std::string> read_optional(const char* account) {
  auto e = keychain::Entry::open(keychain::SERVICE, account);
  if (!e) return std::nullopt;
  auto secret = e->read();
  if (!secret) return std::nullopt;
  auto value = text::trim(*secret);
  if (value.empty()) return std::nullopt;
  if (text::has_control_character(value)) {
    std::fprintf(stderr, "[api_key] ignoring the stored %s: it contains control characters\n", account);
    return std::nullopt;
  }
  return value;
}

// The Anthropic key as last read or written here. A keychain round trip costs tens of
// milliseconds (a new Secret Service session each time), which completions cannot pay on every
// keystroke. `generation` counts the writes: a read that began before one finished must not
// put back the value it replaced.
using Held = std::optional<std::optional<std::string>>;  // none: nothing held; else the key or its absence

struct AnthropicCache {
  std::mutex lock;
  Held key;
  uint64_t generation = 0;
};

AnthropicCache& anthropic_cache() {
  static auto* cache = new AnthropicCache;
  return *cache;
}

uint64_t anthropic_generation() {
  auto& cache = anthropic_cache();
  std::lock_guard lk(cache.lock);
  return cache.generation;
}

// Holds `key` (or nothing held, for none) unless a write came after `seen`.
void remember_anthropic(Held key, uint64_t seen) {
  auto& cache = anthropic_cache();
  std::lock_guard lk(cache.lock);
  if (cache.generation == seen) cache.key = std::move(key);
}

// After a write through this process: holds what was written, or nothing when it failed
// (the keychain's state is then unknown).
void anthropic_written(Held key) {
  auto& cache = anthropic_cache();
  std::lock_guard lk(cache.lock);
  ++cache.generation;
  cache.key = std::move(key);
}

Result<std::optional<std::string>> read_anthropic() {
  auto e = fixed_entry(ANTHROPIC_ACCOUNT);
  if (!e) return fail(e.error());
  auto secret = e->read();
  if (!secret) {
    if (secret.error().missing()) return std::optional<std::string>{};
    return fail(secret.error().text);
  }
  auto key = text::trim(*secret);
  if (key.empty()) return std::optional<std::string>{};
  if (text::has_control_character(key)) return fail("The stored Anthropic API key contains control characters");
  return std::optional<std::string>(std::move(key));
}

}  // namespace

CursorKeyCache& CURSOR_KEY_CACHE() {
  static auto* cache = new CursorKeyCache;
  return *cache;
}

Result<std::optional<std::string>> read() {
  uint64_t seen = anthropic_generation();
  auto key = read_anthropic();
  // A failing keychain (locked, gone, a bad value) is not answered around from memory.
  remember_anthropic(key ? Held(std::in_place, *key) : Held(), seen);
  return key;
}

std::optional<std::optional<std::string>> held_anthropic() {
  auto& cache = anthropic_cache();
  std::lock_guard lk(cache.lock);
  return cache.key;
}

Result<std::optional<std::string>> read_cached() {
  if (auto held = held_anthropic()) return *held;
  return read();
}

std::optional<std::string> github_token() { return read_optional(GITHUB_ACCOUNT); }

std::optional<std::string> cursor_api_key() {
  {
    auto& cache = CURSOR_KEY_CACHE();
    std::lock_guard lk(cache.lock);
    if (cache.key) return cache.key;
  }
  if (auto key = read_optional(CURSOR_ACCOUNT)) return key;
  return provider_keys::read(LEGACY_CURSOR_REF);
}

Status set_anthropic(const std::string& key) {
  auto clean = clean_input(key, "api key");
  if (!clean) return fail(clean.error());
  auto stored = store(ANTHROPIC_ACCOUNT, *clean);
  anthropic_written(stored ? Held(std::in_place, *clean) : Held());
  return stored;
}

Status clear_anthropic() {
  auto erased = erase(ANTHROPIC_ACCOUNT);
  anthropic_written(erased ? Held(std::in_place, std::nullopt) : Held());
  return erased;
}

Status set_github(const std::string& token) {
  auto clean = clean_input(token, "github token");
  if (!clean) return fail(clean.error());
  return store(GITHUB_ACCOUNT, *clean);
}

Status clear_github() { return erase(GITHUB_ACCOUNT); }

Status set_cursor(const std::string& key) {
  auto clean = clean_input(key, "api key");
  if (!clean) return fail(clean.error());
  if (auto r = store(CURSOR_ACCOUNT, *clean); !r) return r;
  {
    auto& cache = CURSOR_KEY_CACHE();
    std::lock_guard lk(cache.lock);
    cache.key = *clean;
  }
  (void)provider_keys::clear(LEGACY_CURSOR_REF);
  return {};
}

Status clear_cursor() {
  if (auto r = erase(CURSOR_ACCOUNT); !r) return r;
  {
    auto& cache = CURSOR_KEY_CACHE();
    std::lock_guard lk(cache.lock);
    cache.key.reset();
  }
  (void)provider_keys::clear(LEGACY_CURSOR_REF);
  return {};
}

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using json = nlohmann::json;
  auto null_or = [](Status s) -> Result<json> {
    if (!s) return fail(s.error());
    return json(nullptr);
  };
  dispatcher::register_sync("api_key_set", [=](const Args& a, const Caller&) { return null_or(set_anthropic(a.str("key"))); });
  dispatcher::register_sync("api_key_clear", [=](const Args&, const Caller&) { return null_or(clear_anthropic()); });
  dispatcher::register_sync("api_key_status", [](const Args&, const Caller&) -> Result<json> {
    auto key = read();
    if (!key) return fail(key.error());
    return json(key->has_value());
  });
  dispatcher::register_sync("github_token_set",
                            [=](const Args& a, const Caller&) { return null_or(set_github(a.str("token"))); });
  dispatcher::register_sync("github_token_clear", [=](const Args&, const Caller&) { return null_or(clear_github()); });
  dispatcher::register_sync("github_token_status",
                            [](const Args&, const Caller&) -> Result<json> { return json(github_token().has_value()); });
  dispatcher::register_sync("cursor_api_key_set",
                            [=](const Args& a, const Caller&) { return null_or(set_cursor(a.str("key"))); });
  dispatcher::register_sync("cursor_api_key_clear", [=](const Args&, const Caller&) { return null_or(clear_cursor()); });
  dispatcher::register_sync("cursor_api_key_status", [](const Args&, const Caller&) -> Result<json> {
    return json(cursor_api_key().has_value());
  });
}

}  // namespace api_key
