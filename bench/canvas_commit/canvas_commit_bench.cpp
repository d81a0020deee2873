// A 60 MiB batch through canvix_state::commit_at (its own connection, the full JSON check, one
// transaction) beside the sqlite3 shell upserting the same four texts, read from files, in one
// transaction. Rounds alternate between the two so that a busy machine slows both alike; the
// medians are compared, the shell's time over ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "canvas/canvix_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A design document as the studio writes one: layers with names and numbers, and embedded
// pictures as long base64 data URLs, which make up most of its size.
std::string document(size_t target, unsigned seed) {
  static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "{\"version\":3,\"layers\":[";
  unsigned x = seed * 2654435761u + 1;
  for (int i = 0; out.size() < target - 2048; ++i) {
    if (i) out += ',';
    out += "{\"id\":\"layer-" + std::to_string(i) + "\",\"x\":" + std::to_string(i * 13 % 997) +
           ".5,\"y\":-" + std::to_string(i * 7 % 311) + ",\"visible\":true,\"name\":\"Layer \\\"" +
           std::to_string(i) + "\\\"\",\"src\":\"data:image/png;base64,";
    size_t chunk = std::min<size_t>(256 * 1024, target - 2048 - out.size());
    for (size_t k = 0; k < chunk; ++k) {
      x = x * 1103515245u + 12345u;
      out += b64[(x >> 16) & 63];
    }
    out += "\"}";
  }
  out += "]}";
  return out;
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: canvas_commit_bench WORKDIR [ROUNDS]\n");
    return 2;
  }
  fs::path work = argv[1];
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  std::vector<canvix_state::StateWrite> batch = {
      {"canvix.projects", "{\"registry\":[{\"id\":\"" + id + "\",\"name\":\"Poster\",\"kind\":\"design\"}]}"},
      {"canvix.project." + id, document(30u << 20, 1)},
      {"canvix.fx." + id, document(20u << 20, 2)},
      {"canvix.model." + id, document(10u << 20, 3)},
  };
  size_t total = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    total += batch[i].value->size();
    write(work / ("v" + std::to_string(i)), *batch[i].value);
  }
  // The peer's script: the same upserts of the same texts, read by the shell from the files.
  std::string script = "BEGIN;";
  for (size_t i = 0; i < batch.size(); ++i)
    script += "INSERT INTO app_state (key,value) VALUES ('" + batch[i].key + "', CAST(readfile('" +
              (work / ("v" + std::to_string(i))).string() + "') AS TEXT)) ON CONFLICT(key) DO UPDATE SET value=excluded.value;";
  script += "COMMIT;";
  write(work / "peer.sql", script);

  const char* schema = "CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
  fs::path ours_db = work / "ours.db", peer_db = work / "peer.db";
  if (sh("sqlite3 '" + ours_db.string() + "' '" + schema + "'") != 0 ||
      sh("sqlite3 '" + peer_db.string() + "' '" + schema + "'") != 0) {
    std::fprintf(stderr, "[bench] sqlite3 shell not available\n");
    return 1;
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto done = canvix_state::commit_at(ours_db.string(), batch);
    ours.push_back(ms_since(t0));
    if (!done) {
      std::fprintf(stderr, "[bench] commit failed: %s\n", done.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (sh("sqlite3 '" + peer_db.string() + "' < '" + (work / "peer.sql").string() + "'") != 0) return 1;
    peer.push_back(ms_since(t0));
  }
  double o = median(ours), p = median(peer);
  std::printf("batch: %.1f MiB in %zu writes, %d rounds\n", double(total) / 1048576.0, batch.size(), rounds);
  std::printf("canvix_state commit: %.0f ms (median)\n", o);
  std::printf("sqlite3 shell:       %.0f ms (median)\n", p);
  // The peer's time over ours: above 1 means faster than the peer; the goal is at least 0.5.
  std::printf("ratio: %.2f (goal >= 0.50)\n", p / o);
  return 0;
}
