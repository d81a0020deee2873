#include "accounts/codex_subscription.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "accounts/cli_auth.hpp"
#include "platform/keychain.hpp"
#include "util/base64.hpp"
#include "util/json_read.hpp"
#include "util/sha.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace codex_subscription {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string sys_text(int err) { return std::strerror(err); }

// A string with a character that is not white space, used as stored.
std::optional<std::string> present(const json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

std::optional<std::string> present_at(const json& doc, const char* pointer) {
  json::json_pointer p(pointer);
  if (!doc.contains(p)) return std::nullopt;
  return present(doc.at(p));
}

const json* member(const json& j, const std::string& key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const json* auth_claim_member(const json& claims, const std::string& key) {
  auto* ns = member(claims, AUTH_CLAIM);
  return ns ? member(*ns, key) : nullptr;
}

bool fedramp_of(const std::optional<std::string>& id_token, const std::string& access_token) {
  if (id_token && token_is_fedramp(*id_token)) return true;
  return token_is_fedramp(access_token);
}

const char* env(const char* name) { return std::getenv(name); }

// Nothing when the file does not exist; the read error otherwise.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sys_text(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sys_text(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  if (!utf8::is_valid(out)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(out));
}

std::string keychain_error(const keychain::Error& e) { return e.text; }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_text(errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// Missing ancestors are made private: the login holds secrets.
Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sys_text(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto s = create_private_dirs(dir.parent_path()); !s) return s;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_text(errno));
  return {};
}

Status save_file(const fs::path& path, const json& document) {
  auto dir = path.parent_path();
  if (auto s = create_private_dirs(dir); !s) return s;
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) name = "auth.json";
  fs::path tmp = (dir.empty() ? fs::path(".") : dir) / ("." + name + ".vorne-" + std::to_string(::getpid()) + ".tmp");
  std::string bytes = file_text(document);

  // A leftover of ours is removed, never followed; the new file is made exclusively.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(sys_text(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_text(errno));
  auto abandon = [&](std::string error) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(error));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(sys_text(errno));
  if (auto w = write_all(fd, bytes); !w) return abandon(w.error());
  if (::fsync(fd) != 0) return abandon(sys_text(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(sys_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(sys_text(errno));
  int dfd = ::open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    if (::fsync(dfd) != 0 && errno != EINVAL)
      std::fprintf(stderr, "[codex] fsync of the login directory failed: %s\n", std::strerror(errno));
    ::close(dfd);
  }
  return {};
}

// A renewal whose write-back failed: the new tokens live here, under AUTH_REFRESH_LOCK, until
// they are stored or the stored login changes underneath.
struct Unsaved {
  Origin origin;
  json document;
  std::string replaced_access_token;  // what the stored login still holds
};
std::optional<Unsaved>& unsaved() {
  static std::optional<Unsaved> u;
  return u;
}

// Read and derive under the lock, preferring renewed tokens that could not be stored yet.
Result<Session> read_session_locked() {
  auto stored = read_auth_document();
  if (!stored) return fail(stored.error());
  auto& u = unsaved();
  if (u && u->origin == stored->origin &&
      present_at(stored->document, "/tokens/access_token") == std::optional(u->replaced_access_token)) {
    if (auto s = save_document(u->origin, u->document); s) {
      StoredAuth renewed{u->origin, std::move(u->document)};
      u.reset();
      return session_from(std::move(renewed));
    } else {
      std::fprintf(stderr, "[codex] the renewed ChatGPT login is still not stored: %s\n", s.error().c_str());
    }
    return session_from(StoredAuth{u->origin, u->document});
  }
  u.reset();
  return session_from(std::move(*stored));
}

asio::awaitable<Result<Session>> read_session_blocking() {
  Result<Session> out = fail("");
  co_await tasks::blocking([&out] {
    out = read_session_locked();
    return 0;
  });
  co_return out;
}

}  // namespace

nlohmann::ordered_json to_json(const SubscriptionStatus& s) {
  nlohmann::ordered_json j;
  j["detail"] = s.detail;
  j["auth_mode"] = s.auth_mode ? nlohmann::ordered_json(*s.auth_mode) : nlohmann::ordered_json(nullptr);
  j["subscription_ready"] = s.subscription_ready;
  j["image_ready"] = s.image_ready;
  return j;
}

Result<fs::path> codex_home() {
  if (auto* p = cli_auth::VALIDATION_CODEX_HOME.get()) return *p;
  // An empty value counts as unset: never a login file in the working directory.
  if (auto* v = env("CODEX_HOME"); v && *v) return fs::path(v);
  if (auto* v = env("HOME")) return fs::path(v) / ".codex";
  if (auto* v = env("USERPROFILE")) return fs::path(v) / ".codex";
  return fail("home directory is unavailable");
}

