// The folder rule's checker (native/tools/check_layers.py), on small fixture trees and on a copy of
// the real source tree with one include that runs up the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

// Built during static initialisation from a constant in another file. That works because
// SOURCE_DIR is a pointer to a literal and has its value before any such code runs.
const std::string SRC = std::string(test_paths::SOURCE_DIR) + "/src";
const std::string CHECKER = std::string(test_paths::SOURCE_DIR) + "/tools/check_layers.py";

test_support::Run check(const fs::path& src) { return test_support::run({"python3", CHECKER, src.string()}); }

// The README that the fixture trees carry, from which the checker takes the order. The list number
// is the level: plugins and music share level 4, so neither may include the other.
const char* ORDER = R"(# src

## Order, from the ground up

1. util
2. core
3. store
4. plugins, music
5. app
)";

}  // namespace

TEST(CheckLayers, RealTreePassesAndAScratchIncludeUpTheOrderFails) {
  auto r = check(SRC);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A passing tree prints nothing at all.
  EXPECT_EQ(r.out, "");

  fs::path copy = test_support::fresh_dir("src-copy") / "src";
  fs::copy(SRC, copy, fs::copy_options::recursive);
  std::string db = test_support::read_file(copy / "store/db.cpp");
  // Counts newlines, which equals the number of lines when the file ends with one. The include
  // added below is then the next line: after 200 lines it is reported at 201.
  size_t lines_before = std::count(db.begin(), db.end(), '\n');
  // Changes the scratch copy only. store stands on level 3 of the fixture order and app above it,
  // so this one line is enough to make the check fail.
  write_file(copy / "store/db.cpp", db + "#include \"app/app.hpp\"\n");
  r = check(copy);
  EXPECT_EQ(r.exit_code, 1);
  std::string where = (copy / "store/db.cpp").string() + ":" + std::to_string(lines_before + 1) + ": ";
  EXPECT_NE(r.out.find(where + "store/ includes app/app.hpp from app/, which stands above it"), std::string::npos)
      << r.out;
}

TEST(CheckLayers, FixtureCases) {
  struct Case {
    const char* name;
    const char* file;      // relative to the fixture's source root
    const char* contents;
    // A piece is enough because the report starts with the temporary folder's path, which differs
    // between runs.
    const char* expected;  // a piece of the report, or "" when the tree passes
  };
  const Case cases[] = {
      {"down the order", "store/db.cpp", "#include \"core/events.hpp\"\n#include \"util/x.hpp\"\n", ""},
      {"own folder and system headers", "store/db.cpp", "#include \"store/db.hpp\"\n#include <vector>\n#include \"gen.hpp\"\n",
       ""},
      {"up the order", "core/events.cpp", "\n#include \"store/db.hpp\"\n",
       "core/events.cpp:2: core/ includes store/db.hpp from store/, which stands above it (store 3 > core 2)"},
      {"angle brackets count too", "util/x.cpp", "#include <app/app.hpp>\n", "util/ includes app/app.hpp from app/"},
      {"same level", "plugins/host.cpp", "#include \"music/keys.hpp\"\n",
       "plugins/host.cpp:1: plugins/ includes music/keys.hpp from music/, on the same level (4)"},
      {"folder not in the order", "agents/run.cpp", "", "folder agents/ is not in the order"},
      {"file in the root", "stray.cpp", "", "stray.cpp: only README.md, main.cpp may stand directly in"},
  };
  // The trace names the case in any failure below, since all of them share the same lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = test_support::fresh_dir("fixture") / "src";
    write_file(src / "README.md", ORDER);
    // The three files here form a tree that passes: main.cpp lies in the root, outside the
    // numbered folders, and app on level 5 may include both folders of level 4. A failure
    // therefore comes from the one file that the case adds.
    write_file(src / "main.cpp", "#include \"app/app.hpp\"\n");
    write_file(src / "app/app.cpp", "#include \"plugins/host.hpp\"\n#include \"music/keys.hpp\"\n");
    write_file(src / c.file, c.contents);
    auto r = check(src);
    // An empty string starts with its terminating zero, which marks the cases that must pass.
    if (*c.expected == 0) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
  }
}

TEST(CheckLayers, ReadmeWithoutAnOrderFails) {
  fs::path src = test_support::fresh_dir("no-order") / "src";
  // The numbered list is there but the "Order" heading isn't. The checker must fail here; taking
  // the list anyway, or passing a tree without an order, would leave the rule unchecked.
  write_file(src / "README.md", "# src\n\n1. util\n");
  auto r = check(src);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("no numbered folder list under an \"Order\" heading"), std::string::npos) << r.out;
}
