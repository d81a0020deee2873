#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "core/dispatcher.hpp"
#include "test_support.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "workspace/fs_ops.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::call;
using test_support::fresh_dir;
using test_support::write_file;

namespace {

class TreeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)call("path_exists", {{"path", "/"}});
    fs_ops::register_commands();
  }
};

std::vector<std::string> child_names(const json& node) {
  std::vector<std::string> out;
  for (const auto& c : node.at("children")) out.push_back(c.at("name"));
  return out;
}

const json& child(const json& node, const std::string& name) {
  for (const auto& c : node.at("children"))
    if (c.at("name") == name) return c;
  throw std::runtime_error("no child " + name);
}

// [path relative to root, line, column] for every hit, in answer order.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> hits(const json& answer, const fs::path& root) {
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
  for (const auto& f : answer) {
    std::string p = f.at("path");
    p = p.substr(root.string().size() + 1);
    for (const auto& m : f.at("matches")) out.emplace_back(p, m.at("line"), m.at("column"));
  }
  return out;
}

json search(const fs::path& root, const std::string& query, std::optional<bool> case_sensitive = std::nullopt,
            std::optional<uint64_t> max = std::nullopt) {
  json args{{"root", root.string()}, {"query", query}};
  if (case_sensitive) args["caseSensitive"] = *case_sensitive;
  if (max) args["maxResults"] = *max;
  auto r = call("search_in_files", args);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : json::array();
}

}  // namespace

