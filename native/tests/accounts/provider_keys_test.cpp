// Provider keys through the commands the page calls, against gnome-keyring and secret-tool.
#include "accounts/provider_keys.hpp"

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

}  // namespace

// The reference is kept byte for byte, so " a" is stored under the account "provider: a" and is a
// different key from "a". Only the key itself is trimmed: "  sk-1\n" is stored as "sk-1".
TEST(ProviderKeys, KeysAreStoredTrimmedUnderTheReferenceAsGiven) {
  if (!inside(Bus::Keyring)) return;
  auto set = call("provider_key_set", {{"keyRef", " a"}, {"key", "  sk-1\n"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, json(nullptr));
  EXPECT_EQ(lookup("provider: a"), "sk-1");
  EXPECT_EQ(call("provider_key_status", {{"keyRef", "a"}}).value(), json(false));
  EXPECT_EQ(call("provider_key_status", {{"keyRef", " a"}}).value(), json(true));
  EXPECT_EQ(provider_keys::read(" a"), "sk-1");

  // A later set replaces the key.
  ASSERT_TRUE(call("provider_key_set", {{"keyRef", " a"}, {"key", "sk-2"}}));
  EXPECT_EQ(lookup("provider: a"), "sk-2");

  ASSERT_TRUE(call("provider_key_clear", {{"keyRef", " a"}}));
  EXPECT_EQ(lookup("provider: a"), "");
  EXPECT_EQ(call("provider_key_status", {{"keyRef", " a"}}).value(), json(false));
}

TEST(ProviderKeys, BadInputIsRefusedBeforeTheKeychainIsTouched) {
  if (!inside(Bus::Keyring)) return;
  // The rows also fix the order of the checks. The first has both parts blank and must report the
  // reference; " \t\n" counts as empty, not as control characters, so trimming comes first. The
  // line break inside the fourth key survives trimming and is refused.
  struct Case {
    const char* ref;
    const char* key;
    const char* error;
  } cases[] = {
      {" ", "", "key_ref is empty"},
      {"", "sk-1", "key_ref is empty"},
      {"a", " \t\n", "api key is empty"},
      {"a", "sk-1\r\nX-Injected: 1", "api key contains control characters"},
      {"a", "sk\x7f", "api key contains control characters"},
  };
  for (auto& c : cases) {
    auto r = call("provider_key_set", {{"keyRef", c.ref}, {"key", c.key}});
    ASSERT_FALSE(r) << c.ref << "/" << c.key;
    EXPECT_EQ(r.error(), c.error);
  }
  // Searches by service alone, so a key saved under any reference would show up. This relies on
  // the keyring holding no entry of the service when the test starts.
  auto all = secret_tool({"search", "--all", "service", keychain::SERVICE});
  EXPECT_EQ(all.out, "");
}

TEST(ProviderKeys, ClearingWhatIsNotThereSucceeds) {
  if (!inside(Bus::Keyring)) return;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("provider_key_clear", {{"keyRef", "never"}}).value(), json(nullptr));
  // An empty reference addresses the account "provider:" itself.
  store("provider:", "k");
  // Setting refuses an empty reference but clearing accepts it, which is why the entry is planted
  // with store() instead of the command.
  EXPECT_EQ(call("provider_key_clear", {{"keyRef", ""}}).value(), json(nullptr));
  EXPECT_EQ(lookup("provider:"), "");
}

TEST(ProviderKeys, ValuesWrittenByOtherProgramsAreReadSafely) {
  if (!inside(Bus::Keyring)) return;
  store("provider:blank", " \n ");
  store("provider:padded", "sk-9\n");
  store("provider:split", "sk-9\nsk-10");
  // Status reports whether a usable key can be read, not whether an entry exists: "blank" is in
  // the keyring but trims to nothing. "padded" loses its final newline, while the newline inside
  // "split" makes the whole value unusable.
  EXPECT_EQ(call("provider_key_status", {{"keyRef", "blank"}}).value(), json(false));
  EXPECT_EQ(provider_keys::read("blank"), std::nullopt);
  EXPECT_EQ(provider_keys::read("padded"), "sk-9");
  EXPECT_EQ(provider_keys::read("split"), std::nullopt);
  EXPECT_EQ(call("provider_key_status", {{"keyRef", "split"}}).value(), json(false));
}

TEST(ProviderKeys, WithoutASecretServiceStatusIsFalseAndChangesSayWhy) {
  if (!inside(Bus::NoService)) return;
  // Status and read() have no way to pass on a failure, so an unreachable service looks the same
  // as a missing key. Set and clear return the cause.
  EXPECT_EQ(call("provider_key_status", {{"keyRef", "a"}}).value(), json(false));
  EXPECT_EQ(provider_keys::read("a"), std::nullopt);
  std::string why =
      "Secret storage unavailable (Couldn't access platform secure storage: The name org.freedesktop.secrets was not "
      "provided by any .service files)";
  auto set = call("provider_key_set", {{"keyRef", "a"}, {"key", "k"}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), why);
  auto clear = call("provider_key_clear", {{"keyRef", "a"}});
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(), why);
}
