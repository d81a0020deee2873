// The wiki vault browser through the dispatcher: a small vault made on disk per test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "agents/pi_engine.hpp"
#include "core/app_paths.hpp"
#include "fake_claude.hpp"
#include "util/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvVar;

// A success becomes "resolved: " plus its JSON, so a test that expects an error fails on it and
// prints the value that came back instead.
std::string error_of(const Result<json>& r) { return r ? "resolved: " + r->dump() : r.error(); }

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

// Sets access and modification time alike. The milliseconds are split for timespec:
// 1'700'000'000'010 gives 1'700'000'000 s and 10'000'000 ns. The ASSERT leaves only this helper,
// so after a failure the calling test runs on. Call it after the file is written, since a later
// write would move the time again.
void set_mtime_ms(const fs::path& path, std::uint64_t ms) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = time_t(ms / 1000);
  t[0].tv_nsec = t[1].tv_nsec = long(ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PiVault, TitlesAndKeys) {
  // Only a single "#" followed by a space and some text counts as a title, and it need not be the
  // first heading: "## Sub" is passed over. The third text holds four near misses, so it ends in
  // the fallback.
  struct TitleCase {
    std::string text, expected;
  } titles[] = {
      {"## Sub\n\n# Real title\n", "Real title"},
      {"  #   Spaced  \r\nbody", "Spaced"},
      {"#NoSpace\n##Two\n# \n#\tTab\n", "fallback"},
      {"\u00a0# Über\u00a0\n", "Über"},
      {"", "fallback"},
  };
  for (auto& c : titles) EXPECT_EQ(pi_engine::page_title(c.text, "fallback"), c.expected) << c.text;
  std::string late;
  for (int i = 0; i < 40; ++i) late += "line\n";
  EXPECT_EQ(pi_engine::page_title(late + "# Too late\n", "fallback"), "fallback");
  EXPECT_EQ(pi_engine::page_title(std::string(39, '\n') + "# Just in\n", "fallback"), "Just in");

  // Hyphens, underscores and runs of white space, Unicode spaces included, become one space; other
  // punctuation vanishes without leaving one, so "Q&A" gives "qa". In "a - & - b" the gaps on both
  // sides of the dropped "&" still merge into one. Lower-casing depends on position: the last Σ
  // becomes ς, the others σ.
  struct KeyCase {
    std::string text, expected;
  } keys[] = {
      {"My Page-Name", "my page name"},
      {"my_page  name", "my page name"},
      {"Q&A: Intro", "qa intro"},
      {"  - lead and trail _ ", "lead and trail"},
      {"a - & - b", "a b"},
      {"?!", ""},
      {"ÜBER Straße", "über straße"},
      {"Ünïcode\u3000Wörter", "ünïcode wörter"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"café\u00a0٣", "café ٣"},
  };
  for (auto& c : keys) EXPECT_EQ(pi_engine::norm_key(c.text), c.expected) << c.text;
}

