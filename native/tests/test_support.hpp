#pragma once
// Shared helpers for the native tests. Every test process runs with a private temporary HOME
// and XDG folders (set up before any test), so no test touches a real profile.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"
#include "test_paths.hpp"
#include "util/result.hpp"

namespace test_support {

// The temporary HOME of this test process.
std::filesystem::path home();
// A fresh empty directory under the temporary HOME.
std::filesystem::path fresh_dir(const std::string& hint = "dir");

struct Run {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};
// Runs a program with arguments (raw bytes allowed), feeding `input` on standard input.
Run run(const std::vector<std::string>& argv, const std::string& input = "",
        const std::vector<std::string>& extra_env = {});

// Calls a command as the page would and waits for its answer.
Result<nlohmann::json> call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                            const std::string& window = "main");

// Calls a command as the shells do and answers the JSON text they send on, key order included.
Result<std::string> call_text(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                              const std::string& window = "main");

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
