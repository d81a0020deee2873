/*
 * Runs claude_cli::augmented_path against a table of HOME and PATH values placed in the real
 * process environment, comparing each returned list as one exact string; a guard object puts both
 * variables back when the test ends.
 */
#include "workspace/claude_cli.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// nullopt removes the variable while "" sets it to an empty value, so the table can tell the two
// states apart.
void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

struct EnvRestore {
  std::optional<std::string> home, path;
  EnvRestore() {
    // The value is copied into a string because a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (auto* h = std::getenv("HOME")) home = h;
    if (auto* p = std::getenv("PATH")) path = p;
  }
  ~EnvRestore() {
    set_or_unset("HOME", home);
    set_or_unset("PATH", path);
  }
};

}  // namespace

TEST(AugmentedPath, BuildsTheListFromHomeAndPath) {
  struct Case {
    std::optional<std::string> home, path;
    std::string expected;
  };
  const std::string fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  // An empty HOME still yields entries such as "/.local/bin", while an empty PATH adds nothing,
  // not even a trailing colon.
  const Case cases[] = {
      {"/Users/a", "/usr/bin:/bin",
       fixed + ":/Users/a/.local/bin:/Users/a/.cargo/bin:/Users/a/.claude/local:/usr/bin:/bin"},
      {std::nullopt, std::nullopt, fixed},
      {std::nullopt, "", fixed},
      {std::nullopt, "/x/y:/z", fixed + ":/x/y:/z"},
      {"", std::nullopt, fixed + ":/.local/bin:/.cargo/bin:/.claude/local"},
      // Values that are not valid UTF-8 count as unset.
      {"/home/\xff", "/p\xc3", fixed},
      {"/home/\xc3\xa9", "/opt/\xe2\x82\xac", fixed + ":/home/\xc3\xa9/.local/bin:/home/\xc3\xa9/.cargo/bin:/home/\xc3\xa9/.claude/local:/opt/\xe2\x82\xac"},
  };
  EnvRestore restore;
  for (const auto& c : cases) {
    set_or_unset("HOME", c.home);
    set_or_unset("PATH", c.path);
    EXPECT_EQ(claude_cli::augmented_path(), c.expected)
        << "HOME=" << c.home.value_or("(unset)") << " PATH=" << c.path.value_or("(unset)");
  }
}