TEST_F(TreeSearch, TreeOrderDepthAndIgnoredNames) {
  auto root = fresh_dir("tree");
  fs::create_directories(root / "Zeta" / "deep" / "deeper");
  fs::create_directories(root / "Beta");
  write_file(root / "alpha", "");
  write_file(root / "Zeta" / "deep" / "deeper" / "leaf.txt", "");
  fs::create_directories(root / "node_modules" / "pkg");
  fs::create_directories(root / "Build");
  write_file(root / ".DS_Store", "");
  write_file(root / "Zeta" / "dist", "a file named like build output is skipped too");

  auto tree = call("read_dir_tree", {{"path", root.string()}});
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->at("name"), root.filename().string());
  EXPECT_EQ(tree->at("path"), root.string());
  EXPECT_EQ(tree->at("is_dir"), true);
  EXPECT_EQ(child_names(*tree), (std::vector<std::string>{"Beta", "Build", "Zeta", "alpha"}));
  EXPECT_EQ(child(*tree, "alpha").at("children"), nullptr);
  EXPECT_EQ(child(*tree, "Zeta").at("path"), (root / "Zeta").string());
  EXPECT_EQ(child_names(child(*tree, "Zeta")), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(child_names(child(child(child(*tree, "Zeta"), "deep"), "deeper")), (std::vector<std::string>{"leaf.txt"}));

  // Names sort by their lowercase form, byte by byte, ASCII or not.
  auto mixed = fresh_dir("tree-sort");
  for (const char* n : {"Zed", "b", "_u", "Apple", "[x", "\xC3\xB6", "\xC3\x89" "clair", "\xC3\xA9" "cho"}) write_file(mixed / n, "");
  auto sorted = call("read_dir_tree", {{"path", mixed.string()}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(child_names(*sorted), (std::vector<std::string>{"[x", "_u", "Apple", "b", "Zed", "\xC3\xA9" "cho", "\xC3\x89" "clair",
                                                           "\xC3\xB6"}));

  // Depth 0 lists the root's entries; directories among them are not read.
  auto flat = call("read_dir_tree", {{"path", root.string()}, {"maxDepth", 0}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(child_names(*flat), (std::vector<std::string>{"Beta", "Build", "Zeta", "alpha"}));
  EXPECT_EQ(child(*flat, "Zeta").at("children"), json::array());
  // Depth 1: Zeta is read, its "deep" is listed but not read.
  auto one = call("read_dir_tree", {{"path", root.string()}, {"maxDepth", 1}});
  EXPECT_EQ(child(child(*one, "Zeta"), "deep").at("children"), json::array());

  // A folder named like an ignored one is listed in full when opened itself.
  auto build = fresh_dir("p") / "build";
  write_file(build / "out.o", "");
  auto own = call("read_dir_tree", {{"path", build.string() + "/"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->at("name"), "build");
  EXPECT_EQ(child(*own, "out.o").at("path"), build.string() + "/out.o");
}

TEST_F(TreeSearch, TreeEdgesAndLinkCycles) {
  auto root = fresh_dir("tree-edges");
  EXPECT_EQ(call("read_dir_tree", {{"path", (root / "missing").string()}}).error(),
            "path does not exist: " + (root / "missing").string());
  write_file(root / "file.txt", "x");
  auto file = call("read_dir_tree", {{"path", (root / "file.txt").string()}});
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (json{{"name", "file.txt"}, {"path", (root / "file.txt").string()}, {"is_dir", false}, {"children", nullptr}}));
  auto slash = fs_ops::read_dir_tree("/", 0);
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->name, "/");

  // A link back to an ancestor is shown as a directory but not walked again; a link to a
  // sibling directory is followed like a directory.
  fs::create_directories(root / "a" / "b");
  write_file(root / "other" / "o.txt", "");
  fs::create_directory_symlink("../..", root / "a" / "b" / "up");
  fs::create_directory_symlink("../other", root / "a" / "side");
  auto tree = fs_ops::read_dir_tree(root.string(), 1000);
  ASSERT_TRUE(tree);
  json j = fs_ops::to_json(*tree);
  const auto& up = child(child(child(j, "a"), "b"), "up");
  EXPECT_EQ(up.at("is_dir"), true);
  EXPECT_EQ(up.at("children"), json::array());
  EXPECT_EQ(child_names(child(child(j, "a"), "side")), (std::vector<std::string>{"o.txt"}));
}

TEST_F(TreeSearch, AnswersKeepTheirFieldOrder) {
  auto root = fresh_dir("order");
  write_file(root / "d" / "a.txt", "one\nsay hi\n");
  const std::string r = root.string();
  EXPECT_EQ(test_support::call_text("read_dir_tree", {{"path", r}}).value(),
            R"({"name":")" + root.filename().string() + R"(","path":")" + r + R"(","is_dir":true,"children":[)"
            R"({"name":"d","path":")" + r + R"(/d","is_dir":true,"children":[)"
            R"({"name":"a.txt","path":")" + r + R"(/d/a.txt","is_dir":false,"children":null}]}]})");
  EXPECT_EQ(test_support::call_text("search_in_files", {{"root", r}, {"query", "hi"}}).value(),
            R"([{"path":")" + r + R"(/d/a.txt","matches":[{"line":2,"column":5,"preview":"say hi"}]}])");
}

// However many threads search, the answer is the plain walk's, also where the limit cuts it off.
TEST_F(TreeSearch, SearchOnManyThreadsAnswersAsTheWalkDoes) {
  auto root = fresh_dir("parallel");
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  // Many small files in many folders, some with hits, in mixed case and with CRLF endings.
  for (int d = 0; d < 90; ++d) {
    for (int f = 0; f < 30; ++f) {
      std::string text;
      for (int l = 0, lines = int(next() % 12); l < lines; ++l) {
        uint32_t r = next() % 40;
        text += r == 0 ? "a Needle and a needle\r\n" : r == 1 ? "ÉNEEDLE é needle\n" : "plain words here\n";
      }
      write_file(root / ("d" + std::to_string(d / 10)) / ("e" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), text);
    }
  }
  // A few large files (one over the size limit), and binary files with the needle in them.
  std::string big;
  while (big.size() < fs_ops::SEARCH_FILE_LIMIT - 100) big += "filler line without it\n";
  write_file(root / "d3" / "big.txt", big + "needle at the end\n");
  write_file(root / "d3" / "too-big.txt", big + std::string(200, 'x') + "\nneedle\n");
  const char blob[] = "\xff\xfe needle \x00 needle";
  write_file(root / "d5" / "blob.bin", std::string(blob, sizeof blob - 1));
  write_file(root / "d5" / "nul.txt", std::string("needle\0needle\n", 14));

  for (bool cs : {true, false}) {
    auto all = fs_ops::search_in_files(root.string(), "needle", cs, 1'000'000, 1);
    ASSERT_TRUE(all);
    size_t total = 0;
    for (const auto& f : *all) total += f.matches.size();
    ASSERT_GT(total, 300u);
    for (size_t max : {size_t(1), size_t(2), size_t(37), size_t(150), total / 2, total - 1, total, total + 1,
                       fs_ops::DEFAULT_MAX_RESULTS}) {
      auto plain = fs_ops::search_in_files(root.string(), "needle", cs, max, 1);
      ASSERT_TRUE(plain);
      std::string want = fs_ops::to_json(*plain).dump();
      for (size_t workers : {size_t(0), size_t(2), size_t(8)}) {
        auto got = fs_ops::search_in_files(root.string(), "needle", cs, max, workers);
        ASSERT_TRUE(got);
        EXPECT_EQ(fs_ops::to_json(*got).dump(), want) << "case " << cs << ", max " << max << ", workers " << workers;
      }
    }
  }
}

TEST_F(TreeSearch, SearchHitsColumnsAndPreviews) {
  auto root = fresh_dir("search");
  write_file(root / "a.txt", "aaaa\n");
  write_file(root / "lines.txt", "one foo\r\nfoo two foo\nnothing\nlast foo");
  write_file(root / "wide.txt", "éé foo\n");
  write_file(root / "long.txt", std::string(1000, 'x') + "foo\r\n");

  EXPECT_EQ(hits(search(root, "aa"), root), (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{{"a.txt", 1, 1}, {"a.txt", 1, 3}}));
  auto foo = search(root, "foo");
  EXPECT_EQ(hits(foo, root), (std::vector<std::tuple<std::string, uint64_t, uint64_t>>{
                                 {"lines.txt", 1, 5}, {"lines.txt", 2, 1}, {"lines.txt", 2, 9}, {"lines.txt", 4, 6},
                                 {"long.txt", 1, 1001}, {"wide.txt", 1, 4}}));
  EXPECT_EQ(foo[0].at("matches")[0].at("preview"), "one foo");  // no "\r"
  EXPECT_EQ(foo[1].at("matches")[0].at("preview"), std::string(400, 'x'));
  EXPECT_EQ(foo[2].at("matches")[0].at("preview"), "éé foo");

  // Case: "Foo" ignores case unless asked not to; columns count characters of the compared form.
  auto cases = fresh_dir("case");
  write_file(cases / "c.txt", "FOO foo Foo\nİx Foo\n");
  using Hits = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;
  EXPECT_EQ(hits(search(cases, "Foo"), cases), (Hits{{"c.txt", 1, 1}, {"c.txt", 1, 5}, {"c.txt", 1, 9}, {"c.txt", 2, 5}}));
  EXPECT_EQ(hits(search(cases, "Foo", true), cases), (Hits{{"c.txt", 1, 9}, {"c.txt", 2, 4}}));

  // The limit cuts inside a file.
  auto many = fresh_dir("many");
  write_file(many / "m.txt", "x x\nx\nx x\n");
  auto capped = search(many, "x", std::nullopt, 3);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].at("matches").size(), 3u);
  EXPECT_EQ(search(many, "x", std::nullopt, 0), json::array());
}

TEST_F(TreeSearch, SearchAndCountSkipWhatTheyShould) {
  auto root = fresh_dir("skip");
  write_file(root / "B.txt", "needle");
  write_file(root / "a.txt", "needle");
  write_file(root / "sub" / "c.txt", "needle");
  write_file(root / "Build" / "kept.txt", "needle");
  write_file(root / "node_modules" / "dep.txt", "needle");
  write_file(root / ".DS_Store", "needle");
  write_file(root / "latin1.txt", "needle caf\xe9");
  write_file(root / "at-limit.txt", "needle" + std::string(2'000'000 - 6, ' '));
  write_file(root / "over-limit.txt", "needle" + std::string(2'000'000 - 5, ' '));
  fs::create_symlink(root / "a.txt", root / "link.txt");

  std::vector<std::string> paths, too_large;
  for (const auto& f : search(root, "needle")) {
    paths.push_back(f.at("path"));
    if (f.value("tooLarge", false)) {
      too_large.push_back(f.at("path"));
      EXPECT_EQ(f.at("matches"), json::array());
    }
  }
  auto p = [&](const char* rel) { return (root / rel).string(); };
  // A file over the limit is named as not searched, whatever it holds, so that no hit is not
  // taken for the text being nowhere.
  EXPECT_EQ(paths, (std::vector<std::string>{p("a.txt"), p("at-limit.txt"), p("B.txt"), p("Build/kept.txt"),
                                             p("over-limit.txt"), p("sub/c.txt")}));
  EXPECT_EQ(too_large, (std::vector<std::string>{p("over-limit.txt")}));
  EXPECT_EQ(search(root, "text that is nowhere").size(), 1u);
  EXPECT_EQ(call("count_files", {{"path", root.string()}}), json(7));

  auto build = fresh_dir("proj") / "build";
  write_file(build / "x.txt", "needle");
  EXPECT_EQ(search(build, "needle"), json::array());
  EXPECT_EQ(call("count_files", {{"path", build.string()}}), json(0));
  // Only the start's own name counts, not the folders above it.
  auto under = build / "app";
  write_file(under / "y.txt", "needle");
  EXPECT_EQ(search(under, "needle").size(), 1u);

  EXPECT_EQ(call("search_in_files", {{"root", p("nowhere")}, {"query", ""}}), json::array());
  EXPECT_EQ(call("search_in_files", {{"root", p("a.txt")}, {"query", "x"}}).error(), "not a directory");
  EXPECT_EQ(call("count_files", {{"path", p("a.txt")}}).error(), "not a directory");
}

namespace {

// Calls a command the way a shell that sends answers on as text does.
Result<std::string> call_as_text(const std::string& name, json args, bool ascii) {
  std::promise<Result<std::string>> answer;
  dispatcher::Call c;
  c.name = name;
  c.payload = std::move(args);
  c.resolve = [](Result<dispatcher::ojson>) { ADD_FAILURE() << "a text answer came as a json value"; };
  c.resolve_text = [&answer](Result<std::string> r) { answer.set_value(std::move(r)); };
  c.ascii_text = ascii;
  dispatcher::dispatch_or_reject(std::move(c));
  return answer.get_future().get();
}

std::string dumped(const nlohmann::ordered_json& value, bool ascii) {
  return value.dump(-1, ' ', ascii, json::error_handler_t::replace);
}

std::string utf8_of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace

TEST_F(TreeSearch, TreeTextIsTheJsonDumpByteForByte) {
  std::vector<std::string> names = {
      "plain", "", "quote\"d", "back\\slash", "a/b", "tab\there", "nl\nx", "cr\r", "\b\f", std::string("nul\0x", 5),
      "\x01\x1f", "del\x7f", "é", "€ sign", "line\xE2\x80\xA8sep", "😀 face", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "\xEF\xBF\xBD",
      // Invalid UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
      "bad\xff", "cut\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "mixed é \xfe \"",
  };
  // Every code point, in runs of 256, beside the awkward cases.
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp += 256) {
    std::string run;
    for (uint32_t c = cp; c < cp + 256; ++c)
      if (c < 0xD800 || c > 0xDFFF) run += utf8_of(c);
    names.push_back(run);
  }
  for (bool ascii : {false, true}) {
    for (const auto& n : names) {
      fs_ops::TreeNode leaf{n, "/p/" + n, false, std::nullopt};
      std::string got = fs_ops::to_json_text(leaf, ascii), want = dumped(fs_ops::to_json(leaf), ascii);
      if (got != want) {
        EXPECT_EQ(got, want) << "ascii " << ascii;  // the first difference is enough
        break;
      }
    }
  }

  // A tree on disk with such names, through the dispatcher as both shells receive it.
  auto root = fresh_dir("tree-text") / "ro\"ot é";
  for (const char* n : {"quote\"d", "back\\slash", "tab\tnl\n", "ctl\x01\x7f", "é", "😀", "bad\xff", "\xc3"}) {
    write_file(root / n, "");
    write_file(root / (std::string("dir ") + n) / n, "");
  }
  fs::create_directories(root / "empty");
  for (bool ascii : {false, true}) {
    auto tree = fs_ops::read_dir_tree(root.string());
    ASSERT_TRUE(tree);
    auto text = call_as_text("read_dir_tree", {{"path", root.string()}}, ascii);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, dumped(fs_ops::to_json(*tree), ascii));
    auto flat = call_as_text("read_dir_tree", {{"path", root.string()}, {"maxDepth", 0}}, ascii);
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, dumped(fs_ops::to_json(*fs_ops::read_dir_tree(root.string(), 0)), ascii));
    auto file = call_as_text("read_dir_tree", {{"path", (root / "é").string()}}, ascii);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, dumped(fs_ops::to_json(*fs_ops::read_dir_tree((root / "é").string())), ascii));
  }
  // Callers that take json values get the same value as before.
  auto value = call("read_dir_tree", {{"path", root.string()}});
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, fs_ops::to_json(*fs_ops::read_dir_tree(root.string())));

  // Errors arrive as the same texts on the text path.
  EXPECT_EQ(call_as_text("read_dir_tree", {{"path", (root / "missing").string()}}, true).error(),
            "path does not exist: " + (root / "missing").string());
  EXPECT_EQ(call_as_text("read_dir_tree", json::object(), true).error(),
            "invalid args `path` for command `read_dir_tree`: command read_dir_tree missing required key path");
}

