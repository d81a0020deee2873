#pragma once
// API keys of the model providers that the user configures, one keychain entry per key
// reference ("provider:" + keyRef, the reference used exactly as given).
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.hpp"
#include "util/result.hpp"

namespace provider_keys {

// The entry of a key reference, or "Secret storage unavailable (" + the keychain's text + ")".
Result<keychain::Entry> entry(const std::string& key_ref);

// The key stored for a reference, trimmed; nothing when there is none, it is blank, it holds a
// control character, or the keychain fails.
std::optional<std::string> read(const std::string& key_ref);

Status set(const std::string& key_ref, const std::string& key);
Status clear(const std::string& key_ref);
bool status(const std::string& key_ref);

void register_commands();

}  // namespace provider_keys
