// Times the Claude usage report (walk, whole-file reads, UTF-8 check, the "usage" lines parsed,
// sums, sort and blocks) over a folder of transcripts against `cat` of the same files into
// /dev/null, and prints the ratio as cat's time over ours (above 1 means faster than cat).
// Best of several runs, both from the page cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "accounts/claude_usage.hpp"

extern char** environ;

namespace {

double best_ms(int runs, const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void run_peer(std::vector<std::string> argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: usage_bench PROJECTS [RUNS]\n");
    return 2;
  }
  std::filesystem::path projects = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<std::string> cat = {"cat"};
  uintmax_t bytes = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(projects))
    if (e.is_regular_file()) {
      cat.push_back(e.path().string());
      bytes += e.file_size();
    }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  claude_usage::ClaudeUsage last;
  double ours = best_ms(runs, [&] { last = claude_usage::report(projects, now); });
  double peer = best_ms(runs, [&] { run_peer(cat); });
  std::printf("claude_usage: %zu transcripts, %.0f MB, %llu records in the last 24 h, $%.2f\n", cat.size() - 1,
              double(bytes) / 1e6, (unsigned long long)last.last_24h.messages, last.last_24h.cost_usd);
  std::printf("%-28s %9.1f ms   %-8s %9.1f ms   ratio %.2f (goal >= 0.33)\n", "claude_usage", ours, "cat", peer,
              peer / ours);
  return 0;
}
