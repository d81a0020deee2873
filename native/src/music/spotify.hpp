#pragma once
// The Spotify account of the user's own Spotify app: the login made with PKCE through the
// browser and a loopback callback, kept in a process-wide cache, the keychain and a file beside
// the database, the renewal of its access token, and what is playing and its control.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace spotify {

inline constexpr const char* ACCOUNTS_ORIGIN = "https://accounts.spotify.com";
inline constexpr const char* API_ORIGIN = "https://api.spotify.com";
inline constexpr const char* API_BASE = "/v1";
inline constexpr const char* KEYCHAIN_ACCOUNT = "spotify-oauth:default";
inline constexpr const char* AUTH_FILE_NAME = "spotify-auth.json";
inline constexpr std::uint16_t CALLBACK_PORT = 8765;
inline constexpr const char* REDIRECT_URI = "http://127.0.0.1:8765/callback";
inline constexpr const char* SCOPES = "user-read-playback-state user-modify-playback-state user-read-currently-playing";

// Bounds of every request to Spotify.
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{10'000};
inline constexpr std::chrono::milliseconds REQUEST_LIMIT{30'000};
inline constexpr std::size_t BODY_LIMIT = 1024 * 1024;
// How much of a refused exchange's body the error text quotes.
inline constexpr std::size_t QUOTED_BODY_LIMIT = 2000;
// The callback listener: the whole wait, each connection's read, and its request line.
inline constexpr std::chrono::seconds CALLBACK_WAIT{180};
inline constexpr std::chrono::seconds CALLBACK_READ_LIMIT{5};
inline constexpr std::size_t CALLBACK_LINE_LIMIT = 8192;

// The stored login. Usable when its refresh token is not blank.
struct SpotifyAuth {
  std::string client_id;
  std::string refresh_token;
  std::string access_token;
  std::int64_t expires_at = 0;  // seconds since the epoch; 0: no expiry recorded
  bool usable() const;
  bool operator==(const SpotifyAuth&) const = default;
};

// Compact JSON, keys in field order; the error is the JSON writer's message.
Result<std::string> serialize(const SpotifyAuth& auth);
// The stored form read back; the error says why it is unreadable.
Result<SpotifyAuth> parse_auth(std::string_view text);

// The token endpoint's answer.
struct TokenResp {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;
};
// The error is the JSON reader's message.
Result<TokenResp> parse_token_resp(std::string_view text);

struct SpotifyStatus {
  bool connected = false;
};

struct NowPlaying {
  bool connected = false;
  bool active = false;
  bool is_playing = false;
  std::string track;
  std::string artist;
  std::string album;
  std::string artwork_url;
  double duration_ms = 0;
  double position_s = 0;
  std::string url;
  bool needs_reauth = false;
};
nlohmann::ordered_json to_json(const NowPlaying& now);

// The process-wide copy of the login. Its lock is held only while a login is copied.
class AuthCache {
 public:
  std::optional<SpotifyAuth> get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(std::optional<SpotifyAuth> value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex m_;
  std::optional<SpotifyAuth> value_;
};
inline AuthCache AUTH_CACHE;

// Cache, then keychain, then the file; the empty login when nothing usable is stored.
SpotifyAuth load_state();
// Cache, keychain and file; only a login that cannot be serialized is reported.
Status save_state(const SpotifyAuth& auth);
// Whole seconds since the epoch, 0 before it.
std::int64_t now_secs();
// Test seam: the clock now_secs reads; none restores the system's.
void set_clock(std::function<std::int64_t()> clock);

// A bearer token for the Web API: the stored one while it has more than a minute left, else a
// renewed one, saved before it is answered. Renewals take turns.
asio::awaitable<Result<std::string>> access_token();

SpotifyStatus spotify_status();
void spotify_disconnect();

// `n` secure random bytes in base64url without padding.
std::string rand_token(std::size_t n);
// Percent-encoding of every byte but ASCII letters, digits and "-", ".", "_", "~".
std::string pct(std::string_view text);
// The S256 code challenge of a verifier.
std::string code_challenge(std::string_view verifier);
std::string build_authorize_url(const std::string& client_id, const std::string& challenge, const std::string& state);
// The request target's path, when the line is a request line.
std::optional<std::string> request_path(std::string_view line);
// The (code, state) pair of a callback's request line, both percent-decoded.
std::optional<std::pair<std::string, std::string>> parse_callback_query(std::string_view line);

// The login through the browser; answers the status once the login is saved.
asio::awaitable<Result<SpotifyStatus>> spotify_connect(std::string client_id);

NowPlaying parse_player(const nlohmann::json& player);
std::string control_error(std::uint16_t status);
bool is_valid_action(std::string_view action);

asio::awaitable<NowPlaying> spotify_now_playing();
asio::awaitable<Status> spotify_control(std::string action);
asio::awaitable<Status> spotify_seek(double position_s);

void register_commands();

}  // namespace spotify