TEST(PiVault, WorkspacePathNamesAndMakesTheVault) {
  auto data = app_paths::data_dir();
  // A blank root means the default folder, but a root with text in it keeps its outer spaces: "
  // team " is a folder of that exact name under the data folder. The command also creates the
  // folder, which the directory check below relies on.
  struct Case {
    std::string root;
    fs::path expected;
  } cases[] = {
      {"", data / "command-center"},
      {" \t", data / "command-center"},
      {" team ", data / " team "},
  };
  for (auto& c : cases) {
    auto r = test_support::call("cc_workspace_path", {{"wikiRoot", c.root}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected.string());
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  auto absolute = test_support::fresh_dir("abs") / "v";
  EXPECT_EQ(*test_support::call("cc_workspace_path", {{"wikiRoot", absolute.string()}}), absolute.string());
  EXPECT_TRUE(fs::is_directory(absolute));

  // A file in the way.
  auto blocked = test_support::fresh_dir("blocked");
  // A regular file stands where the vault's parent folder should be, so the folder cannot be made.
  // Only cc_workspace_path reports that; the graph and the page list answer as for an empty vault.
  test_support::write_file(blocked / "file", "x");
  auto r = test_support::call("cc_workspace_path", {{"wikiRoot", (blocked / "file/v").string()}});
  EXPECT_TRUE(error_of(r).starts_with("create vault dir: ")) << error_of(r);
  EXPECT_EQ(*test_support::call("cc_vault_graph", {{"wikiRoot", (blocked / "file/v").string()}}),
            (json{{"nodes", json::array()}, {"edges", json::array()}}));
  EXPECT_EQ(*test_support::call("cc_vault_pages", {{"wikiRoot", (blocked / "file/v").string()}, {"limit", 5}}),
            json::array());
}

TEST(PiVault, GraphOfPagesAndLinks) {
  auto vault = test_support::fresh_dir("graph-vault");
  // No wiki folder yet: empty.
  auto empty = test_support::call_text("cc_vault_graph", {{"wikiRoot", vault.string()}});
  // Compared as raw text because the order of keys matters here: a parsed nlohmann::json object
  // sorts its keys and would put "edges" first.
  EXPECT_EQ(empty.value_or("failed"), R"({"nodes":[],"edges":[]})");

  auto wiki = vault / ".llm-wiki/wiki";
  // Eight links, three edges. The first two have the same key once the label and "#sec" are cut,
  // and give one edge to b. "gamma_page" and "d3" are found by file name, as neither page has a
  // matching heading. "Alpha Page" and "a" are the page itself, and "Nowhere" and "d4" match no
  // node.
  put(wiki / "a.md",
      "## Sub\n\n# Alpha Page\n[[Beta Page|shown]] [[beta-page#sec]] [[ gamma_page ]] [[Alpha Page]] [[a]]"
      " [[Nowhere]] [[ d3 ]] [[d4]]\n");
  // Blank targets and a link without its closing brackets are ignored, which leaves "gamma page"
  // as the one edge from b.
  put(wiki / "notes/b.md", "# Beta Page\n[[ ]] [[|x]] [[gamma page]] [[unclosed\n");
  put(wiki / "notes/gamma_page.md", "no heading\n#nope\n");
  // This title has the same key as that of notes/b.md, so the two pages compete for "beta page".
  // Both links here lead to a and count once.
  put(wiki / "notes/deep/b2.md", "# beta page\n[[Alpha Page]] [[alpha page]]");
  // Three folders below the wiki folder is the deepest level read; d4.md, one further down, gets
  // no node.
  put(wiki / "l1/l2/l3/d3.md", "# Three down\n");
  put(wiki / "l1/l2/l3/l4/d4.md", "# Four down\n");
  // The extension must be ".md" in lower case, so this file is no page.
  put(wiki / "upper.MD", "# not a page\n");
  put(wiki / "notes.txt", "[[a]]");
  // The byte 0xff is not valid UTF-8. The page keeps its node, but its text counts as empty: the
  // title falls back to the file name and [[a]] gives no edge.
  put(wiki / "bad.md", std::string("# Bad \xff\n[[a]]"));
  // Pages that are pipes, directly or through a link, are read as empty, not waited on.
  ASSERT_EQ(::mkfifo((wiki / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((vault / "outside-pipe").c_str(), 0600), 0);
  fs::create_symlink(vault / "outside-pipe", wiki / "linked.md");
  fs::create_directories(vault / "elsewhere");
  put(vault / "elsewhere/target.md", "# Through a link\n[[a]]\n");
  fs::create_symlink(vault / "elsewhere", wiki / "dirlink");

  auto r = test_support::call("cc_vault_graph", {{"wikiRoot", vault.string()}});
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, json> nodes;
  for (auto& n : (*r)["nodes"]) nodes[n["id"]] = n;
  // The eight are a, b, gamma_page, b2, d3, bad, pipe and linked.
  EXPECT_EQ(nodes.size(), 8u) << r->dump();
  EXPECT_EQ(nodes["a"], (json{{"id", "a"}, {"title", "Alpha Page"}, {"kind", "wiki"}, {"path", (wiki / "a.md").string()}}));
  // The kind is the name of the folder that directly holds the page, not the first one below the
  // wiki folder.
  EXPECT_EQ(nodes["b2"]["kind"], "deep");
  EXPECT_EQ(nodes["d3"]["title"], "Three down");
  EXPECT_EQ(nodes["d3"]["kind"], "l3");
  EXPECT_EQ(nodes["gamma_page"]["title"], "gamma_page");
  EXPECT_EQ(nodes["pipe"]["title"], "pipe");
  EXPECT_EQ(nodes["linked"]["title"], "linked");
  EXPECT_EQ(nodes["bad"]["title"], "bad");
  EXPECT_FALSE(nodes.contains("d4"));
  EXPECT_FALSE(nodes.contains("target"));  // behind a link to a folder

  std::vector<std::pair<std::string, std::string>> edges;
  for (auto& e : (*r)["edges"]) edges.emplace_back(e["from"], e["to"]);
  // Sorted so that the comparison does not depend on the order in which links are found.
  std::sort(edges.begin(), edges.end());
  // A title key is claimed by the first page in walk order: "beta page" stays with b.
  EXPECT_EQ(edges, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "b"}, {"a", "d3"}, {"a", "gamma_page"}, {"b", "gamma_page"}, {"b2", "a"}}));
  // Pages come before the folders below them, and deeper folders after their parents.
  std::vector<std::string> order;
  for (auto& n : (*r)["nodes"]) order.push_back(n["id"]);
  auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("a"), at("b"));
  EXPECT_LT(at("b"), at("b2"));
  EXPECT_LT(at("gamma_page"), at("b2"));
}

