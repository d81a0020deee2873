// Times cc_vault_graph's work (walk, read, titles, link keys, edges and the JSON answer) against
// ripgrep pulling out the same "[[...]]" links from the same folder, and prints the ratio as
// ripgrep's time over ours (above 1 means faster than ripgrep). Best of several runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agents/pi_engine.hpp"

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

// Runs the peer with its output thrown away, as its own work is all we time.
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
    std::fprintf(stderr, "usage: pi_vault_bench VAULT [RUNS]\n");
    return 2;
  }
  std::string vault = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  size_t nodes = 0, edges = 0, bytes = 0;
  double ours = best_ms(runs, [&] {
    auto g = pi_engine::vault_graph(vault);
    nodes = g.nodes.size();
    edges = g.edges.size();
    bytes = pi_engine::to_json_text(g, false).size();
  });
  double rg = best_ms(runs, [&] { run_peer({"rg", "--no-config", "-o", "\\[\\[[^]]*\\]\\]", vault + "/.llm-wiki/wiki"}); });
  std::printf("cc_vault_graph: %zu pages, %zu edges, %zu bytes of JSON\n", nodes, edges, bytes);
  std::printf("%-28s %9.1f ms   %-8s %9.1f ms   ratio %.2f (goal >= 0.33)\n", "cc_vault_graph", ours, "rg -o", rg,
              rg / ours);
  return 0;
}
