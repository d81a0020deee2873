#pragma once
// The three secrets not tied to a configured provider: the Anthropic API key, the GitHub
// token and the Cursor API key, each under a fixed keychain account. The Cursor key is also
// cached in memory once set, and read from its older home, the provider key
// "builtin:cursor-sdk", as a last resort.
#include <mutex>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace api_key {

inline constexpr const char* ANTHROPIC_ACCOUNT = "anthropic-api-key";
inline constexpr const char* GITHUB_ACCOUNT = "github-token";
inline constexpr const char* CURSOR_ACCOUNT = "cursor-api-key";
inline constexpr const char* LEGACY_CURSOR_REF = "builtin:cursor-sdk";

// The Cursor key set in this process; held only for an instant, never across a keychain call.
struct CursorKeyCache {
  std::mutex lock;
  std::optional<std::string> key;
};
CursorKeyCache& CURSOR_KEY_CACHE();

// The Anthropic key (trimmed); nothing when none or a blank one is stored; an error text when
// the keychain fails or the stored value holds a control character. Always asks the keychain,
// and leaves what it found for `read_cached`.
Result<std::optional<std::string>> read();
// The same answer for callers that ask many times a minute (the editor's completions): the
// keychain is asked only when nothing is held yet. What is held follows this process's own
// set and clear and every `read`; an error is never held.
Result<std::optional<std::string>> read_cached();
// What `read_cached` answers from memory, without waiting; none when it would ask the keychain.
std::optional<std::optional<std::string>> held_anthropic();
// The GitHub token (trimmed) or nothing; never an error.
std::optional<std::string> github_token();
// The Cursor key (trimmed) or nothing; never an error.
std::optional<std::string> cursor_api_key();

Status set_anthropic(const std::string& key);
Status clear_anthropic();
Status set_github(const std::string& token);
Status clear_github();
Status set_cursor(const std::string& key);
Status clear_cursor();

void register_commands();

}  // namespace api_key
