#pragma once
// The fake `claude` (tests/fakes/claude) for agent turn tests: where it is put, what it recorded
// of its last turn, and the stream lines it prints.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace fake_claude {

namespace fs = std::filesystem;

// Links the fake into `home`/.local/bin, a folder of every agent child's search path.
inline void install(const fs::path& home) {
  auto bin = home / ".local/bin";
  fs::create_directories(bin);
  fs::remove(bin / "claude");
  fs::create_symlink(fs::path(test_paths::FAKES) / "claude", bin / "claude");
}

// The standard-output lines of the "stream" scenario that are JSON, parsed, in order.
inline std::vector<nlohmann::json> stream_lines() {
  std::ifstream in(fs::path(test_paths::FAKES) / "../peers/agents/stream_lines.ts");
  std::vector<nlohmann::json> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("// lines:")) {
      inside = line == "// lines:begin";
      continue;
    }
    if (!inside) continue;
    if (line.ends_with(",")) line.pop_back();
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// What the fake wrote of its last turn into a FAKE_CLAUDE_RECORD folder.
struct Record {
  fs::path dir;

  bool started() const { return fs::exists(dir / "pid"); }
  std::string text(const char* name) const {
    auto s = test_support::read_file(dir / name);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::vector<std::string> args() const { return split(test_support::read_file(dir / "args")); }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out;
    for (auto& e : split(test_support::read_file(dir / "env"))) {
      auto eq = e.find('=');
      out[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return out;
  }
  std::string stdin_text() const { return test_support::read_file(dir / "stdin"); }

  static std::vector<std::string> split(const std::string& nul_separated) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = nul_separated.find('\0', start)) != std::string::npos; start = end + 1)
      out.push_back(nul_separated.substr(start, end - start));
    return out;
  }
};

// True once no live process has this pid (a zombie waiting for its reaper counts as gone).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

// Waits for the process to die; false when it is still alive after a minute (a hang guard).
inline bool wait_gone(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A time-out case against a fake that hangs: `call(limit)` runs the call under `limit` and
// answers its text. The fake has reached its hang once every file of `marks` holds a whole line
// (the last ones it writes before it sleeps). On a busy machine the fake may not even have got
// there when a short limit strikes, leaving nothing to check of the kill, so the call is made
// again with the limit doubled until the fake was hanging when its limit struck. Answers the
// text of that call.
template <class Call>
std::string time_out_hanging(const std::vector<fs::path>& marks, Call call) {
  auto whole_line = [](const fs::path& f) {
    auto s = fs::exists(f) ? test_support::read_file(f) : std::string();
    return s.size() > 1 && s.back() == '\n';
  };
  for (std::chrono::seconds limit(1);; limit *= 2) {
    for (auto& m : marks) fs::remove(m);
    std::string text = call(limit);
    bool hung = true;
    for (auto& m : marks) hung = hung && whole_line(m);
    if (hung || limit >= std::chrono::seconds(64)) return text;
  }
}

}  // namespace fake_claude