std::string keychain_account(const fs::path& home) {
  std::error_code ec;
  fs::path canonical = fs::canonical(home, ec);
  std::string text = utf8::decode_lossy((ec ? home : canonical).native());
  return "cli|" + sha::sha256_hex(text).substr(0, 16);
}

Result<StoredAuth> read_auth_document() {
  auto home = codex_home();
  if (!home) return fail(home.error());
  fs::path file = *home / "auth.json";
  auto content = read_file(file);
  if (!content) return fail("could not read Codex credentials: " + content.error());
  if (*content) {
    auto doc = json_read::parse_or_discarded(**content);
    if (doc.is_discarded()) return fail("Codex auth.json is not valid JSON");
    return StoredAuth{FileOrigin{file}, std::move(doc)};
  }
  auto account = keychain_account(*home);
  auto entry = keychain::Entry::open(KEYCHAIN_SERVICE, account);
  if (!entry) return fail("Codex credential storage is unavailable: " + keychain_error(entry.error()));
  auto secret = entry->read();
  if (!secret) {
    if (secret.error().missing()) return fail(NOT_FOUND);
    return fail("could not read Codex keyring credentials: " + keychain_error(secret.error()));
  }
  auto doc = json_read::parse_or_discarded(*secret);
  if (doc.is_discarded()) return fail("Codex keyring credentials are not valid JSON");
  return StoredAuth{KeychainOrigin{account}, std::move(doc)};
}

Result<Session> session_from(StoredAuth stored) {
  const json& doc = stored.document;
  if (present_at(doc, "/auth_mode") != std::optional<std::string>("chatgpt"))
    return fail("Codex is not connected with ChatGPT. Choose Connect with ChatGPT, not API key.");
  auto access = present_at(doc, "/tokens/access_token");
  if (!access) return fail("ChatGPT access token is missing. Reconnect with ChatGPT.");
  auto id = present_at(doc, "/tokens/id_token");
  auto account = present_at(doc, "/tokens/account_id");
  if (!account && id) account = account_id_from_token(*id);
  if (!account) account = account_id_from_token(*access);
  if (!account) return fail("ChatGPT account id is missing. Reconnect with ChatGPT.");
  Session s;
  s.fedramp = fedramp_of(id, *access);
  s.refresh_token = present_at(doc, "/tokens/refresh_token");
  s.access_token = std::move(*access);
  s.account_id = std::move(*account);
  s.id_token = std::move(id);
  s.origin = std::move(stored.origin);
  s.document = std::move(stored.document);
  return s;
}

std::optional<json> jwt_claims(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64::decode_url(payload);
  if (!bytes) return std::nullopt;
  auto claims = json_read::parse_or_discarded(*bytes);
  if (claims.is_discarded()) return std::nullopt;
  return claims;
}

std::optional<std::string> account_id_from_token(std::string_view token) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  const json* chosen = auth_claim_member(*claims, "chatgpt_account_id");
  if (!chosen || !chosen->is_string()) chosen = member(*claims, "chatgpt_account_id");
  if (!chosen || !chosen->is_string() || chosen->get_ref<const std::string&>().empty()) return std::nullopt;
  return chosen->get<std::string>();
}

bool token_is_fedramp(std::string_view token) {
  auto claims = jwt_claims(token);
  if (!claims) return false;
  auto* flag = auth_claim_member(*claims, "chatgpt_account_is_fedramp");
  return flag && flag->is_boolean() && flag->get<bool>();
}

bool token_needs_refresh(std::string_view token, std::uint64_t now) {
  auto claims = jwt_claims(token);
  if (!claims) return false;
  auto* exp = member(*claims, "exp");
  if (!exp || !exp->is_number_integer()) return false;
  if (exp->is_number_unsigned()) {
    std::uint64_t limit = now > std::numeric_limits<std::uint64_t>::max() - REFRESH_MARGIN_SECS
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + REFRESH_MARGIN_SECS;
    return exp->get<std::uint64_t>() <= limit;
  }
  auto v = exp->get<std::int64_t>();
  if (v < 0) return false;
  return std::uint64_t(v) <= (now > std::numeric_limits<std::uint64_t>::max() - REFRESH_MARGIN_SECS
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + REFRESH_MARGIN_SECS);
}

std::uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : std::uint64_t(s);
}