// Both dup.md files have the id "dup", so there are three nodes but edges are merged by id. The
// links to t from both files, "[[T]]" included, make one edge, and "[[dup]]" inside a dup page is
// a link to itself and is dropped. The edge from t comes first because top-level pages are walked
// first.
TEST(PiVault, EdgesArePairsOfIds) {
  auto vault = test_support::fresh_dir("dup-vault");
  auto wiki = vault / ".llm-wiki/wiki";
  put(wiki / "x/dup.md", "[[t]] [[T]]");
  put(wiki / "y/dup.md", "[[t]] [[dup]]");
  put(wiki / "t.md", "[[dup]]");
  auto r = test_support::call("cc_vault_graph", {{"wikiRoot", vault.string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["nodes"].size(), 3u);
  EXPECT_EQ((*r)["edges"], json::parse(R"([{"from":"t","to":"dup"},{"from":"dup","to":"t"}])")) << r->dump();
}

TEST(PiVault, GraphTextIsTheJsonDump) {
  pi_engine::CcGraph g;
  // Covers what the text writer must escape just as the library does: quote, backslash, tab, a
  // control byte, DEL, and characters of two, three and four UTF-8 bytes. With ascii on, the
  // four-byte one becomes a surrogate pair.
  g.nodes.push_back({"q\"uote\\", "tab\there\x01\x7f", "Über", "/p/\xf0\x9f\x98\x80 \u00e9\u4e2d"});
  g.nodes.push_back({"", "", "", ""});
  g.edges.push_back({"q\"uote\\", ""});
  for (bool ascii : {false, true})
    EXPECT_EQ(pi_engine::to_json_text(g, ascii),
              pi_engine::to_json(g).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace));
  EXPECT_EQ(pi_engine::to_json_text({}, false), R"({"nodes":[],"edges":[]})");
}

TEST(PiVault, PagesNewestFirstAtMostFifty) {
  auto vault = test_support::fresh_dir("pages-vault");
  auto wiki = vault / ".llm-wiki/wiki";
  for (int i = 0; i < 60; ++i) {
    put(wiki / "many" / ("p" + std::to_string(i) + ".md"), "# Page " + std::to_string(i) + "\n");
    // Each page is one second newer than the one before, so p59 is the newest. The extra 7 ms show
    // that times are not rounded to seconds: 1'000'000'000'000 + 59'000 + 7 = 1000000059007.
    set_mtime_ms(wiki / "many" / ("p" + std::to_string(i) + ".md"), 1'000'000'000'000ull + std::uint64_t(i) * 1000 + 7);
  }
  auto pages = test_support::call_text("cc_vault_pages", {{"wikiRoot", vault.string()}, {"limit", 500}});
  ASSERT_TRUE(pages);
  auto list = json::parse(*pages);
  ASSERT_EQ(list.size(), 50u);
  // Dumps are compared, not values, because nlohmann::json holds 1 and 1.0 to be equal; only the
  // text shows that mtime is written as a floating-point number.
  EXPECT_EQ(list[0].dump(), json::parse(R"({"kind":"many","mtime":1000000059007.0,"path":")" +
                                         (wiki / "many/p59.md").string() + R"(","title":"Page 59"})")
                                .dump());
  EXPECT_TRUE(pages->starts_with(R"([{"title":"Page 59","path":)")) << pages->substr(0, 80);
  // Of the pages p59 down to p0, the 50 kept end at p10.
  EXPECT_EQ(list[49]["title"], "Page 10");
  EXPECT_EQ(*test_support::call("cc_vault_pages", {{"wikiRoot", vault.string()}, {"limit", 0}}), json::array());
  EXPECT_EQ(test_support::call("cc_vault_pages", {{"wikiRoot", vault.string()}, {"limit", 3}})->size(), 3u);
}

