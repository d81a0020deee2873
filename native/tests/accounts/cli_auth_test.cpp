// Subscription connector accounts: permits, environment, profile directories and the private
// Codex profile of the validation build.
#include "accounts/cli_auth.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "workspace/claude_cli.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::EnvVar;

// The validation-build slot is set once per process, so those tests run in a child of their own.
bool in_child() {
  // The parent starts this same test binary again with a filter for the current test and the
  // variable set. The child finds the variable and gets true, so it runs the body; the parent gets
  // false and must return at once.
  if (std::getenv("VORNE_TEST_CHILD")) return true;
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The link is resolved here, in the test process; by the time "env" runs, /proc/self/exe would
  // name a different program.
  auto r = test_support::run({"env", "VORNE_TEST_CHILD=1", fs::read_symlink("/proc/self/exe").string(),
                              std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A filter that matches no test also exits with 0, so the summary line is needed to prove that
  // the one test really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  return false;
}

// Puts an error into the returned text, so that callers can compare directories and failures with
// one string check.
std::string scope_of(const char* engine) {
  auto r = test_support::call("cli_auth_scope", {{"engine", engine}});
  if (!r) return "error: " + r.error();
  EXPECT_EQ((*r)["shared"], json(true));
  return (*r)["directory"].get<std::string>();
}

}  // namespace

TEST(CliAuth, RunsShareAnAccountThatALoginMustHaveToItself) {
  {
    // Two runs may hold the same account at once; a change needs it alone and is refused, not
    // queued. Both permits end with this block, which is what lets the login below succeed.
    auto run1 = cli_auth::use_account("claude");
    auto run2 = cli_auth::use_account("claude");
    ASSERT_TRUE(run1 && run2);
    auto login = cli_auth::change_account("claude");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "Stop active requests for this subscription before changing its account.");
    // The accounts are independent.
    EXPECT_TRUE(cli_auth::change_account("codex_cli"));
  }
  auto login = cli_auth::change_account("claude");
  ASSERT_TRUE(login);
  auto run = cli_auth::use_account("claude");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Account sign-out is in progress. Wait and retry.");
  // A second change gets the message about active requests, whereas a run refused by a change
  // hears about the sign-out. The wording depends on what was asked for, not on who holds the
  // account.
  auto second = cli_auth::change_account("claude");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Stop active requests for this subscription before changing its account.");
  EXPECT_TRUE(cli_auth::use_account("codex_cli"));
  // A permit moved elsewhere is released once, by its last owner.
  auto moved = std::move(*login);
  { auto gone = std::move(moved); }
  // The moved-from objects are still in scope here, so the release came from the destroyed last
  // owner. This permit is a temporary that ends with its statement, leaving the account free for
  // the change on the next line.
  EXPECT_TRUE(cli_auth::use_account("claude"));
  EXPECT_TRUE(cli_auth::change_account("claude"));
}

TEST(CliAuth, OnlyTheThreeConnectorIdsAreKnown) {
  // Ids are matched exactly: a capital letter, a leading space or a missing "_cli" is enough to be
  // refused by every entry point.
  for (auto id : {"Claude", "gemini", "codex", "", " claude"}) {
    EXPECT_EQ(cli_auth::lock(id).error(), "Unknown subscription connector") << id;
    EXPECT_EQ(cli_auth::use_account(id).error(), "Unknown subscription connector");
    EXPECT_EQ(cli_auth::change_account(id).error(), "Unknown subscription connector");
    EXPECT_EQ(cli_auth::cli_auth_scope(id).error(), "Unknown subscription connector");
    EXPECT_EQ(cli_auth::command(id).error(), "Unknown subscription connector");
  }
  EXPECT_EQ(scope_of("Claude"), "error: Unknown subscription connector");
  EXPECT_EQ(cli_auth::command("claude").value(), "claude auth login");
  EXPECT_EQ(cli_auth::command("codex_cli").value(), "codex login");
  EXPECT_EQ(cli_auth::command("gemini_cli").value(), "gemini");
}

