// "storage.set" through the broker on a storage file of about 1 MiB against python3 writing,
// flushing and renaming the same bytes; both medians of many rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/plugin_broker.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_scan.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fs::path work = argv[1];
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  fs::path pkg = work / "pkg";
  fs::create_directories(pkg);
  // The stream is a temporary that is destroyed at the end of this statement, so the manifest is
  // flushed and closed before `inspect_directory` reads the folder.
  std::ofstream(pkg / "vorne-plugin.json") << R"({"id":"bench","name":"Bench","version":"1.0.0","apiVersion":"1",)"
                                              R"("engines":{"vorne":"1"},"publisher":"Bench","permissions":["storage.plugin"]})";
  auto scan = plugin_runtime::inspect_directory(pkg.string());
  if (!scan) return std::fprintf(stderr, "%s\n", scan.error().c_str()), 1;
  // The install is given the fingerprint from the scan just made, so the package folder must not
  // change between the two calls.
  auto installed = plugin_runtime::install_directory(pkg.string(), (*scan)["fingerprint"].get<std::string>(), {"storage.plugin"});
  if (!installed) return std::fprintf(stderr, "%s\n", installed.error().c_str()), 1;
  // 16 values of 60 KiB: a store just under its 1 MiB limit.
  for (int i = 0; i < 16; ++i) {
    // The values add up to 16 * 61000 = 976000 bytes, which leaves 72576 bytes of 1 MiB for the
    // keys and the JSON around them.
    auto r = plugin_runtime::plugin_broker_call(
        "bench", "storage.set", {{"key", "k" + std::to_string(i)}, {"value", std::string(61000, char('a' + i))}});
    if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  }
  auto file = *plugin_runtime::storage_path("bench");
  std::printf("storage file: %ju bytes\n", std::uintmax_t(fs::file_size(file)));
  const int rounds = 200;
  std::vector<double> ours;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // `i % 16` reuses the keys filled above, so the store keeps its size. The letter makes each
    // write a real change: k0 holds 'a', then gets 'A' in round 0, 'Q' in round 16 and 'G' in
    // round 32.
    auto r = plugin_runtime::plugin_broker_call("bench", "storage.set",
                                                {{"key", "k" + std::to_string(i % 16)}, {"value", std::string(61000, char('A' + i % 26))}});
    // The clock stops before the result is checked, so only the call and the building of its
    // arguments are timed.
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  }
  std::sort(ours.begin(), ours.end());
  // With 200 sorted times this is index 100, the upper of the two middle values; the script picks
  // its medians the same way.
  double o = ours[rounds / 2];
  // The quoted 'PY' keeps the shell from expanding anything in the script. The script reads the
  // storage file after our last round, writes its copies into the same folder, and alternates the
  // two variants so that both meet similar disk conditions.
  std::string cmd = "python3 - '" + file.string() + "' " + std::to_string(rounds) + R"( <<'PY'
import os, sys, time
path, rounds = sys.argv[1], int(sys.argv[2])
data = open(path, 'rb').read()
d = os.path.dirname(path)
plain, synced = [], []
for i in range(rounds):
    for times, flush_dir in ((plain, False), (synced, True)):
        t0 = time.perf_counter()
        tmp = os.path.join(d, '.peer-tmp')
        with open(tmp, 'wb') as f:
            f.write(data); f.flush(); os.fsync(f.fileno())
        os.rename(tmp, os.path.join(d, 'peer.json'))
        if flush_dir:
            fd = os.open(d, os.O_RDONLY); os.fsync(fd); os.close(fd)
        times.append(time.perf_counter() - t0)
plain.sort(); synced.sort()
print(plain[len(plain) // 2], synced[len(synced) // 2])
PY)";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {0};
  // The script prints one line at its very end, so this read waits for all its rounds. If python3
  // cannot start, there is no output and the bench returns 1.
  if (!p || !std::fgets(buf, sizeof buf, p)) return 1;
  ::pclose(p);
  double peer = 0, peer_dir = 0;
  std::sscanf(buf, "%lf %lf", &peer, &peer_dir);
  std::printf("storage.set (read, replace one key, write 1 MiB, flush file and folder): %.2f ms median\n", o * 1000);
  std::printf("python3 write, flush and rename of the same bytes: %.2f ms median\n", peer * 1000);
  std::printf("  the same with the folder flushed after the rename, as ours does: %.2f ms median\n", peer_dir * 1000);
  // Above 1 means ours is faster: 2 ms for python against 4 ms for ours gives 0.50, just meeting
  // the goal.
  std::printf("ratio python/ours: %.2f (goal: at least 0.5, within 2x); with the folder flush: %.2f\n", peer / o,
              peer_dir / o);
  return 0;
}