TEST(PiVault, RecentArtifactsImagesFirstNewestFirst) {
  auto vault = test_support::fresh_dir("artifacts-vault");
  const std::uint64_t since = 1'700'000'000'000ull;
  // The offsets pin down the time limit: 1500 ms before `since` is still accepted, 2500 ms is not.
  // The paths pin down the walk: six folders down is read and seven is not, .previews is entered
  // while the other dot folders, node_modules and dist are skipped, and a dot file in an open
  // folder counts. Extensions match in either case.
  struct File {
    std::string path;
    std::int64_t offset;  // modification time relative to `since`, in ms
  } files[] = {
      {"img.PNG", 10},
      {"docs/report.HTML", 50},
      {"docs/clip.mp4", 20},
      {".previews/p.webp", 5},
      {"recent-enough.svg", -1500},
      {"too-old.png", -2500},
      {"node_modules/x.png", 100},
      {".hidden/x.png", 100},
      {".git/x.png", 100},
      {"dist/x.png", 100},
      {"notes.md", 100},
      {".dot.gif", 1},
      {"d1/d2/d3/d4/d5/d6/six.jpg", 2},
      {"d1/d2/d3/d4/d5/d6/d7/seven.jpg", 2},
  };
  for (auto& f : files) {
    put(vault / f.path, "x");
    set_mtime_ms(vault / f.path, std::uint64_t(std::int64_t(since) + f.offset));
  }
  auto r = test_support::call("cc_recent_artifacts",
                              {{"wikiRoot", vault.string()}, {"sinceMs", double(since) + 0.9}, {"limit", 500}});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> expected;
  // Images come before other files whatever their age: report.HTML is the newest match, yet
  // follows recent-enough.svg. "p" and "six.jpg" are short forms, replaced by their full paths
  // here and in the loop below.
  for (auto p : {"img.PNG", "p", "six.jpg", ".dot.gif", "recent-enough.svg", "docs/report.HTML", "docs/clip.mp4"})
    expected.push_back(std::string(p) == "p" ? (vault / ".previews/p.webp").string() : (vault / p).string());
  for (auto& p : expected)
    if (p.ends_with("six.jpg")) p = (vault / "d1/d2/d3/d4/d5/d6/six.jpg").string();
  EXPECT_EQ(r->get<std::vector<std::string>>(), expected);

  // At most 20; a limit of 0 gives nothing; a time of NaN or below zero means "all".
  for (int i = 0; i < 25; ++i) put(vault / "many" / ("m" + std::to_string(i) + ".png"), "x");
  EXPECT_EQ(test_support::call("cc_recent_artifacts", {{"wikiRoot", vault.string()}, {"sinceMs", -5}, {"limit", 500}})->size(), 20u);
  EXPECT_EQ(test_support::call("cc_recent_artifacts", {{"wikiRoot", vault.string()}, {"sinceMs", 0}, {"limit", 0}})->size(), 0u);
}

