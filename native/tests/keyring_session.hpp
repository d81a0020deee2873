#pragma once
// Runs a keychain test in a child process of its own, inside a private D-Bus session (see
// fakes/keyring-session), so that no test touches the user's keyring and each sees a fresh one.
//
//   TEST(Suite, Name) {
//     if (!keyring_session::inside(keyring_session::Bus::Keyring)) return;
//     ... runs only in the child ...
//   }
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "test_support.hpp"

namespace keyring_session {

enum class Bus {
  Keyring,    // gnome-keyring with its login keyring unlocked (password "test")
  NoService,  // a session bus on which no secret service runs
  NoBus,      // a session bus address that nothing listens on
  Any,        // whatever the child sets up itself (its session bus address is unusable)
};

inline const char* name(Bus b) {
  switch (b) {
    case Bus::Keyring: return "keyring";
    case Bus::NoService: return "no-service";
    case Bus::NoBus: return "no-bus";
    case Bus::Any: return "any";
  }
  return "";
}

// True in the child, where the test body runs; in the parent it runs the child and checks
// that the test passed there.
inline bool inside(Bus bus) {
  const char* mode = std::getenv("VORNE_TEST_BUS");
  if (mode && std::string(mode) == name(bus)) return true;
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  auto home = test_support::fresh_dir("keyring-home");
  std::filesystem::create_directories(home / ".local/share");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                   "HOME=" + home.string(),
                                   "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                   "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                   std::string("VORNE_TEST_BUS=") + name(bus)};
  switch (bus) {
    case Bus::Keyring:
      argv.insert(argv.end(), {std::string(test_paths::FAKES) + "/keyring-session", "--unlocked"});
      break;
    case Bus::NoService:
      argv.insert(argv.end(), {std::string(test_paths::FAKES) + "/keyring-session", "--bare"});
      break;
    case Bus::NoBus:
    case Bus::Any:
      argv.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus-here").string());
      break;
  }
  argv.push_back(exe);
  argv.push_back("--gtest_filter=" + filter);
  auto r = test_support::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

// secret-tool, the Secret Service's own command-line client, as the other program.
inline test_support::Run secret_tool(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "secret-tool");
  return test_support::run(args, input);
}

// Our service's entry for `account` as secret-tool reads it ("" when there is none).
inline std::string lookup(const std::string& account) {
  return secret_tool({"lookup", "service", keychain::SERVICE, "account", account}).out;
}

// Writes our service's entry for `account` as another program would.
inline void store(const std::string& account, const std::string& secret) {
  ASSERT_EQ(secret_tool({"store", "--label=x", "service", keychain::SERVICE, "account", account}, secret).exit_code, 0);
}

}  // namespace keyring_session
