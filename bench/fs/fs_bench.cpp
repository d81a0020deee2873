// Times search_in_files against `rg -F` and read_dir_tree against `find` on the same tree and
// prints each ratio as the peer's time over ours (above 1 means faster than the peer). Best of
// several runs.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "workspace/fs_ops.hpp"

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

// Runs a peer with its output thrown away, as its own work is all we time.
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

void report(const char* what, double ours, const char* peer, double theirs, double goal = 0) {
  std::printf("%-44s %9.1f ms   %-16s %9.1f ms   ratio %.2f", what, ours, peer, theirs, theirs / ours);
  if (goal > 0) std::printf(" (goal >= %.2f)", goal);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fs_bench TREE NEEDLE [RUNS]\n");
    return 2;
  }
  std::string tree = argv[1], needle = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;

  size_t hits = 0;
  double ours_cs = best_ms(runs, [&] {
    auto r = fs_ops::search_in_files(tree, needle, true);
    hits = r ? r->size() : 0;
    std::string out = fs_ops::to_json(*r).dump();
  });
  double rg_cs = best_ms(runs, [&] { run_peer({"rg", "-F", "--no-config", needle, tree}); });
  double ours_ci = best_ms(runs, [&] { std::string out = fs_ops::to_json(*fs_ops::search_in_files(tree, needle, false)).dump(); });
  double rg_ci = best_ms(runs, [&] { run_peer({"rg", "-F", "-i", "--no-config", needle, tree}); });
  double rg_one = best_ms(runs, [&] { run_peer({"rg", "-F", "-j1", "--no-config", needle, tree}); });

  // A walk takes some 50 ms, which one busy moment on a shared machine can double: four times
  // as many tries for it and for find.
  const int tree_runs = runs * 4;
  size_t bytes = 0;
  double ours_walk = best_ms(tree_runs, [&] { auto r = fs_ops::read_dir_tree(tree, 6); });
  // The answer as the command writes it, and as it was built before through a json value.
  double ours_tree = best_ms(tree_runs, [&] {
    auto r = fs_ops::read_dir_tree(tree, 6);
    bytes = fs_ops::to_json_text(*r, false).size();
  });
  double ours_tree_value = best_ms(tree_runs, [&] {
    auto r = fs_ops::read_dir_tree(tree, 6);
    std::string out = fs_ops::to_json(*r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  double find_tree = best_ms(tree_runs, [&] { run_peer({"find", tree}); });

  std::printf("files with hits: %zu, tree answer: %zu bytes of JSON\n", hits, bytes);
  report("search_in_files (case-sensitive)", ours_cs, "rg -F", rg_cs, 0.8);
  report("search_in_files (ignoring case)", ours_ci, "rg -F -i", rg_ci, 0.8);
  report("search_in_files (case-sensitive)", ours_cs, "rg -F -j1", rg_one);
  report("read_dir_tree (depth 6)", ours_walk, "find", find_tree, 0.83);
  report("read_dir_tree (depth 6, answer as JSON text)", ours_tree, "find", find_tree, 0.83);
  report("read_dir_tree (depth 6, through a json value)", ours_tree_value, "find", find_tree);
  return 0;
}