SubscriptionStatus status() {
  auto stored = read_auth_document();
  if (!stored) return {stored.error(), std::nullopt, false, false};
  auto mode = present_at(stored->document, "/auth_mode");
  auto session = session_from(std::move(*stored));
  if (!session) return {session.error(), mode, false, false};
  if (token_needs_refresh(session->access_token, now_secs()) && !session->refresh_token)
    return {CANNOT_REFRESH, mode, false, false};
  return {READY, mode, true, true};
}

tasks::Semaphore& AUTH_REFRESH_LOCK() {
  static tasks::Semaphore lock(1);
  return lock;
}

Result<Client> make_client() {
  Client c;
  c.options.overall_timeout = std::chrono::seconds(180);
  return c;
}

asio::awaitable<Result<Session>> fresh_session(const Client& client) {
  auto permit = co_await AUTH_REFRESH_LOCK().acquire();
  auto session = co_await read_session_blocking();
  if (!session) co_return session;
  if (token_needs_refresh(session->access_token, now_secs()))
    co_return co_await refresh_session(client, std::move(*session));
  co_return session;
}

asio::awaitable<Result<Session>> session_after_unauthorized(const Client& client, std::string rejected) {
  auto permit = co_await AUTH_REFRESH_LOCK().acquire();
  auto session = co_await read_session_blocking();
  if (!session) co_return session;
  if (session->access_token == rejected) co_return co_await refresh_session(client, std::move(*session));
  co_return session;
}

std::string status_text(int status) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", status);
  return std::string(digits) + " " + http_client::reason_phrase(status).value_or("<unknown status code>");
}

asio::awaitable<Result<Session>> refresh_session(const Client& client, Session session) {
  if (!session.refresh_token) co_return fail(CANNOT_REFRESH);
  http_client::Request req;
  req.method = "POST";
  req.url = client.token_url;
  req.headers = {{"Content-Type", "application/json"}};
  nlohmann::ordered_json body;
  body["client_id"] = CLIENT_ID;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = *session.refresh_token;
  req.body = body.dump();
  req.options = client.options;
  auto response = co_await http_client::send(std::move(req));
  if (!response) co_return fail("ChatGPT token refresh failed: " + response.error());
  int code = response->status();
  auto text = co_await response->read_all(TOKEN_REPLY_LIMIT);
  json reply = text ? json_read::parse_or_discarded(*text) : json(json::value_t::discarded);
  if (reply.is_discarded()) co_return fail("ChatGPT token refresh returned HTTP " + status_text(code));
  if (code < 200 || code > 299) {
    std::string reason = "Reconnect with ChatGPT.";
    const json* chosen = member(reply, "error_description");
    if (!chosen) chosen = member(reply, "message");
    if (chosen && chosen->is_string()) reason = chosen->get<std::string>();
    co_return fail("ChatGPT token refresh failed: " + reason);
  }
  auto access = member(reply, "access_token") ? present(reply["access_token"]) : std::nullopt;
  if (!access) co_return fail("ChatGPT token refresh did not return an access token");
  auto id = member(reply, "id_token") ? present(reply["id_token"]) : std::nullopt;
  if (!id) id = session.id_token;
  auto refresh = member(reply, "refresh_token") ? present(reply["refresh_token"]) : std::nullopt;
  if (!refresh) refresh = session.refresh_token;
  std::optional<std::string> account;
  if (id) account = account_id_from_token(*id);
  if (!account) account = account_id_from_token(*access);
  if (!account) account = session.account_id;

  std::string replaced = session.access_token;
  if (auto s = set_token_fields(session.document, *access, refresh, id, *account); !s) co_return fail(s.error());
  Status saved;
  co_await tasks::blocking([&saved, &session] {
    saved = save_document(session.origin, session.document);
    return 0;
  });
  if (!saved) {
    // The service may already have retired the old refresh token: keep the new ones in memory
    // and store them at the next use rather than lose them.
    std::fprintf(stderr, "[codex] could not store the renewed ChatGPT login: %s\n", saved.error().c_str());
    unsaved() = Unsaved{session.origin, session.document, replaced};
  } else {
    unsaved().reset();
  }
  session.access_token = std::move(*access);
  session.account_id = std::move(*account);
  session.refresh_token = std::move(refresh);
  session.id_token = std::move(id);
  session.fedramp = fedramp_of(session.id_token, session.access_token);
  co_return session;
}

Status set_token_fields(json& document, const std::string& access_token, const std::optional<std::string>& refresh_token,
                        const std::optional<std::string>& id_token, const std::string& account_id) {
  if (!document.is_object()) return fail("Codex credentials must be a JSON object");
  document["auth_mode"] = "chatgpt";
  auto& tokens = document["tokens"];
  if (tokens.is_null()) tokens = json::object();
  if (!tokens.is_object()) return fail("Codex credential tokens must be a JSON object");
  tokens["access_token"] = access_token;
  tokens["account_id"] = account_id;
  if (refresh_token) tokens["refresh_token"] = *refresh_token;
  if (id_token) tokens["id_token"] = *id_token;
  return {};
}

