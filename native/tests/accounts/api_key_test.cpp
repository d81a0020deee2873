// The Anthropic, GitHub and Cursor keys through the page's commands, against gnome-keyring.
#include "accounts/api_key.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "keyring_session.hpp"
#include "platform/keychain.hpp"
#include "test_support.hpp"

namespace {

using keyring_session::Bus;
using keyring_session::inside;
using keyring_session::lookup;
using keyring_session::store;
using keyring_session::secret_tool;
using nlohmann::json;
using test_support::call;

void erase(const std::string& account) {
  secret_tool({"clear", "service", keychain::SERVICE, "account", account});
}
json ok(const char* name, json args = json::object()) {
  auto r = call(name, std::move(args));
  EXPECT_TRUE(r) << name << ": " << r.error();
  return r.value_or(json("failed"));
}

}  // namespace

TEST(ApiKey, EachKeyLivesUnderItsAccountTrimmed) {
  if (!inside(Bus::Keyring)) return;
  struct Case {
    const char* set;
    const char* arg;
    const char* status;
    const char* clear;
    const char* account;
  } cases[] = {
      {"api_key_set", "key", "api_key_status", "api_key_clear", "anthropic-api-key"},
      {"github_token_set", "token", "github_token_status", "github_token_clear", "github-token"},
      {"cursor_api_key_set", "key", "cursor_api_key_status", "cursor_api_key_clear", "cursor-api-key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(ok(c.status), json(false));
    EXPECT_EQ(ok(c.set, {{c.arg, "  key-1 \n"}}), json(nullptr));
    EXPECT_EQ(lookup(c.account), "key-1");
    EXPECT_EQ(ok(c.status), json(true));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ok(c.clear), json(nullptr));
    EXPECT_EQ(lookup(c.account), "");
    EXPECT_EQ(ok(c.status), json(false));
  }
  ASSERT_TRUE(call("api_key_set", {{"key", "sk-ant"}}));
  EXPECT_EQ(api_key::read().value(), "sk-ant");
}

TEST(ApiKey, BlankOrUnsafeKeysAreRefused) {
  if (!inside(Bus::Keyring)) return;
  struct Case {
    const char* cmd;
    const char* arg;
    const char* value;
    const char* error;
  } cases[] = {
      {"api_key_set", "key", " \n", "api key is empty"},
      {"github_token_set", "token", "", "github token is empty"},
      {"cursor_api_key_set", "key", "\t", "api key is empty"},
      {"api_key_set", "key", "a\nb", "api key contains control characters"},
      {"github_token_set", "token", "ghp\x01x", "github token contains control characters"},
  };
  for (auto& c : cases) {
    auto r = call(c.cmd, {{c.arg, c.value}});
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(secret_tool({"search", "--all", "service", keychain::SERVICE}).out, "");
}

TEST(ApiKey, StoredValuesFromOtherProgramsAreCleanedOrReported) {
  if (!inside(Bus::Keyring)) return;
  store("anthropic-api-key", "  ");
  EXPECT_EQ(ok("api_key_status"), json(false));
  store("anthropic-api-key", "sk-ant\n");
  EXPECT_EQ(api_key::read().value(), "sk-ant");
  store("anthropic-api-key", "sk\nant");
  auto bad = call("api_key_status");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "The stored Anthropic API key contains control characters");

  store("github-token", " ghp-1\n");
  EXPECT_EQ(api_key::github_token(), "ghp-1");
  store("github-token", "ghp\r\n2");
  EXPECT_EQ(ok("github_token_status"), json(false));
}

TEST(ApiKey, CursorKeyFallsBackToTheLegacyProviderKey) {
  if (!inside(Bus::Keyring)) return;
  store("provider:builtin:cursor-sdk", "legacy-1");
  EXPECT_EQ(api_key::cursor_api_key(), "legacy-1");
  store("cursor-api-key", "  ");
  EXPECT_EQ(api_key::cursor_api_key(), "legacy-1");
  store("cursor-api-key", " cur-1 \n");
  EXPECT_EQ(api_key::cursor_api_key(), "cur-1");

  // A set removes the legacy entry and caches the key for the rest of the process.
  ASSERT_TRUE(call("cursor_api_key_set", {{"key", "cur-2"}}));
  EXPECT_EQ(lookup("provider:builtin:cursor-sdk"), "");
  erase("cursor-api-key");
  EXPECT_EQ(ok("cursor_api_key_status"), json(true));
  EXPECT_EQ(api_key::cursor_api_key(), "cur-2");

  store("provider:builtin:cursor-sdk", "legacy-2");
  ASSERT_TRUE(call("cursor_api_key_clear"));
  EXPECT_EQ(lookup("provider:builtin:cursor-sdk"), "");
  EXPECT_EQ(ok("cursor_api_key_status"), json(false));
}

TEST(ApiKey, AFailedCursorClearKeepsTheCachedKey) {
  if (!inside(Bus::Keyring)) return;
  ASSERT_TRUE(call("cursor_api_key_set", {{"key", "cur-1"}}));
  // The keyring goes away.
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (test_support::home() / "gone").string()).c_str(), 1);
  auto clear = call("cursor_api_key_clear");
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().rfind("Secret storage unavailable — is your OS keyring running? (", 0), 0u) << clear.error();
  EXPECT_EQ(api_key::cursor_api_key(), "cur-1");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_EQ(lookup("cursor-api-key"), "cur-1");
}

TEST(ApiKey, WithoutASecretServiceOnlyTheAnthropicStatusFails) {
  if (!inside(Bus::NoService)) return;
  auto status = call("api_key_status");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "Secret storage unavailable — is your OS keyring running? (Couldn't access platform secure storage: The "
            "name org.freedesktop.secrets was not provided by any .service files)");
  EXPECT_EQ(ok("github_token_status"), json(false));
  EXPECT_EQ(ok("cursor_api_key_status"), json(false));
  for (auto [cmd, arg] : {std::pair{"api_key_set", "key"}, {"github_token_set", "token"}, {"cursor_api_key_set", "key"}}) {
    auto r = call(cmd, {{arg, "k"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), status.error());
  }
}

TEST(ApiKey, CachedAnthropicKeyFollowsWritesAndFreshReads) {
  if (!inside(Bus::Keyring)) return;
  using Key = std::optional<std::string>;
  store("anthropic-api-key", " sk-1\n");
  EXPECT_EQ(api_key::read_cached().value(), Key("sk-1"));

  // This process's own writes are answered at once, whatever the keychain held before.
  ASSERT_TRUE(call("api_key_set", {{"key", "sk-2"}}));
  EXPECT_EQ(api_key::read_cached().value(), Key("sk-2"));
  ASSERT_TRUE(call("api_key_clear"));
  EXPECT_EQ(api_key::read_cached().value(), Key());

  // A change by another program reaches the cached answer with the next fresh read (the
  // settings page's status); a failing read leaves nothing held, so the error shows.
  store("anthropic-api-key", "sk-3");
  EXPECT_EQ(ok("api_key_status"), json(true));
  EXPECT_EQ(api_key::read_cached().value(), Key("sk-3"));
  store("anthropic-api-key", "sk\nbad");
  ASSERT_FALSE(api_key::read());
  auto cached = api_key::read_cached();
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), "The stored Anthropic API key contains control characters");
  store("anthropic-api-key", "sk-4");
  EXPECT_EQ(api_key::read_cached().value(), Key("sk-4"));
}
