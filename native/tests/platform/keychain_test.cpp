// The keychain layer against gnome-keyring, with secret-tool as the other program.
#include "platform/keychain.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keyring_session.hpp"
#include "test_support.hpp"

namespace {

using keyring_session::Bus;
using keyring_session::inside;
using keyring_session::lookup;
using keyring_session::secret_tool;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Opens an entry the test expects to succeed. It returns a value, so gtest's ASSERT macros, which
// return void, cannot be used here. Tests that expect opening to fail call Entry::open themselves.
keychain::Entry open_entry(const std::string& account) {
  auto e = keychain::Entry::open(keychain::SERVICE, account);
  // Ends the test with the reason; there is no entry to go on with.
  if (!e) throw std::runtime_error("opening the entry failed: " + e.error().text);
  return *e;
}

}  // namespace

TEST(Keychain, EntriesAreSharedWithOtherSecretServiceClients) {
  if (!inside(Bus::Keyring)) return;
  auto ours = open_entry("ours");
  // The é is two bytes in UTF-8, so the comparison also shows that text beyond ASCII reaches the
  // other program unchanged.
  ASSERT_TRUE(ours.write("s3cret é"));
  EXPECT_EQ(lookup("ours"), "s3cret é");
  // Written to the persistent login keyring, not the in-memory session one.
  auto login = test_support::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                  "/org/freedesktop/secrets/collection/login", "--method",
                                  "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Items"});
  // The trailing slash matters: it matches only the path of an item inside the login collection,
  // so an empty item list fails here.
  EXPECT_THAT(login.out, HasSubstr("/org/freedesktop/secrets/collection/login/")) << login.err;

  ASSERT_EQ(secret_tool({"store", "--label=x", "service", keychain::SERVICE, "account", "theirs"}, "v1").exit_code, 0);
  auto theirs = open_entry("theirs");
  EXPECT_EQ(theirs.read().value_or(""), "v1");
  // Replacing keeps one entry, the one the other program made.
  ASSERT_TRUE(theirs.write("v2"));
  EXPECT_EQ(lookup("theirs"), "v2");
  // secret-tool heads each item it finds with its object path in square brackets. Neither the
  // label "x" nor the secret "v2" holds a '[', so counting that character counts items.
  auto all = secret_tool({"search", "--all", "service", keychain::SERVICE, "account", "theirs"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '['), 1) << all.out << all.err;

  ASSERT_TRUE(theirs.remove());
  EXPECT_EQ(lookup("theirs"), "");
  // The same Entry object is used after its item is gone: a second removal is an error of the
  // missing kind, not a silent success, and reading gives the same kind.
  auto again = theirs.remove();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().missing());
  EXPECT_EQ(again.error().text, "No matching entry found in secure storage");
  auto gone = theirs.read();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().missing());

  // Another service's entry with the same account is a different entry.
  ASSERT_EQ(secret_tool({"store", "--label=x", "service", "other", "account", "ours"}, "no").exit_code, 0);
  EXPECT_EQ(open_entry("ours").read().value_or(""), "s3cret é");
}

TEST(Keychain, MalformedAndAmbiguousEntriesAreReportedNotGuessed) {
  if (!inside(Bus::Keyring)) return;
  // The byte 0xff occurs nowhere in valid UTF-8, so the item exists but cannot be handed back as
  // text. That must be told apart from a missing entry.
  ASSERT_EQ(secret_tool({"store", "--label=x", "service", keychain::SERVICE, "account", "bin"}, "\xff\xfe").exit_code, 0);
  auto bin = open_entry("bin").read();
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().kind, keychain::ErrorKind::BadEncoding);
  EXPECT_EQ(bin.error().text, "Data is not UTF-8 encoded");

  // The extra attribute keeps the second store from replacing the first, leaving two items that
  // both match service and account. Each secret equals its attribute value, so the lookups at the
  // end can tell which item they reached.
  for (auto extra : {"a", "b"})
    ASSERT_EQ(secret_tool({"store", "--label=x", "service", keychain::SERVICE, "account", "two", "extra", extra}, extra)
                  .exit_code,
              0);
  auto two = open_entry("two");
  // Read, write and remove all run while this list is built, before the first check in the loop.
  for (auto r : {two.read().error(), two.write("x").error(), two.remove().error()}) {
    EXPECT_EQ(r.kind, keychain::ErrorKind::Ambiguous);
    EXPECT_THAT(r.text, StartsWith("Entry is matched by 2 credentials: [/org/freedesktop/secrets/"));
  }
  // Nothing was overwritten or removed.
  EXPECT_EQ(secret_tool({"lookup", "service", keychain::SERVICE, "account", "two", "extra", "a"}).out, "a");
  EXPECT_EQ(secret_tool({"lookup", "service", keychain::SERVICE, "account", "two", "extra", "b"}).out, "b");
}

