// A note save (the statement the page runs when the editor saves a note, committed on its own)
// in an archive of 100,000 notes beside the same save in one of 1,000. Both databases are made by
// the application's own code (db::open, the compiled-in migrations) and filled through the notes'
// triggers. Saves alternate between the two, so a busy machine slows both alike. Each ratio is the
// small archive's time over the large one's: 1 means a save does not grow with the archive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Deterministic text from a vocabulary of a few thousand made-up words, so that the index holds
// many distinct terms as a real archive's does.
class Prose {
 public:
  explicit Prose(unsigned seed) : rng_(seed) {
    static const char* const syllables[] = {"ka", "lo", "mi", "ren", "sta", "vo", "dur", "el",
                                            "ith", "ga", "nor", "pe", "qui", "ta", "zu", "bri"};
    for (unsigned i = 0; i < kWords; ++i) {
      std::string word;
      unsigned x = i * 2654435761u;
      for (unsigned k = 0; k < 2 + i % 3; ++k, x /= 16) word += syllables[x % 16];
      words_.push_back(word);
    }
  }
  std::string text(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += words_[pick_(rng_)];
    }
    return out;
  }

 private:
  static constexpr unsigned kWords = 4000;
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::uniform_int_distribution<size_t> pick_{0, kWords - 1};
};

std::string note_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "N%07d", i);
  return id;
}

std::string blocks_of(const std::string& text) { return R"([{"type":"paragraph","content":")" + text + R"("}])"; }

struct Archive {
  int notes;
  db::Connection conn;
  std::vector<double> saves;
};

Result<Archive> make_archive(const fs::path& dir, int notes, Prose& prose) {
  auto conn = db::open(dir / ("vorne-" + std::to_string(notes) + ".db"), db::OpenMode::CreateOrOpen);
  if (!conn) return fail(conn.error());
  if (auto done = migrations::apply(*conn); !done) return fail(done.error());
  auto t0 = Clock::now();
  auto filled = db::transaction(*conn, [&](db::Connection& c) -> Status {
    // The page's insert, with its columns in its order.
    auto stmt = db::prepare(c,
                            "INSERT INTO notes (id, title, blocks_json, plaintext, parent_id, kind, location, "
                            "collection_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, 'note', '', NULL, ?5, ?5)");
    if (!stmt) return fail(stmt.error());
    for (int i = 0; i < notes; ++i) {
      std::string text = prose.text(60);
      if (auto bound = stmt->bind_all({note_id(i), prose.text(4), blocks_of(text), text, int64_t{i}}); !bound) return bound;
      if (auto step = stmt->step(); !step) return fail(step.error());
      if (auto reset = stmt->reset(); !reset) return reset;
    }
    return {};
  });
  if (!filled) return fail(filled.error());
  double took = ms_since(t0);
  std::printf("filled %7d notes through the triggers: %9.1f ms (%.1f us a note)\n", notes, took, took * 1000 / notes);
  return Archive{notes, std::move(*conn), {}};
}

Status save_one(Archive& archive, Prose& prose, std::mt19937& rng, int64_t when) {
  std::string text = prose.text(60);
  std::string id = note_id(std::uniform_int_distribution<int>(0, archive.notes - 1)(rng));
  auto t0 = Clock::now();
  auto changed = db::execute(archive.conn,
                             "UPDATE notes SET title = $1, blocks_json = $2, plaintext = $3, updated_at = $4 WHERE id = $5",
                             {prose.text(4), blocks_of(text), text, when, id});
  archive.saves.push_back(ms_since(t0));
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail("no note " + id);
  return {};
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: note_save_bench WORK_DIR [SAVES]\n");
    return 2;
  }
  fs::path dir = argv[1];
  int saves = argc > 2 ? std::atoi(argv[2]) : 300;

  Prose prose(7);
  std::mt19937 rng(11);
  std::printf("note_save: a note save (title, blocks and text, committed) by archive size\n");
  std::printf("(ratio: the save's time at 1,000 notes over its time at 100,000; goal >= 0.67, within 1.5 times)\n");
  auto small = make_archive(dir, 1000, prose);
  if (!small) {
    std::fprintf(stderr, "[note_save] %s\n", small.error().c_str());
    return 1;
  }
  auto large = make_archive(dir, 100000, prose);
  if (!large) {
    std::fprintf(stderr, "[note_save] %s\n", large.error().c_str());
    return 1;
  }
  // Warm-up saves are not counted.
  for (int i = 0; i < saves + 20; ++i) {
    for (Archive* a : {&*small, &*large}) {
      if (auto done = save_one(*a, prose, rng, 1000000 + i); !done) {
        std::fprintf(stderr, "[note_save] %s\n", done.error().c_str());
        return 1;
      }
      if (i < 20) a->saves.clear();
    }
  }
  for (auto [label, p] : {std::pair{"median", 0.5}, std::pair{"90th percentile", 0.9}, std::pair{"99th percentile", 0.99}}) {
    double big = percentile(large->saves, p), little = percentile(small->saves, p);
    std::printf("note save at 100,000 notes, %-16s %8.3f ms   at 1,000 notes %8.3f ms   ratio %.2f%s\n", label, big,
                little, little / big, p == 0.5 ? " (goal >= 0.67)" : "");
  }
  return 0;
}
