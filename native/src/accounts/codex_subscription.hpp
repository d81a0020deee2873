#pragma once
// The ChatGPT login that the Codex command-line tool keeps for itself: where it is found (its
// auth.json, else its "Codex Auth" keychain entry), the session derived from it, the token
// renewal that writes the new tokens back where they came from, and the image request spent on
// it. The workstation never creates this login; only a renewal ever writes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "util/result.hpp"
#include "util/tasks.hpp"

namespace codex_subscription {

inline constexpr const char* KEYCHAIN_SERVICE = "Codex Auth";
// The issuer's namespaced claim that carries the ChatGPT account members.
inline constexpr const char* AUTH_CLAIM = "https://api.openai.com/auth";
inline constexpr const char* CLIENT_ID = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr const char* TOKEN_URL = "https://auth.openai.com/oauth/token";
inline constexpr const char* IMAGE_URL = "https://chatgpt.com/backend-api/codex/images/generations";
inline constexpr std::uint64_t REFRESH_MARGIN_SECS = 300;
inline constexpr std::size_t IMAGE_REPLY_LIMIT = 67'108'864;
inline constexpr std::size_t TOKEN_REPLY_LIMIT = 1 << 20;

inline constexpr const char* NOT_FOUND =
    "ChatGPT subscription credentials were not found. Connect with ChatGPT first.";
inline constexpr const char* CANNOT_REFRESH =
    "ChatGPT session expired and cannot be refreshed. Reconnect with ChatGPT.";
inline constexpr const char* READY = "Ready \u00b7 ChatGPT subscription powers chat + image generation.";

// Where a login came from, and so where a renewed one is written back.
struct FileOrigin {
  std::filesystem::path path;
  bool operator==(const FileOrigin&) const = default;
};
struct KeychainOrigin {
  std::string account;  // under KEYCHAIN_SERVICE
  bool operator==(const KeychainOrigin&) const = default;
};
using Origin = std::variant<FileOrigin, KeychainOrigin>;

struct StoredAuth {
  Origin origin;
  nlohmann::json document;  // sorted by key, as it is written back
};

struct Session {
  Origin origin;
  nlohmann::json document;
  std::string access_token;
  std::string account_id;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  bool fedramp = false;
};

struct SubscriptionStatus {
  std::string detail;
  std::optional<std::string> auth_mode;
  bool subscription_ready = false;
  bool image_ready = false;
};
nlohmann::ordered_json to_json(const SubscriptionStatus& s);

// The Codex tool's home: the validation profile, CODEX_HOME (an empty value counts as unset),
// HOME/.codex, USERPROFILE/.codex.
Result<std::filesystem::path> codex_home();
// "cli|" and the first 16 hex digits of SHA-256 of the home's canonical path (as written when
// it does not resolve).
std::string keychain_account(const std::filesystem::path& home);

// The file wins; the keychain entry is read only when no file exists. Blocking.
Result<StoredAuth> read_auth_document();
Result<Session> session_from(StoredAuth stored);

std::optional<nlohmann::json> jwt_claims(std::string_view token);
std::optional<std::string> account_id_from_token(std::string_view token);
bool token_is_fedramp(std::string_view token);
bool token_needs_refresh(std::string_view token, std::uint64_t now);
std::uint64_t now_secs();

// Never fails and never renews anything.
SubscriptionStatus status();

// Serializes every re-read and renewal of the login in this process; waiters in arrival order.
tasks::Semaphore& AUTH_REFRESH_LOCK();

// The HTTP client of one generation: its settings and the two endpoints.
struct Client {
  http_client::Options options;
  std::string token_url = TOKEN_URL;
  std::string image_url = IMAGE_URL;
};
Result<Client> make_client();

asio::awaitable<Result<Session>> fresh_session(const Client& client);
asio::awaitable<Result<Session>> session_after_unauthorized(const Client& client, std::string rejected);
// Callers hold AUTH_REFRESH_LOCK for the whole call.
asio::awaitable<Result<Session>> refresh_session(const Client& client, Session session);

Status set_token_fields(nlohmann::json& document, const std::string& access_token,
                        const std::optional<std::string>& refresh_token, const std::optional<std::string>& id_token,
                        const std::string& account_id);
// Blocking. The file is replaced whole (mode 0600); the keychain entry holds the compact form.
Status save_document(const Origin& origin, const nlohmann::json& document);
// The forms written: pretty with two blanks for the file, compact for the keychain.
std::string file_text(const nlohmann::json& document);
std::string keychain_text(const nlohmann::json& document);

// "401 Unauthorized", "<unknown status code>" in place of a missing phrase.
std::string status_text(int status);

struct ImageReply {
  int status = 0;
  nlohmann::json body;
};
nlohmann::ordered_json image_body(const std::string& prompt, const std::string& size);
Result<std::vector<http_client::Header>> image_headers(const Session& session);
asio::awaitable<Result<std::string>> read_limited(http_client::Response& response);
asio::awaitable<Result<ImageReply>> send_image_request(const Client& client, const Session& session,
                                                       const std::string& prompt, const std::string& size);

// The design canvas's reader of an image reply: it keeps the image it finds, or gives the
// reply's error text. Passed in, as the canvas stands above this folder.
using ImageReader = std::function<Status(const nlohmann::json& reply)>;

// One image on the ChatGPT subscription: holds the "codex_cli" account's shared permit, renews
// the login when due, retries once after a 401. On success the reader has the image.
asio::awaitable<Status> generate_image(std::string prompt, std::string size, ImageReader read);

}  // namespace codex_subscription