TEST(CliAuth, ProfileDirectoriesFollowTheToolsOwnVariables) {
  auto home = test_support::home().string();
  EnvVar h("HOME", home), u("USERPROFILE", std::nullopt);
  {
    // An empty variable is treated as unset for the directory. The Gemini variable names the
    // parent, so .gemini is appended to it, while the Codex and Claude variables name the profile
    // itself.
    EnvVar a("CLAUDE_CONFIG_DIR", ""), b("GEMINI_CLI_HOME", "/g"), c("CODEX_HOME", "/c");
    EXPECT_EQ(scope_of("claude"), home + "/.claude");
    EXPECT_EQ(scope_of("gemini_cli"), "/g/.gemini");
    EXPECT_EQ(scope_of("codex_cli"), "/c");
  }
  {
    EnvVar a("CLAUDE_CONFIG_DIR", "/cl"), b("GEMINI_CLI_HOME", std::nullopt), c("CODEX_HOME", std::nullopt);
    EXPECT_EQ(scope_of("claude"), "/cl");
    EXPECT_EQ(scope_of("gemini_cli"), home + "/.gemini");
    EXPECT_EQ(scope_of("codex_cli"), home + "/.codex");
  }
  {
    // USERPROFILE stands in for the home directory when HOME is absent.
    EnvVar a("CODEX_HOME", std::nullopt), b("HOME", std::nullopt), c("USERPROFILE", "/u");
    EXPECT_EQ(scope_of("codex_cli"), "/u/.codex");
  }
  {
    // With neither home variable set, the answer is a descriptive text and not a path, so it must
    // not be used as a directory.
    EnvVar a("CODEX_HOME", std::nullopt), b("HOME", std::nullopt);
    EXPECT_EQ(scope_of("codex_cli"), "default .codex profile");
  }
}

TEST(CliAuth, EnvironmentListsThePathFirstAndInheritedProfilesUnchanged) {
  // Covers the three states a variable can have: set, unset and empty.
  EnvVar c("CODEX_HOME", "/inherited"), cl("CLAUDE_CONFIG_DIR", std::nullopt), g("GEMINI_CLI_HOME", "");
  auto env = cli_auth::environment();
  ASSERT_GE(env.size(), 4u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"PATH", claude_cli::augmented_path()}));
  EXPECT_EQ(env[1].first, "HOME");
  EXPECT_EQ(env[2], (std::pair<std::string, std::string>{"CODEX_HOME", "/inherited"}));
  // An empty variable is handed on as empty, while the unset Claude one is left out, which makes
  // four entries in all. This differs from the directory lookup, where empty means unset.
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"GEMINI_CLI_HOME", ""}));
  EXPECT_EQ(env.size(), 4u);

  child_process::Command cmd("codex");
  // Removing the variable first shows that applying a profile adds nothing when no private one was
  // set up.
  cmd.env_remove("CODEX_HOME");
  cli_auth::apply_profile(cmd);
  EXPECT_EQ(cmd.env_value("CODEX_HOME"), std::nullopt);
  // The normal build keeps no private profile.
  auto config = test_support::fresh_dir("config");
  EXPECT_TRUE(cli_auth::init_for("dev.vorne.davaduru", config));
  EXPECT_FALSE(fs::exists(config / "codex-auth"));
}

TEST(CliAuth, ValidationBuildKeepsAPrivateCodexProfile) {
  if (!in_child()) return;
  // A link is refused even though it leads to a real directory, and so is a plain file in the next
  // case.
  auto linked = test_support::fresh_dir("config");
  fs::create_directory(linked / "real");
  fs::create_directory_symlink(linked / "real", linked / "codex-auth");
  EXPECT_EQ(cli_auth::init_for(cli_auth::VALIDATION_IDENTIFIER, linked).error(),
            "Validation Codex profile must be a real directory");
  auto file = test_support::fresh_dir("config");
  test_support::write_file(file / "codex-auth", "x");
  EXPECT_EQ(cli_auth::init_for(cli_auth::VALIDATION_IDENTIFIER, file).error(),
            "Validation Codex profile must be a real directory");
  // Failed attempts must leave the slot empty, or the valid set-up below would be refused as a
  // second one.
  EXPECT_EQ(cli_auth::VALIDATION_CODEX_HOME.get(), nullptr);

  auto config = test_support::fresh_dir("config");
  // The directory exists beforehand with wider permissions, so the set-up has to tighten it to
  // 0700 and not merely create it that way.
  fs::create_directory(config / "codex-auth");
  ::chmod((config / "codex-auth").c_str(), 0755);
  EnvVar c("CODEX_HOME", "/inherited");
  ASSERT_TRUE(cli_auth::init_for(cli_auth::VALIDATION_IDENTIFIER, config));
  struct stat st{};
  ASSERT_EQ(::stat((config / "codex-auth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto profile = (config / "codex-auth").string();
  auto env = cli_auth::environment();
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"CODEX_HOME", profile}));
  // The private directory replaces the inherited value; two entries of the same name would leave
  // the tool's choice open.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& kv) { return kv.first == "CODEX_HOME"; }), 1);
  EXPECT_EQ(scope_of("codex_cli"), profile);
  // The profile is applied whatever the program is, here even to a Claude command.
  child_process::Command cmd("claude");
  cli_auth::apply_profile(cmd);
  EXPECT_EQ(cmd.env_value("CODEX_HOME"), profile);

  // A fresh, valid directory is refused too: the slot takes one value for the life of the process,
  // which is why this test needs its own.
  EXPECT_EQ(cli_auth::init_for(cli_auth::VALIDATION_IDENTIFIER, test_support::fresh_dir("config")).error(),
            "Validation auth profile already initialized");
}