std::string file_text(const json& document) { return document.dump(2, ' ', false, json::error_handler_t::replace); }
std::string keychain_text(const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

Status save_document(const Origin& origin, const json& document) {
  if (auto* k = std::get_if<KeychainOrigin>(&origin)) {
    auto entry = keychain::Entry::open(KEYCHAIN_SERVICE, k->account);
    if (!entry) return fail(keychain_error(entry.error()));
    if (auto w = entry->write(keychain_text(document)); !w)
      return fail("could not update Codex keyring credentials: " + keychain_error(w.error()));
    return {};
  }
  return save_file(std::get<FileOrigin>(origin).path, document);
}

nlohmann::ordered_json image_body(const std::string& prompt, const std::string& size) {
  nlohmann::ordered_json j;
  j["model"] = "gpt-image-2";
  j["n"] = 1;
  j["prompt"] = prompt;
  j["size"] = size;
  return j;
}

namespace {
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != 9) || c == 127) return false;
  return true;
}
}  // namespace

Result<std::vector<http_client::Header>> image_headers(const Session& session) {
  if (!header_safe(session.access_token)) return fail("ChatGPT access token contains invalid characters");
  if (!header_safe(session.account_id)) return fail("ChatGPT account id contains invalid characters");
  std::vector<http_client::Header> h = {{"Content-Type", "application/json"},
                                        {"Authorization", "Bearer " + session.access_token},
                                        {"chatgpt-account-id", session.account_id}};
  if (session.fedramp) h.push_back({"x-openai-fedramp", "true"});
  return h;
}

asio::awaitable<Result<std::string>> read_limited(http_client::Response& response) {
  constexpr const char* too_large = "image provider response exceeded 64 MB";
  if (auto length = response.head().header("Content-Length")) {
    std::string_view v = *length;
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
      // Past 12 significant digits a length is over the limit whatever they say.
      if (v.size() > 12 || (!v.empty() && std::stoull(std::string(v)) > IMAGE_REPLY_LIMIT)) co_return fail(too_large);
    }
  }
  std::string body;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return fail("image response failed: " + piece.error());
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > IMAGE_REPLY_LIMIT) co_return fail(too_large);
    body += **piece;
  }
}

asio::awaitable<Result<ImageReply>> send_image_request(const Client& client, const Session& session,
                                                       const std::string& prompt, const std::string& size) {
  auto headers = image_headers(session);
  if (!headers) co_return fail(headers.error());
  http_client::Request req;
  req.method = "POST";
  req.url = client.image_url;
  req.headers = std::move(*headers);
  req.body = image_body(prompt, size).dump(-1, ' ', false, json::error_handler_t::replace);
  req.options = client.options;
  auto response = co_await http_client::send(std::move(req));
  if (!response) co_return fail("ChatGPT image request failed: " + response.error());
  int code = response->status();
  auto bytes = co_await read_limited(*response);
  if (!bytes) co_return fail(bytes.error());
  auto reply = json_read::parse_or_discarded(*bytes);
  if (reply.is_discarded())
    co_return fail("ChatGPT image generation returned HTTP " + status_text(code) + " with invalid JSON");
  co_return ImageReply{code, std::move(reply)};
}

asio::awaitable<Status> generate_image(std::string prompt, std::string size, ImageReader read) {
  auto permit = cli_auth::use_account("codex_cli");
  if (!permit) co_return fail(permit.error());
  if (text::trim(prompt).empty()) co_return fail("image prompt is empty");
  auto client = make_client();
  if (!client) co_return fail(client.error());
  auto session = co_await fresh_session(*client);
  if (!session) co_return fail(session.error());
  auto reply = co_await send_image_request(*client, *session, prompt, size);
  if (!reply) co_return fail(reply.error());
  if (reply->status == 401) {
    auto renewed = co_await session_after_unauthorized(*client, session->access_token);
    if (!renewed) co_return fail(renewed.error());
    reply = co_await send_image_request(*client, *renewed, prompt, size);
    if (!reply) co_return fail(reply.error());
  }
  auto image = read(reply->body);
  if (reply->status >= 200 && reply->status <= 299) co_return image;
  if (!image) co_return image;
  co_return fail("ChatGPT image generation returned HTTP " + status_text(reply->status));
}

}  // namespace codex_subscription