namespace {

// What a search that ignores case answers, written the plain way: the lowercase needle in the
// text's lowercase form, line by line, hits not overlapping, columns counting characters of
// that form, previews from the text itself; text that is not UTF-8 has no hits.
std::vector<fs_ops::SearchMatch> lowered_copy_hits(const std::string& text, const std::string& query) {
  std::vector<fs_ops::SearchMatch> out;
  if (!utf8::is_valid(text)) return out;
  std::string needle = text::to_lower(query), lowered = text::to_lower(text);
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    for (;;) {
      size_t nl = s.find('\n', at);
      std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      v.push_back(line);
      if (nl == std::string::npos) return v;
      at = nl + 1;
    }
  };
  auto low = lines(lowered), orig = lines(text);
  for (size_t l = 0; l < low.size(); ++l) {
    for (size_t p = low[l].find(needle); p != std::string::npos; p = low[l].find(needle, p + needle.size())) {
      size_t chars = 0;
      for (size_t i = 0; i < p; ++i) chars += (static_cast<unsigned char>(low[l][i]) & 0xC0) != 0x80;
      size_t cut = 0;
      for (size_t n = 0; cut < orig[l].size(); ++cut)
        if ((static_cast<unsigned char>(orig[l][cut]) & 0xC0) != 0x80 && n++ == fs_ops::PREVIEW_CHARS) break;
      out.push_back({l + 1, chars + 1, orig[l].substr(0, cut)});
    }
  }
  return out;
}

}  // namespace

