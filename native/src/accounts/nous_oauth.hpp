#pragma once
// The Nous portal login: one token state per key reference in the keychain (account
// "nous-oauth:" + keyRef, the reference used exactly as given), the device-code login that creates
// it and the renewal that keeps its access token fresh for chat turns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/keychain.hpp"
#include "util/result.hpp"

namespace nous_oauth {

// The one portal every request goes to, and its public client id.
inline constexpr const char* PORTAL_ORIGIN = "https://portal.nousresearch.com";
inline constexpr const char* CLIENT_ID = "vorne-davaduru";
inline constexpr const char* DEVICE_CODE_PATH = "/api/oauth/device/code";
inline constexpr const char* TOKEN_PATH = "/api/oauth/token";
inline constexpr const char* SCOPE = "inference:invoke";
inline constexpr const char* DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr const char* REFRESH_HEADER = "x-nous-refresh-token";

// Bounds of every portal request.
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{10'000};
inline constexpr std::chrono::milliseconds REQUEST_LIMIT{30'000};
inline constexpr std::size_t BODY_LIMIT = 1024 * 1024;

struct NousState {
  std::string refresh_token;
  std::string access_token;
  std::int64_t expires_at = 0;  // seconds since the epoch; 0 or less: does not expire
  bool operator==(const NousState&) const = default;
};

// The stored form: one line of compact JSON, keys in field order.
std::string serialize(const NousState& state);
// Strict reading of the stored form; the error is the JSON reader's text.
Result<NousState> parse(const std::string& text);

// The keychain entry of a key reference, or "Secret storage unavailable (...)".
Result<keychain::Entry> entry(const std::string& key_ref);
Status save_state(const std::string& key_ref, const NousState& state);
// The stored state, or a diagnostic meant for the user.
Result<NousState> load_state_diag(const std::string& key_ref);
// The state a token response describes; nothing when it has no string "access_token".
std::optional<NousState> build_state_from_payload(const nlohmann::json& payload, const std::string& fallback_refresh);
// The "exp" claim of a three-part token, 0 when it has none that reads cleanly.
std::int64_t expiry_of(const std::string& access_token);

bool nous_oauth_status(const std::string& key_ref);
Status nous_oauth_clear(const std::string& key_ref);

// The bearer token for a chat turn against a provider of kind "nous_oauth": the stored one while
// it is good, else a renewed one, stored before it is answered.
asio::awaitable<Result<std::string>> access_token(std::string key_ref);

struct DeviceStart {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUriComplete;
  std::uint64_t interval = 5;
  std::uint64_t expiresIn = 900;
};

struct Authorized {
  NousState state;
};
struct Pending {};
struct SlowDown {};
struct Failed {
  std::string text;
};
using PollOutcome = std::variant<Authorized, Pending, SlowDown, Failed>;

PollOutcome classify_poll(std::uint16_t status, const nlohmann::json& body);

asio::awaitable<Result<DeviceStart>> nous_device_start();

// The waits of a poll; tests replace it to record them instead of sleeping.
using Sleep = std::function<asio::awaitable<void>(std::uint64_t seconds)>;
using Clock = std::function<std::int64_t()>;
struct PollHooks {
  Sleep sleep;  // none: a real asynchronous sleep
  Clock now;    // none: the system clock in whole seconds
};
asio::awaitable<Status> nous_device_poll(std::string key_ref, std::string device_code, std::uint64_t interval,
                                         std::uint64_t expires_in, PollHooks hooks = {});

// Test seam: the wall clock in whole seconds that expiry checks use; none restores the system's.
void set_clock(Clock clock);

void register_commands();

}  // namespace nous_oauth
