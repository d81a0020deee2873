#pragma once
// The fake `codex` and `gemini` (tests/fakes/codex, tests/fakes/gemini) for command-line agent
// turn tests: where they are put, and a ChatGPT login that the Codex turn accepts.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/codex_subscription.hpp"
#include "fake_claude.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace fake_cli {

namespace fs = std::filesystem;

// Links both fakes into `home`/.local/bin, a folder of every agent child's search path.
inline void install(const fs::path& home) {
  auto bin = home / ".local/bin";
  fs::create_directories(bin);
  for (const char* name : {"codex", "gemini"}) {
    fs::remove(bin / name);
    fs::create_symlink(fs::path(test_paths::FAKES) / name, bin / name);
  }
}

// A ChatGPT login that is not due for renewal, as the Codex tool stores it in `codex_home`.
inline void write_chatgpt_login(const fs::path& codex_home) {
  nlohmann::json claims = {{codex_subscription::AUTH_CLAIM, {{"chatgpt_account_id", "acct-1"}}},
                           {"exp", codex_subscription::now_secs() + 86400}};
  std::string token = base64::encode_url(std::string(R"({"alg":"none"})")) + "." + base64::encode_url(claims.dump()) + ".sig";
  nlohmann::json doc = {{"auth_mode", "chatgpt"},
                        {"OPENAI_API_KEY", nullptr},
                        {"tokens", {{"access_token", token}, {"refresh_token", "rt-1"}, {"account_id", "acct-1"}}}};
  fs::create_directories(codex_home);
  test_support::write_file(codex_home / "auth.json", doc.dump());
}

// The lines of one group of ../peers/agents/codex_lines.ts, as the fake prints them.
inline std::vector<std::string> codex_lines(const std::string& scenario) {
  std::ifstream in(fs::path(test_paths::FAKES) / "../peers/agents/codex_lines.ts");
  std::vector<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("// scenario:")) {
      inside = line == "// scenario:" + scenario;
      continue;
    }
    if (!inside) continue;
    if (line.ends_with(",")) line.pop_back();
    out.push_back(line);
  }
  return out;
}

using Record = fake_claude::Record;
using fake_claude::wait_gone;

}  // namespace fake_cli