TEST(Keychain, LockedKeyringIsReportedWithoutPrompting) {
  if (!inside(Bus::Keyring)) return;
  // The entry must be opened and written before the lock, so that the read below fails because of
  // the lock and not because nothing is there.
  auto e = open_entry("locked");
  ASSERT_TRUE(e.write("before"));
  // secret-tool lock waits on a prompt here, so lock through the service itself.
  auto lock = test_support::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                 "[objectpath \"/org/freedesktop/secrets/collection/login\"]"});
  ASSERT_EQ(lock.exit_code, 0) << lock.err;
  auto r = e.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't access platform secure storage: the keyring that holds the entry is locked");
  // Opening still succeeds under the lock, or open_entry would throw; the write is what fails. No
  // item exists for this account yet, so the message names the default keyring instead of the one
  // holding the entry.
  auto w = open_entry("new").write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "Couldn't access platform secure storage: the default keyring is locked");
  EXPECT_FALSE(e.remove());
}

TEST(Keychain, NoSecretServiceOnTheBus) {
  if (!inside(Bus::NoService)) return;
  auto e = keychain::Entry::open(keychain::SERVICE, "x");
  // The failure shows up on opening, before any read or write.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, keychain::ErrorKind::NoStorageAccess);
  EXPECT_EQ(e.error().text,
            "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any "
            ".service files");
}

TEST(Keychain, NoSessionBus) {
  if (!inside(Bus::NoBus)) return;
  auto e = keychain::Entry::open(keychain::SERVICE, "x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, keychain::ErrorKind::NoStorageAccess);
  EXPECT_THAT(e.error().text, StartsWith("Couldn't access platform secure storage: "));
}

namespace {

// Leaves no bus address in the environment, so GLib runs dbus-launch to find one; ours counts its
// runs in `<dir>/runs` and answers with `address`, or fails where that is empty.
std::filesystem::path launcher_for(const std::string& address) {
  auto bin = test_support::fresh_dir("launcher");
  {
    // The inner block closes the script before it is run: the text is flushed, and Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream f(bin / "dbus-launch");
    f << "#!/bin/sh\necho run >> " << (bin / "runs").string() << "\n";
    // In the other branch the shell's printf turns \0 into a NUL byte, which ends the address in
    // dbus-launch's binary output.
    if (address.empty()) f << "exit 1\n";
    else f << "printf '%s\\0' '" << address << "'\n";
  }
  // A file made by ofstream has no execute permission, so it has to be added.
  std::filesystem::permissions(bin / "dbus-launch", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return bin;
}

// Each run appends "run" and a newline, four bytes, so a file of 12 bytes means three runs.
std::size_t launcher_runs(const std::filesystem::path& bin) { return test_support::read_file(bin / "runs").size() / 4; }

}  // namespace

TEST(Keychain, ABusFoundByDbusLaunchIsKeptForLaterCalls) {
  if (!inside(Bus::NoService)) return;
  // The address is copied into a std::string before the call, so it outlives the unsetenv inside
  // launcher_for.
  auto bin = launcher_for(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  for (int i = 0; i < 3; ++i) {
    auto e = keychain::Entry::open(keychain::SERVICE, "x");
    ASSERT_FALSE(e);
    // This error comes from a bus that was reached, so the address the script printed was really
    // used.
    EXPECT_THAT(e.error().text, HasSubstr("org.freedesktop.secrets was not provided"));
  }
  EXPECT_EQ(launcher_runs(bin), 1u);
}

TEST(Keychain, AFailedBusLaunchIsNotRepeatedOnEveryCall) {
  if (!inside(Bus::NoBus)) return;
  auto bin = launcher_for("");
  auto runs = [&] { return launcher_runs(bin); };

  for (int i = 0; i < 3; ++i) {
    auto e = keychain::Entry::open(keychain::SERVICE, "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, keychain::ErrorKind::NoStorageAccess);
    EXPECT_THAT(e.error().text, HasSubstr("dbus-launch"));
  }
  EXPECT_EQ(runs(), 1u);
  // A bus address that turns up is tried at once.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bin / "bus").string()).c_str(), 1);
  // Nothing listens at that path, so opening still fails. An error that no longer mentions
  // dbus-launch, with the run count still at one, shows that the new address was tried instead.
  auto e = keychain::Entry::open(keychain::SERVICE, "x");
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().text, Not(HasSubstr("dbus-launch")));
  EXPECT_EQ(runs(), 1u);
}

TEST(Keychain, BusThatNeverAnswersIsGivenUpOn) {
  if (!inside(Bus::Any)) return;
  // A socket that accepts connections (through its backlog) and never says a word.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (test_support::fresh_dir("bus") / "silent").string();
  // Copying one byte less than the field holds keeps the last zero from the initialiser as the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept, so connections wait in this queue; 16 leaves room for both attempts
  // below.
  ASSERT_EQ(::listen(fd, 16), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  std::string expected = "Couldn't access platform secure storage: the Secret Service did not answer within 3 seconds";
  // The second round shows that an attempt after a timeout gets the same answer.
  for (int i = 0; i < 2; ++i) {
    auto e = keychain::Entry::open(keychain::SERVICE, "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, expected);
  }
  ::close(fd);
}

TEST(Keychain, NamesThatTheServiceCannotCarryAreRefusedUpFront) {
  // The explicit length keeps all three bytes; built from the literal alone, the string would stop
  // at the NUL and be just "a".
  auto nul = keychain::Entry::open(keychain::SERVICE, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "Attribute account is invalid: it contains a NUL character");
  // 0xc3 starts a two-byte UTF-8 sequence, and here the second byte is absent.
  auto bytes = keychain::Entry::open("\xc3", "a");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text, "Attribute service is invalid: it is not UTF-8 text");
}
