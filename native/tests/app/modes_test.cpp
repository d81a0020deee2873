// The executable's mode choice, run against the real binary.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {
const std::string exe = test_paths::EXE;
const std::string usage = "Usage: vorne-terminal --restore-db-copy BACKUP NEW_DIRECTORY\n";
}  // namespace

TEST(Modes, RestoreCopyNeedsExactlyTwoPaths) {
  auto dir = test_support::fresh_dir("restore");
  for (auto extra : std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b", "c"}}) {
    std::vector<std::string> argv = {exe, "--restore-db-copy"};
    for (auto& e : extra) argv.push_back((dir / e).string());
    auto r = test_support::run(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(Modes, RestoreCopyWithTwoPathsReportsARefusal) {
  auto dir = test_support::fresh_dir("restore");
  // Paths that are not UTF-8 reach the copy unchanged (no usage error, no crash).
  auto r = test_support::run({exe, "--restore-db-copy", (dir / "b\xff\xfe.db").string(), (dir / "new\xc3").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Database copy refused: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Modes, McpServeRunsOnlyForTheExactFirstArgument) {
  auto r = test_support::run({exe, "--mcp-serve", "--restore-db-copy", "x"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.find("Usage"), std::string::npos);
}

TEST(Modes, AnythingElseStartsTheDesktop) {
  // Without a display the desktop cannot open; what matters is that it is the desktop that tried.
  for (auto argv : std::vector<std::vector<std::string>>{
           {exe}, {exe, "--help"}, {exe, "--MCP-SERVE"}, {exe, "--mcp-serve=1"}, {exe, "x", "--restore-db-copy", "a", "b"}, {exe, "\xff"}}) {
    auto r = test_support::run(argv, "", {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_NE(r.err.find("[app]"), std::string::npos) << argv.back() << ": " << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}
