#pragma once
// A fixture for one-shot `claude` answers: the fake claude on the search path, recording each
// run and replaying a given standard output, standard error and exit code.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/fake_claude.hpp"
#include "test_support.hpp"

namespace one_shot_claude {

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_claude::install(test_support::home());
    record_.dir = test_support::fresh_dir("claude-record");
    set_env("FAKE_CLAUDE_RECORD", record_.dir.string());
    set_env("FAKE_CLAUDE_SCENARIO", "replay");
  }

  // Set (or removed, for nothing) until the test ends.
  void set_env(const char* name, std::optional<std::string> value) {
    env_.emplace_back(std::make_unique<test_support::EnvVar>(name, std::move(value)));
  }

  // The fake prints `out` as it is, `err` on standard error, and exits with `code`.
  void replay(const std::string& out, const std::string& err = "", int code = 0) {
    auto file = test_support::fresh_dir("replay") / "stdout";
    test_support::write_file(file, out);
    set_env("FAKE_CLAUDE_STDOUT_FILE", file.string());
    set_env("FAKE_CLAUDE_STDERR", err);
    set_env("FAKE_CLAUDE_EXIT", std::to_string(code));
  }

  fake_claude::Record record_;

 private:
  std::vector<std::unique_ptr<test_support::EnvVar>> env_;
};

}  // namespace one_shot_claude