TEST(PiVault, ReadImageAsDataUrl) {
  auto dir = test_support::fresh_dir("images");
  // The base64 tool serves as an independent encoder; -w0 stops it from breaking the output into
  // lines.
  auto base64 = [](const fs::path& p) { return test_support::run({"base64", "-w0", p.string()}).out; };
  // Exactly the largest size accepted: the same bytes plus one "x" are refused below.
  std::string bytes(6'000'000, '\0');
  // The i / 251 term shifts the pattern as it goes, so that a block lost, repeated or swapped
  // while encoding would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 251);
  test_support::write_file(dir / "big.png", bytes);
  auto big = test_support::call("cc_read_image", {{"path", (dir / "big.png").string()}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->get<std::string>(), "data:image/png;base64," + base64(dir / "big.png"));

  test_support::write_file(dir / "bigger.png", bytes + "x");
  // Too large and of an unsupported type at once: the expected message shows that size is checked
  // before type.
  test_support::write_file(dir / "bigger.bmp", bytes + "x");
  test_support::write_file(dir / "x.bmp", "BM");
  test_support::write_file(dir / "x.JPEG", "\xff\xd8\xff\xe0 jpeg");
  test_support::write_file(dir / "x.svg", "<svg/>");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"bigger.png", "image too large"},
      {"bigger.bmp", "image too large"},
      {"x.bmp", "unsupported image type"},
      {"x.JPEG", "data:image/jpeg;base64," + base64(dir / "x.JPEG")},
      {"x.svg", "data:image/svg+xml;base64," + base64(dir / "x.svg")},
      {"missing.png", "No such file or directory"},
      {"pipe.png", "not a regular file"},
  };
  for (auto& c : cases) {
    auto r = test_support::call("cc_read_image", {{"path", (dir / c.name).string()}});
    EXPECT_EQ(r ? r->get<std::string>() : r.error(), c.expected) << c.name;
  }
}

TEST(PiVault, OpenPathStartsTheOpener) {
  auto bin = test_support::fresh_dir("opener-bin");
  auto log = bin / "log";
  // The script writes its arguments, each ended by a NUL, to a temporary file and then renames it.
  // Once the log exists it is therefore complete, and the wait below cannot read half of it.
  test_support::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + log.string() + ".tmp && mv " +
                                                  log.string() + ".tmp " + log.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The folder goes in front of the old PATH, which must stay because the script needs mv.
  EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));

  auto target = (bin / "some file.pdf").string();
  EXPECT_EQ(*test_support::call("cc_open_path", {{"path", target}, {"reveal", false}}), json(nullptr));
  // The command does not wait for the opener to finish, so the log is polled for, a minute at
  // most.
  for (int i = 0; i < 6000 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One NUL, at the very end, proves that the path arrived as a single argument in spite of its
  // space.
  EXPECT_EQ(test_support::read_file(log), target + std::string(1, '\0'));

  for (auto bad : {"-R", "relative/file.png", ""})
    EXPECT_EQ(error_of(test_support::call("cc_open_path", {{"path", bad}, {"reveal", false}})),
              "open failed: path is not absolute");
  // PATH now names just a folder that does not exist, so an xdg-open installed on the machine
  // cannot be found either.
  EnvVar no_path("PATH", bin.string() + "/nowhere");
  fs::remove(bin / "xdg-open");
  auto missing = test_support::call("cc_open_path", {{"path", target}, {"reveal", false}});
  EXPECT_TRUE(error_of(missing).starts_with("open failed: ")) << error_of(missing);
}

}  // namespace
