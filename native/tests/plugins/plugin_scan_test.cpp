/*
 * Checks the scan that turns a plug-in folder into a file list and a fingerprint, or refuses it
 * with an exact message. Packages are built on disk by the fixture, which adds index.html and the
 * manifest to the files a test names. Fingerprints are compared with a second computation in the
 * fixture, fed with the order the test expects. The remaining tests change a package one step at a
 * time and compare the error text, where an empty string means the scan passed.
 */
#include "plugins/plugin_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/plugin_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using plugin_fixture::manifest;
using plugin_fixture::package;
using plugin_runtime::scan_package;

namespace {

// Folds the result into one string, so that a pass and a refusal can both be checked with a single
// comparison.
std::string scan_error(const fs::path& dir) {
  auto s = scan_package(dir.string());
  return s ? "" : s.error();
}

}  // namespace

TEST(PluginScan, FingerprintFeedsFilesInSegmentOrderAsAPeerComputesIt) {
  // The names are picked so that sorting by path segment differs from sorting whole strings. '-'
  // and '.' come before '/' in ASCII, so a plain sort would put a-b.js ahead of a/b.js and x/y.js
  // ahead of x/y/z.js. By segment, "a" comes before "a-b.js" and "y" before "y.js". Capitals sort
  // first, hence B.js at the top.
  auto dir = package(manifest("order"), {{"B.js", "1"}, {"a/b.js", "22"}, {"a-b.js", "333"}, {"x/y/z.js", "4"},
                                         {"x/y.js", "5"}, {"a.b", "6"}, {"sub/.vorne-state.json", "{}"}});
  // Empty folders leave no trace: they appear neither in the file list nor in the count.
  fs::create_directories(dir / "empty/inner");
  auto scan = scan_package(dir.string());
  ASSERT_TRUE(scan) << scan.error();
  std::vector<std::string> order;
  for (const auto& f : scan->files) order.push_back(f.relative);
  std::vector<std::string> expected = {"B.js",   "a/b.js", "a-b.js", "a.b",    "index.html",
                                       "sub/.vorne-state.json", "vorne-plugin.json", "x/y/z.js", "x/y.js"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(scan->fingerprint, plugin_fixture::fingerprint_by_peer(dir, expected));
  auto inspection = plugin_runtime::inspect_directory(dir.string());
  ASSERT_TRUE(inspection);
  // Seven files given above plus index.html and the manifest.
  EXPECT_EQ((*inspection)["fileCount"], 9);
  EXPECT_EQ((*inspection)["fingerprint"], scan->fingerprint);

  // A copy elsewhere has the same fingerprint; one changed byte or name changes it.
  auto copy = test_support::fresh_dir("copy");
  fs::copy(dir, copy, fs::copy_options::recursive);
  EXPECT_EQ(scan_package(copy.string())->fingerprint, scan->fingerprint);
  // "333" becomes "334": the length stays the same, so only the content can give the change away.
  test_support::write_file(copy / "a-b.js", "334");
  EXPECT_NE(scan_package(copy.string())->fingerprint, scan->fingerprint);
  // The bytes are untouched here; the name alone has to change the fingerprint.
  fs::rename(dir / "B.js", dir / "C.js");
  EXPECT_NE(scan_package(dir.string())->fingerprint, scan->fingerprint);
}

TEST(PluginScan, NamesThatAreNotUtf8AreFedWithReplacementCharacters) {
  auto dir = package(manifest("bytes"));
  // 0xE9 opens a three-byte sequence in UTF-8, but a dot follows it, so the name cannot be decoded
  // as it stands.
  std::string odd = std::string("caf\xE9") + ".js";
  test_support::write_file(dir / odd, "x");
  auto scan = scan_package(dir.string());
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->fingerprint, plugin_fixture::fingerprint_by_peer(dir, {odd, "index.html", "vorne-plugin.json"}));
}

// Each block builds its own package, sets one measure exactly to its limit, then goes one file or
// one byte over. The other measures stay within bounds, so the message can only come from the
// limit under test.
TEST(PluginScan, LimitsPassAtTheirValueAndFailOneBeyond) {
  {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 510; ++i) files["f/" + std::to_string(i)] = "";
    auto dir = package(manifest("count"), files);  // 510 + index.html + manifest = 512
    EXPECT_EQ(scan_error(dir), "");
    test_support::write_file(dir / "one-more", "");
    EXPECT_EQ(scan_error(dir), "plugin package exceeds 512 files");
  }
  {
    auto dir = package(manifest("size"));
    test_support::write_file(dir / "big", std::string(5242880, 'x'));
    EXPECT_EQ(scan_error(dir), "");
    test_support::write_file(dir / "big", std::string(5242881, 'x'));
    EXPECT_EQ(scan_error(dir), "plugin file exceeds 5 MiB: big");
  }
  {
    auto dir = package(manifest("total"));
    // index.html and the manifest count towards the total as well. Four parts of 5,242,880 bytes,
    // a rest of 5,242,880 - small and the small files themselves add up to 5 x 5,242,880 =
    // 26,214,400.
    auto small = fs::file_size(dir / "index.html") + fs::file_size(dir / "vorne-plugin.json");
    for (int i = 0; i < 4; ++i) test_support::write_file(dir / ("part" + std::to_string(i)), std::string(5242880, 'x'));
    test_support::write_file(dir / "rest", std::string(5242880 - small, 'x'));
    EXPECT_EQ(scan_error(dir), "");  // 26,214,400 bytes exactly
    // One byte more in this file still keeps it under the 5 MiB allowed for a single file, so the
    // total is what fails.
    test_support::write_file(dir / "rest", std::string(5242880 - small + 1, 'x'));
    EXPECT_EQ(scan_error(dir), "plugin package exceeds 25 MiB");
  }
  {
    auto m = manifest("manifest-size");
    auto dir = package(m);
    std::string text = m.dump();
    // The padding goes in front of the closing brace, where JSON allows spaces. The manifest stays
    // valid and is exactly 65,536 bytes long.
    text.insert(text.size() - 1, std::string(65536 - text.size(), ' '));
    test_support::write_file(dir / "vorne-plugin.json", text);
    EXPECT_EQ(scan_error(dir), "");
    // A space after the closing brace is valid JSON too, so size is the only ground for refusal.
    test_support::write_file(dir / "vorne-plugin.json", text + " ");
    EXPECT_EQ(scan_error(dir), "plugin manifest exceeds 64 KiB");
  }
}

