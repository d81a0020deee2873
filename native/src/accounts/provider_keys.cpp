/*
 * Keeps provider API keys in the system keychain and offers storing, removing and a presence check
 * as dispatcher commands. Reading, writing and removing all open their entry through one helper,
 * so they agree on its name. On success the commands answer with null or a boolean; the key text
 * goes only to C++ callers of read.
 */
#include "accounts/provider_keys.hpp"

#include "core/dispatcher.hpp"
#include "util/text.hpp"

namespace provider_keys {

Result<keychain::Entry> entry(const std::string& key_ref) {
  auto e = keychain::Entry::open(keychain::SERVICE, "provider:" + key_ref);
  if (!e) return fail("Secret storage unavailable (" + e.error().text + ")");
  return std::move(*e);
}

std::optional<std::string> read(const std::string& key_ref) {
  auto e = entry(key_ref);
  if (!e) return std::nullopt;
  auto secret = e->read();
  if (!secret) return std::nullopt;
  // Repeats the checks of set on what comes back, so a stored value that set would refuse counts
  // as no key and status reports false.
  auto key = text::trim(*secret);
  if (key.empty() || text::has_control_character(key)) return std::nullopt;
  return key;
}

Status set(const std::string& key_ref, const std::string& key) {
  // Only the blank test uses a trimmed copy; the entry is opened with the untrimmed reference, so
  // " a" and "a" name two entries.
  if (text::trim(key_ref).empty()) return fail("key_ref is empty");
  auto trimmed = text::trim(key);
  if (trimmed.empty()) return fail("api key is empty");
  if (text::has_control_character(trimmed)) return fail("api key contains control characters");
  auto e = entry(key_ref);
  if (!e) return fail(e.error());
  if (auto w = e->write(trimmed); !w) return fail(w.error().text);
  return {};
}

Status clear(const std::string& key_ref) {
  auto e = entry(key_ref);
  if (!e) return fail(e.error());
  // An entry that does not exist counts as cleared, so clearing twice succeeds; other keychain
  // errors are passed on.
  if (auto r = e->remove(); !r && !r.error().missing()) return fail(r.error().text);
  return {};
}

bool status(const std::string& key_ref) { return read(key_ref).has_value(); }

void register_commands() {
  using dispatcher::Args;
  using dispatcher::Caller;
  using json = nlohmann::json;
  dispatcher::register_sync("provider_key_set", [](const Args& a, const Caller&) -> Result<json> {
    if (auto r = set(a.str("keyRef"), a.str("key")); !r) return fail(r.error());
    return json(nullptr);
  });
  dispatcher::register_sync("provider_key_clear", [](const Args& a, const Caller&) -> Result<json> {
    if (auto r = clear(a.str("keyRef")); !r) return fail(r.error());
    return json(nullptr);
  });
  dispatcher::register_sync("provider_key_status",
                            [](const Args& a, const Caller&) -> Result<json> { return json(status(a.str("keyRef"))); });
}

}  // namespace provider_keys
