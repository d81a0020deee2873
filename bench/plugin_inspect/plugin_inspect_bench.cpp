// `plugin_inspect_directory` on a package at the limits (512 files, 25 MiB) against sha256sum
// reading the same files, each the median of several runs with a warm page cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/plugin_scan.hpp"

namespace {

double seconds_of(auto&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's order alone. With 7 rounds it picks index 3, the
// true middle; v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  const int rounds = 7;
  std::vector<double> ours, peer;
  std::string fingerprint;
  // NUL separators keep file names with spaces whole. The peer's time also includes starting the
  // shell, find and xargs.
  std::string peer_cmd = "cd '" + dir + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  // The two take turns within each round, so a slow spell of the machine falls on both.
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(seconds_of([&] {
      auto r = plugin_runtime::inspect_directory(dir);
      if (!r) {
        std::fprintf(stderr, "inspect failed: %s\n", r.error().c_str());
        // Ends the whole process, so a failed inspection never enters the median.
        std::exit(1);
      }
      fingerprint = (*r)["fingerprint"];
    }));
    peer.push_back(seconds_of([&] {
      if (std::system(peer_cmd.c_str()) != 0) std::exit(1);
    }));
  }
  double o = median(ours), p = median(peer);
  std::printf("plugin_inspect_directory: %.1f ms (fingerprint %s...)\n", o * 1000, fingerprint.substr(0, 12).c_str());
  std::printf("sha256sum over the same files: %.1f ms\n", p * 1000);
  // Above 1 means faster than sha256sum: 40 ms for it against 50 ms here gives 0.80, which meets
  // the goal.
  std::printf("ratio sha256sum/ours: %.2f (goal: at least 0.67, within 1.5x)\n", p / o);
  return 0;
}