TEST(PluginScan, RefusesWhatIsNotAPlainFileTree) {
  auto dir = package(manifest("hostile"));
  // Messages name the resolved path. Expected texts are built from the canonical root, as the
  // temporary folder may itself be reached through a link.
  auto root = fs::canonical(dir);
  EXPECT_EQ(scan_error(dir / "missing"), "open plugin package: No such file or directory (os error 2)");
  EXPECT_EQ(scan_error(dir / "index.html"), "plugin package must be a directory");

  // The source path itself may be a link; a link inside may not, even pointing inside.
  fs::path link = test_support::fresh_dir("links") / "pkg";
  fs::create_directory_symlink(dir, link);
  EXPECT_EQ(scan_error(link), "");
  fs::create_directories(dir / "sub");
  // The target is relative to sub, so it leads to the package's own index.html.
  fs::create_symlink("../index.html", dir / "sub/alias.html");
  EXPECT_EQ(scan_error(dir), "plugin packages cannot contain symlinks: " + (root / "sub/alias.html").string());
  // Each offending entry is removed before the next is added, because a scan reports a single
  // error.
  fs::remove(dir / "sub/alias.html");

  ASSERT_EQ(::mkfifo((dir / "sub/pipe").c_str(), 0600), 0);
  EXPECT_EQ(scan_error(dir), "plugin packages can contain only regular files: " + (root / "sub/pipe").string());
  fs::remove(dir / "sub/pipe");

  // The name is refused at the package root only; the first test has the same name inside sub and
  // passes.
  test_support::write_file(dir / ".vorne-state.json", "{}");
  EXPECT_EQ(scan_error(dir), ".vorne-state.json is reserved by the host");
  fs::remove(dir / ".vorne-state.json");

  fs::rename(dir / "vorne-plugin.json", dir / "real.json");
  EXPECT_EQ(scan_error(dir), "plugin package is missing vorne-plugin.json: No such file or directory (os error 2)");
  // A linked manifest gets a message of its own instead of the general one about symlinks.
  fs::create_symlink("real.json", dir / "vorne-plugin.json");
  EXPECT_EQ(scan_error(dir), "plugin manifest must be a regular file");
  fs::remove(dir / "vorne-plugin.json");
  test_support::write_file(dir / "vorne-plugin.json", R"({"id":1})");
  // Column 7 is the digit itself in {"id":1}.
  EXPECT_EQ(scan_error(dir), "parse plugin manifest: invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(PluginScan, DeclaredEntrypointsMustExistFitAndHaveTheirType) {
  struct Case {
    json points;
    std::map<std::string, std::string> files;
    std::string error;
  };
  // The doubled slash in ui//page.html still finds ui/page.html. The type goes by the exact
  // ending, so .HTML and .mjs are refused although both files exist. 2,097,152 bytes is 2 MiB and
  // passes; one byte more does not.
  std::vector<Case> cases = {
      {{{"ui", "ui//page.html"}}, {{"ui/page.html", "x"}}, ""},
      {{{"ui", "index.html"}, {"background", "main.mjs"}}, {{"main.mjs", "x"}},
       "plugin background entrypoint has an unsupported file type"},
      {{{"ui", "index.HTML"}}, {{"index.HTML", "x"}}, "plugin ui entrypoint has an unsupported file type"},
      {{{"ui", "index.html"}, {"background", "gone.js"}}, {}, "plugin entrypoint does not exist: gone.js"},
      {{{"ui", "index.html"}, {"background", "big.js"}}, {{"big.js", std::string(2097152, 'x')}}, ""},
      {{{"ui", "index.html"}, {"background", "big.js"}}, {{"big.js", std::string(2097153, 'x')}},
       "plugin background entrypoint exceeds 2 MiB"},
  };
  for (const auto& c : cases) {
    auto m = manifest("points");
    m["entrypoints"] = c.points;
    EXPECT_EQ(scan_error(package(m, c.files)), c.error) << c.points.dump();
  }
}
