// The embedded interface table: built from dist/ at build time, checked against dist/ with
// the brotli and openssl command-line tools; and the generator run on a small fixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "core/embedded_assets.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;
using test_support::write_file;

namespace {

// Decompresses with the command-line tool, through a file in a fresh directory. A failure is
// reported with EXPECT because ASSERT can only be used in functions that return void.
std::string brotli_decompress(const std::string& compressed) {
  auto dir = test_support::fresh_dir("br");
  write_file(dir / "x.br", compressed);
  auto r = run({"brotli", "-d", "-c", (dir / "x.br").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string openssl_source(const fs::path& file) {
  // The path is passed as $1 and not pasted into the script, so spaces or quotes in it do no harm;
  // the "sh" before it fills $0. -w0 keeps base64 from breaking the line.
  auto r = run({"sh", "-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "sh", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return "'sha256-" + r.out + "'";
}

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Maps paths as the table spells them, with a leading "/" and forward slashes, to the files on
// disk. Without a dist directory the map is empty, and the tests then expect an empty table.
std::map<std::string, fs::path> files_of(const fs::path& dist) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) out["/" + fs::relative(e.path(), dist).generic_string()] = e.path();
  return out;
}

bool is_script(const std::string& path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

}  // namespace

TEST(EmbeddedAssets, TableHoldsExactlyTheBytesOfDist) {
  auto files = files_of(test_paths::DIST_DIR);
  auto entries = embedded_assets::iter();
  EXPECT_EQ(entries.size(), files.size());
  // The table counts as built exactly when dist holds files, so this test holds both with and
  // without a built interface.
  EXPECT_EQ(embedded_assets::built(), !files.empty());
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string path(e.path);
    ASSERT_TRUE(files.contains(path)) << path;
    seen.insert(path);
    std::string original = read_file(files[path]);
    EXPECT_EQ(brotli_decompress(std::string(e.compressed.begin(), e.compressed.end())), original) << path;
    // iter() gives the stored bytes, while get() finds the entry by its path and decompresses it.
    // Both ways have to lead to the same file.
    auto got = embedded_assets::get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(text(*got), original) << path;
  }
  // An entry listed twice could hide a file left out while the totals still agree; the set of
  // distinct paths rules that out.
  EXPECT_EQ(seen.size(), files.size());
}

TEST(EmbeddedAssets, OneScriptHashPerScriptMatchingOpenssl) {
  auto files = files_of(test_paths::DIST_DIR);
  // A multiset, because two scripts with equal contents have equal hashes and are expected twice.
  std::multiset<std::string> expected;
  for (auto& [path, file] : files)
    if (is_script(path)) expected.insert(openssl_source(file));
  auto hashes = embedded_assets::csp_hashes();
  std::multiset<std::string> got(hashes.begin(), hashes.end());
  EXPECT_EQ(got, expected);
  // 32 bytes of SHA-256 are 44 characters in base64; with "sha256-" and the two quotes that makes
  // 53.
  for (auto& h : got) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(EmbeddedAssets, UnknownPathsAnswerIndexHtml) {
  auto index = embedded_assets::serve("/index.html");
  EXPECT_FALSE(index.fallback);
  EXPECT_EQ(index.mime, "text/html");
  if (embedded_assets::built()) {
    EXPECT_EQ(text(index.body), read_file(fs::path(test_paths::DIST_DIR) / "index.html"));
  } else {
    EXPECT_NE(text(index.body).find("interface was not built"), std::string::npos);
  }
  // A wrong letter case, a trailing slash, a directory, an empty path and an escaped one all get
  // the index page. The answer's path names the page that was served, not the one asked for, and
  // the fallback flag tells the two apart.
  for (auto path : {"/nope", "/Index.html", "/index.html/", "/assets/", "", "/%2e%2e/etc/passwd"}) {
    auto s = embedded_assets::serve(path);
    EXPECT_TRUE(s.fallback) << path;
    EXPECT_EQ(s.path, "/index.html") << path;
    EXPECT_EQ(s.body, index.body) << path;
  }
  // A path without its leading "/" is looked up with it.
  auto bare = embedded_assets::serve("index.html");
  EXPECT_FALSE(bare.fallback);
  EXPECT_EQ(bare.body, index.body);
  // get() itself compares byte for byte and adds nothing.
  EXPECT_FALSE(embedded_assets::get("/Index.html"));
  EXPECT_FALSE(embedded_assets::get("index.html"));
}

// The generator on a fixture with enough paths to need several displacement buckets: every
// path lands on its own slot through the runtime's lookup hash, every slot decompresses to
// its file, and the page's inline script gets its hash.
TEST(EmbeddedAssets, GeneratorBuildsACollisionFreeTable) {
  auto root = test_support::fresh_dir("gen");
  auto dist = root / "dist";
  const std::string inline_script = "console.log('boot')";
  // One script is inline and one refers to a file. The inline text has to be hashed from the page
  // itself.
  write_file(dist / "index.html", "<!doctype html><script>" + inline_script +
                                      "</script><script type=\"module\" src=\"/assets/index-AbCd.js\"></script>");
  write_file(dist / "assets/index-AbCd.js", "export const x = 1;\n");
  write_file(dist / "assets/worker.mjs", std::string(10000, 'w'));
  write_file(dist / "assets/empty.js", "");
  // Sizes run from 0 to 273 bytes in steps of 7, so f0.woff2 is empty, like empty.js.
  for (int i = 0; i < 40; ++i) write_file(dist / ("fonts/f" + std::to_string(i) + ".woff2"), std::string(size_t(i) * 7, char('a' + i % 26)));
  auto out = root / "out";
  auto r = run({test_paths::ASSET_GEN, dist.string(), out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string cpp = read_file(out / "embedded_assets_table.cpp");
  std::string blob = read_file(out / "embedded_assets.blob");

  std::smatch m;
  // Reads key, bucket count, entry count and hash count from the generated source. These patterns
  // follow the generator's exact spelling, so a change to its output has to be made here too.
  ASSERT_TRUE(std::regex_search(cpp, m, std::regex(R"(static const Table t\{(\d+)ULL, disps, (\d+), entries, (\d+), script_hashes, (\d+))")));
  uint64_t key = std::stoull(m[1]);
  size_t disp_count = std::stoul(m[2]), count = std::stoul(m[3]);
  // The page, three scripts and 40 fonts.
  EXPECT_EQ(count, 44u);
  EXPECT_EQ(std::stoul(m[4]), 3u);
  // 44 paths at five to a bucket, rounded up, are 9 buckets.
  EXPECT_EQ(disp_count, 9u);  // about five paths per bucket
  std::vector<std::pair<uint32_t, uint32_t>> disps;
  ASSERT_TRUE(std::regex_search(cpp, m, std::regex(R"(const uint32_t disps\[\]\[2\] = \{([^;]*)\};)")));
  std::string dtext = m[1];
  std::regex pair(R"(\{(\d+)u, (\d+)u\})");
  for (std::sregex_iterator it(dtext.begin(), dtext.end(), pair), end; it != end; ++it)
    disps.push_back({uint32_t(std::stoul((*it)[1])), uint32_t(std::stoul((*it)[2]))});
  ASSERT_EQ(disps.size(), disp_count);

  size_t index = 0;
  std::set<std::string> paths;
  std::regex entry(R"re(\{"(/[^"]*)", (\d+), (\d+)u, (\d+)u\})re");
  // Entries are met in table order, so the running index is the slot that the entry occupies.
  for (std::sregex_iterator it(cpp.begin(), cpp.end(), entry), end; it != end; ++it, ++index) {
    std::string path = (*it)[1];
    paths.insert(path);
    auto h = embedded_assets::phf::hash(key, path);
    // One part of the hash picks the bucket, and the bucket's pair of displacements then moves the
    // path to its slot. As the result has to equal the entry's own position, no two paths can
    // share a slot.
    auto [d1, d2] = disps[h.g % disp_count];
    EXPECT_EQ(embedded_assets::phf::index(h, d1, d2, count), index) << path;
    // The third and fourth groups are the offset and length of the compressed bytes in the blob.
    std::string compressed = blob.substr(std::stoull((*it)[3]), std::stoull((*it)[4]));
    EXPECT_EQ(brotli_decompress(compressed), read_file(dist / path.substr(1))) << path;
  }
  // Shows that the pattern matched all the entries; a path in an unexpected form would otherwise
  // be skipped unnoticed.
  EXPECT_EQ(index, count);
  EXPECT_EQ(paths.size(), count);

  // Written to a file of its own so that openssl hashes exactly the text between the tags.
  write_file(root / "inline.js", inline_script);
  EXPECT_NE(cpp.find(openssl_source(root / "inline.js")), std::string::npos);
  EXPECT_NE(cpp.find(openssl_source(dist / "assets/worker.mjs")), std::string::npos);

  // A second run over unchanged files rewrites nothing.
  auto before = fs::last_write_time(out / "embedded_assets_table.cpp");
  r = run({test_paths::ASSET_GEN, dist.string(), out.string()});
  EXPECT_EQ(r.exit_code, 0);
  // An unchanged time keeps a build that goes by file times from compiling the table again.
  EXPECT_EQ(fs::last_write_time(out / "embedded_assets_table.cpp"), before);
}

TEST(EmbeddedAssets, GeneratorWithoutDistBuildsAnEmptyTable) {
  auto root = test_support::fresh_dir("gen");
  // A missing dist is not an error: the generator exits with 0 and writes a table with no entries
  // and no hashes.
  auto r = run({test_paths::ASSET_GEN, (root / "missing").string(), (root / "out").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto cpp = read_file(root / "out" / "embedded_assets_table.cpp");
  EXPECT_NE(cpp.find("entries, 0, script_hashes, 0"), std::string::npos) << cpp;
}