// Ignoring case finds what searching the lowercase copy of each text finds: at the ends of the
// text and of the blocks it is scanned in, overlapping, with letters folded and nothing else,
// beside characters outside ASCII (two of which lower into ASCII).
TEST_F(TreeSearch, SearchIgnoringCaseMatchesTheLowercaseCopy) {
  std::vector<std::string> texts = {
      "needle", "NEEDLE\n", "xneedlex\r\nNeEdLe at the end NEEDLE", "aaaa\naAaAa\n", "nenenene NeNeNe",
      "@A `a [X {x", "é needle É NEEDLE\n\xC3\x89\xC3\xA9", "\xE2\x84\xAA" "elvin and K\xC4\xB0 and KELVIN",
      "\xC4\xB0stanbul i\xCC\x87stanbul", "bad \xff needle", std::string("needle\0needle", 13), "\n\n\r\n\nneedle\r\n\r\n",
      std::string(1000, 'N') + "EEDLE " + std::string(500, 'x') + "needle",
      std::string(450, 'y') + " needle", "ß SS ss \xE1\xBA\x9E", "\xCE\xA3\xCE\xA3 \xCF\x83 needle\xCE\xA3",
  };
  // The needle at every place around the 16- and 32-byte steps, the text ending right after it.
  for (size_t at = 0; at < 70; ++at) {
    texts.push_back(std::string(at, '.') + "NeedlE");
    texts.push_back(std::string(at, 'e') + "needle" + std::string(at % 17, 'n'));
  }
  std::vector<std::string> queries = {"needle", "NEEDLE", "aa", "nene", "k", "ki", "kelvin", "é", "É", "{x",
                                      "@a", "x", "e", "i\xCC\x87stanbul", "stanbul", "ss", "\xCF\x83",
                                      "needle\nneedle", "eN", std::string(1000, 'n')};
  auto root = fresh_dir("fold");
  for (size_t i = 0; i < texts.size(); ++i) write_file(root / ("t" + std::to_string(i) + ".txt"), texts[i]);
  for (const auto& q : queries) {
    auto got = fs_ops::search_in_files(root.string(), q, false, 1'000'000, 1);
    ASSERT_TRUE(got);
    std::map<std::string, std::vector<fs_ops::SearchMatch>> by_path;
    for (auto& f : *got) by_path[f.path] = f.matches;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto want = lowered_copy_hits(texts[i], q);
      auto& have = by_path[(root / ("t" + std::to_string(i) + ".txt")).string()];
      std::string w, h;
      for (auto& m : want) w += std::to_string(m.line) + ":" + std::to_string(m.column) + " " + m.preview + "\n";
      for (auto& m : have) h += std::to_string(m.line) + ":" + std::to_string(m.column) + " " + m.preview + "\n";
      EXPECT_EQ(h, w) << "query \"" << q << "\", text " << i;
    }
  }

  // Searching in place rests on this: outside ASCII, only U+0130 and U+212A lower into ASCII.
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; cp += 256) {
    std::string run;
    size_t expected = 0;
    for (uint32_t c = cp; c < cp + 256; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      run += utf8_of(c);
      expected += c == 0x130 || c == 0x212A;
    }
    std::string lowered = text::to_lower(run);
    size_t ascii = size_t(std::count_if(lowered.begin(), lowered.end(), [](char ch) { return (ch & 0x80) == 0; }));
    EXPECT_EQ(ascii, expected) << "from U+" << std::hex << cp;
  }
}
