// Workspace file, search, project, terminal, context and app tools on a fixture project, with a
// loopback stand-in for the interface's bridge.
#include "mcp_tools_fixture.hpp"

#include <sys/stat.h>

using namespace mcp_tools_fixture;

namespace {

// The review text in a successful answer once the bridge has accepted the staged edit.
const std::string kReview = "change applied and shown to the user for Accept/Reject";

// Each member is initialized from those above it, so their order has to stay. Two environments
// result: base has the database but no context path, and env adds the snapshot. Tests use base to
// show what a tool does without knowing the active project.
struct WorkspaceTest : ::testing::Test {
  fs::path root = test_support::fresh_dir("project");
  fs::path context = test_support::fresh_dir("ctx") / "vorne-context.json";
  fs::path db = migrated_db();
  // The plug-in gate reads the database before any gated tool runs.
  std::vector<std::string> base{"VORNE_DB_PATH=" + db.string()};
  std::vector<std::string> env = joined(base, {"VORNE_CONTEXT_PATH=" + context.string()});

  // The capital in Main.cpp lets the search test show that case is ignored, and the four letters
  // in README.md let the edit test count repeated matches.
  void SetUp() override {
    set_root(json(root.string()));
    test_support::write_file(root / "src" / "Main.cpp", "int main() {}\n");
    test_support::write_file(root / "README.md", "aaaa\n");
  }
  // Takes JSON rather than a string so that tests can also write null or a number as the root. The
  // whole snapshot is replaced each time.
  void set_root(const json& root_path) {
    test_support::write_file(context, json{{"active_project", {{"root_path", root_path}}}, {"focused", "vorne"}}.dump());
  }
};

TEST_F(WorkspaceTest, ApplyEditCountsReplacesAndStagesTheReview) {
  FakeBridge bridge;
  auto benv = joined(env, bridge.env());
  // Matches are counted without overlap: "aaaa" contains "aa" at offsets 0, 1 and 2, but only 0
  // and 2 count, hence 2.
  EXPECT_EQ(error("vorne_apply_edit", {{"path", "README.md"}, {"old_string", "aa"}, {"new_string", "b"}}, benv),
            "old_string is not unique (2 matches) — add surrounding context or set replace_all");
  // Only a JSON boolean is taken; the text "true" is named, not read as false.
  EXPECT_EQ(error("vorne_apply_edit", {{"path", "README.md"}, {"old_string", "aa"}, {"new_string", "b"}, {"replace_all", "true"}}, benv),
            "replace_all must be true or false");
  // Both refusals above came before any write.
  EXPECT_EQ(test_support::read_file(root / "README.md"), "aaaa\n");

  // The padded path is trimmed and resolved against the project root, and the answer gives the
  // absolute form. Both matches are replaced, so "aaaa" becomes "bb".
  json done = ok("vorne_apply_edit", {{"path", " README.md "}, {"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}}, benv);
  std::string path = (root / "README.md").string();
  EXPECT_EQ(done, json({{"ok", true}, {"path", path}, {"review", kReview}}));
  EXPECT_EQ(test_support::read_file(root / "README.md"), "bb\n");
  // A page that refuses the review (the agent's turn is over, say) keeps the edit, and the agent hears why.
  {
    // A second bridge takes this edit so that the request list of the first one stays at a single
    // entry for the check that follows.
    FakeBridge refusing(R"({"ok":false,"error":"the run has ended"})");
    json kept = ok("vorne_apply_edit", {{"path", "README.md"}, {"old_string", "bb"}, {"new_string", "cc"}}, joined(env, refusing.env()));
    EXPECT_EQ(kept["review"], "change applied; the review could not be shown (the run has ended)");
    EXPECT_EQ(test_support::read_file(root / "README.md"), "cc\n");
    // Puts back the text that the "bb" case in the table below expects to find.
    test_support::write_file(root / "README.md", "bb\n");
  }
  auto sent = bridge.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The page receives the complete old and new file texts, not the two search strings, so it can
  // show the change without reading the disk. runId is null because this environment sets no
  // VORNE_UI_RUN_ID.
  EXPECT_EQ(sent[0], json({{"kind", "staged_edit"},
                           {"payload", {{"is_new", false}, {"original", "aaaa\n"}, {"path", path}, {"updated", "bb\n"}}},
                           {"runId", nullptr},
                           {"token", "tok"}}));

  struct Case { json args; std::string text; };
  // The file "x" does not exist, yet its cases report the argument at fault, so arguments are
  // checked before the disk is touched. The "bb" to "bb" case does find its match and fails only
  // because the result equals the original.
  for (const auto& c : std::vector<Case>{
           {{{"old_string", "a"}, {"new_string", "b"}}, "path required"},
           {{{"path", "x"}, {"new_string", "b"}}, "old_string required"},
           {{{"path", "x"}, {"old_string", "a"}}, "new_string required"},
           {{{"path", " "}, {"old_string", "a"}, {"new_string", "b"}}, "path cannot be blank"},
           {{{"path", "x"}, {"old_string", ""}, {"new_string", "b"}}, "old_string cannot be empty — use vorne_write_file to create or overwrite"},
           {{{"path", "README.md"}, {"old_string", "zz"}, {"new_string", "b"}}, "old_string not found (must match the file exactly, including whitespace)"},
           {{{"path", "README.md"}, {"old_string", "bb"}, {"new_string", "bb"}}, "edit produced no change"},
           {{{"path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}}, "read " + (root / "nope.txt").string() + ": No such file or directory (os error 2)"},
       }) {
    EXPECT_EQ(error("vorne_apply_edit", c.args, benv), c.text) << c.args;
  }
  // The literal is split because a hex escape takes every hex digit that follows, and "a" is one.
  // The byte 0xff cannot occur in UTF-8.
  test_support::write_file(root / "bin.dat", "a\xff" "a");
  // The letter to replace is present twice and replace_all is set, so the encoding alone stops
  // this edit.
  EXPECT_EQ(error("vorne_apply_edit", {{"path", "bin.dat"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}}, benv),
            "read " + (root / "bin.dat").string() + ": stream did not contain valid UTF-8");
}

TEST_F(WorkspaceTest, WriteFileCreatesReplacesAndRefusesWhatItCannotShow) {
  // Without a bridge the file is still written, and the answer says the review was not shown.
  json made = ok("vorne_write_file", {{"path", "a/b/new.txt"}, {"content", "hi"}}, env);
  // The folders a and b did not exist before the call; the tool creates them on the way to the
  // file.
  EXPECT_EQ(made, json({{"is_new", true},
                        {"ok", true},
                        {"path", (root / "a/b/new.txt").string()},
                        {"review", "change applied; the review could not be shown (VORNE_BRIDGE_PORT not set — UI bridge unavailable)"}}));
  EXPECT_EQ(test_support::read_file(root / "a/b/new.txt"), "hi");

  FakeBridge bridge;
  auto benv = joined(env, bridge.env());
  // This call has no context path, which shows that an absolute path is enough for writing too.
  EXPECT_EQ(ok("vorne_write_file", {{"path", (root / "README.md").string()}, {"content", "new"}}, joined(base, bridge.env()))["is_new"], false);
  EXPECT_EQ(bridge.requests().at(0)["payload"]["original"], "aaaa\n");
  // The previous call already stored "new", so the same content again is an error rather than an
  // empty review.
  EXPECT_EQ(error("vorne_write_file", {{"path", "README.md"}, {"content", "new"}}, benv),
            "content is identical to the existing file — no change");

  // A file that is not UTF-8 could not be shown as the "before" of the review: it is kept.
  test_support::write_file(root / "bin.dat", "\xff\xfe");
  EXPECT_EQ(error("vorne_write_file", {{"path", "bin.dat"}, {"content", ""}}, benv),
            "read " + (root / "bin.dat").string() + ": stream did not contain valid UTF-8 — not overwritten");
  EXPECT_EQ(test_support::read_file(root / "bin.dat"), "\xff\xfe");
  // Absent content is not taken as an empty file.
  EXPECT_EQ(error("vorne_write_file", {{"path", "x"}}, benv), "content required");
  // No temporary file is left beside the targets.
  for (auto& e : fs::recursive_directory_iterator(root)) EXPECT_FALSE(e.path().filename().string().ends_with(".vorne.tmp")) << e.path();
}

// A pipe or a device is answered at once, and the call queued behind it still gets its answer:
// nothing is opened in a way that waits for a writer or reads without end.
TEST_F(WorkspaceTest, PipesAndDevicesAreRefusedWithoutHoldingUpTheNextCall) {
  std::string pipe = (root / "fifo").string();
  // The pipe has no writer, so an ordinary open for reading would block forever. The assertion
  // ends the test here if the pipe could not be made.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // One byte past the limit: 8 * 1024 * 1024 + 1 is 8388609, the size quoted in the expected
  // message.
  test_support::write_file(root / "big.txt", std::string(8 * 1024 * 1024 + 1, 'a'));
  // The calls go in as one batch and the replies are read by position. The plain README.md read
  // comes last so that a tool stuck on an earlier path would show up as its missing answer.
  auto replies = call_all({{"vorne_write_file", {{"path", pipe}, {"content", "x"}}},
                           {"vorne_apply_edit", {{"path", pipe}, {"old_string", "a"}, {"new_string", "b"}}},
                           {"vorne_write_file", {{"path", "/dev/zero"}, {"content", "x"}}},
                           {"vorne_apply_edit", {{"path", "/dev/zero"}, {"old_string", "a"}, {"new_string", "b"}}},
                           {"vorne_apply_edit", {{"path", "/dev/null"}, {"old_string", "a"}, {"new_string", "b"}}},
                           {"vorne_read_file", {{"path", pipe}}},
                           {"vorne_apply_edit", {{"path", "big.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
                           {"vorne_read_file", {{"path", "README.md"}}}},
                          env);
  EXPECT_EQ(replies[0].text, "error: Only regular files can be written");
  EXPECT_EQ(replies[1].text, "error: Only regular files can be edited");
  EXPECT_EQ(replies[2].text, "error: Only regular files can be written");
  EXPECT_EQ(replies[3].text, "error: Only regular files can be edited");
  EXPECT_EQ(replies[4].text, "error: Only regular files can be edited");
  EXPECT_EQ(replies[5].text, "error: Only regular files can be read");
  EXPECT_EQ(replies[6].text, "error: read " + (root / "big.txt").string() +
                                 ": file too large to edit (8388609 bytes; the limit is 8388608)");
  EXPECT_EQ(replies[7].text, "aaaa\n");
  // A write that moved a finished file over the name would succeed without opening the pipe, so
  // the file type is checked as well as the replies.
  struct stat st{};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
}

// The system ends a path at its first NUL: "keep.txt\0.md" would change keep.txt while the answer
// names another file. Every tool refuses such a path before touching anything.
TEST_F(WorkspaceTest, APathHoldingNulIsRefusedByEveryTool) {
  FakeBridge bridge;
  auto benv = joined(env, bridge.env());
  test_support::write_file(root / "keep.txt", "kept\n");
  // Joined from pieces because a string built from a plain literal would stop at the NUL and lose
  // the ending. The result is 12 characters long.
  const std::string nul = std::string("keep.txt") + '\0' + ".md";
  const std::string refused = "path must not contain a NUL character";
  struct Case { std::string tool; json args; };
  // The name is tried both relative and absolute, since the two take different routes to a full
  // path.
  for (const auto& c : std::vector<Case>{
           {"vorne_write_file", {{"path", nul}, {"content", "lost"}}},
           {"vorne_write_file", {{"path", (root / nul).string()}, {"content", "lost"}}},
           {"vorne_apply_edit", {{"path", nul}, {"old_string", "kept"}, {"new_string", "lost"}}},
           {"vorne_read_file", {{"path", nul}}},
           {"vorne_open_file", {{"path", nul}}},
       }) {
    EXPECT_EQ(error(c.tool, c.args, benv), refused) << c.tool << " " << c.args.dump();
  }
  EXPECT_EQ(test_support::read_file(root / "keep.txt"), "kept\n");
  // This name would appear if the NUL were dropped instead of refused.
  EXPECT_FALSE(fs::exists(root / "keep.txt.md"));
  EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(WorkspaceTest, RelativePathsNeedARealProjectRoot) {
  const std::string none = "relative path but no active project — pass an absolute path";
  // Null, an empty string and a number all count as having no project, with the same message.
  for (json root_path : {json(nullptr), json(""), json(5)}) {
    set_root(root_path);
    EXPECT_EQ(error("vorne_read_file", {{"path", "README.md"}}, env), none) << root_path;
    // Writing is checked too, because an unresolved relative name would land in the process's own
    // working directory.
    EXPECT_EQ(error("vorne_write_file", {{"path", "made.txt"}, {"content", "x"}}, env), none) << root_path;
  }
  EXPECT_EQ(error("vorne_read_file", {{"path", "README.md"}}, base), none);
  test_support::write_file(context, "not json");
  // For relative paths an unreadable snapshot means no project; vorne_search_files reports the
  // parse error instead.
  EXPECT_EQ(error("vorne_read_file", {{"path", "README.md"}}, env), none);
  // Absolute paths need no snapshot; a parent component leaves the root as written.
  EXPECT_EQ(ok("vorne_read_file", {{"path", (root / "README.md").string()}}, base), "aaaa\n");
  // The root ends in a slash and the path climbs out of it, so src/../README.md leads back to the
  // file in the project folder.
  set_root(json((root / "src").string() + "/"));
  EXPECT_EQ(ok("vorne_read_file", {{"path", "../README.md"}}, env), "aaaa\n");
}

TEST_F(WorkspaceTest, ReadFileTruncatesAndReplacesBadBytes) {
  std::string exact;
  // Each round adds a three-byte and a one-byte character, so 32768 rounds make 131072 bytes. That
  // size is returned whole, and the single "y" added to long.txt causes the cut.
  for (int i = 0; i < 65536 / 2; ++i) exact += "€x";
  test_support::write_file(root / "exact.txt", exact);
  test_support::write_file(root / "long.txt", exact + "y");
  test_support::write_file(root / "bad.txt", "a\xff" "b");
  // The last two calls name a folder and a missing file; their errors leave out the path, unlike
  // those of vorne_apply_edit.
  auto replies = call_all({{"vorne_read_file", {{"path", "exact.txt"}}},
                           {"vorne_read_file", {{"path", "long.txt"}}},
                           {"vorne_read_file", {{"path", "bad.txt"}}},
                           {"vorne_read_file", {{"path", "src"}}},
                           {"vorne_read_file", {{"path", "missing"}}}},
                          env);
  EXPECT_EQ(replies[0].text, exact);
  EXPECT_EQ(replies[1].text, exact + "\n…[truncated]");
  EXPECT_EQ(replies[2].text, "a\uFFFDb");
  EXPECT_EQ(replies[3].text, "error: Only regular files can be read");
  EXPECT_EQ(replies[4].text, "error: No such file or directory (os error 2)");
  // The replacement character exists only in the reply; the bytes on disk are untouched.
  EXPECT_EQ(test_support::read_file(root / "bad.txt"), "a\xff" "b");
}

TEST_F(WorkspaceTest, NeverHandsOutTheServersOwnSecrets) {
  // The server's environment holds the bridge token; every spelling that reaches its own process
  // files, any environment or memory file, and any file holding the token is refused.
  const std::string token = "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeedf00dfeed";
  // With these links the requested path does not mention /proc, so a check on the text of the path
  // alone would miss them.
  fs::create_symlink("/proc/self/environ", root / "env-link");
  fs::create_symlink("/proc/self", root / "self-link");
  test_support::write_file(root / "vorne-mcp.json", R"({"env":{"VORNE_BRIDGE_TOKEN":")" + token + "\"}}");
  // An ordinary file, to show that the refusals do not spread to everything.
  test_support::write_file(root / "plain.txt", "hello\n");
  const std::string refused = "error: refused: process environment and memory files are not served";
  struct Case {
    std::string tool, path, reply;
  };
  // The order fixes which reply belongs to which case. /dev/fd links to /proc/self/fd, so going up
  // from it ends in /proc/self, although tidying the text alone would give /dev/environ.
  // /proc/self/root links to the root folder and leads round to the same file.
  const std::vector<Case> cases = {
      {"vorne_read_file", "/proc/self/environ", refused},
      {"vorne_read_file", "/proc/$$/environ", refused},
      {"vorne_read_file", "/proc/$$/task/$$/environ", refused},
      {"vorne_read_file", "/proc/thread-self/environ", refused},
      {"vorne_read_file", "/proc/self/cmdline", refused},
      {"vorne_read_file", "/proc/self/mem", refused},
      {"vorne_read_file", "/dev/fd/../environ", refused},
      {"vorne_read_file", "/proc/self/root/proc/self/environ", refused},
      {"vorne_read_file", "env-link", refused},
      {"vorne_read_file", "self-link/environ", refused},
      {"vorne_read_file", "vorne-mcp.json", "error: refused: the file holds the UI bridge token"},
      {"vorne_apply_edit", "vorne-mcp.json", "error: read " + (root / "vorne-mcp.json").string() +
                                                ": refused: the file holds the UI bridge token"},
      {"vorne_apply_edit", "/proc/self/environ",
       "error: read /proc/self/environ: refused: process environment and memory files are not served"},
      {"vorne_read_file", "plain.txt", "hello\n"},
  };
  // A here-document lets the shell spell its own pid, which the server keeps through exec.
  std::string script = "exec \"$0\" --mcp-serve <<EOF\n";
  int id = 1;
  for (const auto& c : cases) {
    // One set of arguments serves both tools; the reading tool gets two fields that only the edit
    // needs.
    json args{{"path", c.path}, {"old_string", "V"}, {"new_string", "W"}};
    // The unquoted EOF makes the shell expand these lines, turning $$ into a process id. A new
    // case must therefore avoid other dollar signs, backquotes and backslashes, which the shell
    // would change as well.
    std::string line = json{{"id", id++}, {"method", "tools/call"}, {"params", {{"name", c.tool}, {"arguments", args}}}}.dump();
    script += line + "\n";
  }
  script += "EOF\n";
  // The argument after the script becomes $0, the program that exec starts. The token is put in
  // its environment so that the file written above really holds this server's token.
  auto r = test_support::run({"sh", "-c", script, exe}, "",
                             joined(env, {"VORNE_BRIDGE_TOKEN=" + token, "VORNE_BRIDGE_PORT=1"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  size_t i = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    // Stops a surplus line from indexing past the table; the count after the loop catches missing
    // ones.
    ASSERT_LT(i, cases.size());
    std::string text = json::parse(line)["result"]["content"][0]["text"];
    EXPECT_EQ(text, cases[i].reply) << cases[i].tool << " " << cases[i].path;
    // Checked separately so that a leak is reported even when the reply is already wrong in some
    // other way.
    EXPECT_EQ(text.find(token), std::string::npos);
  }
  EXPECT_EQ(i, cases.size()) << r.out;
}

TEST_F(WorkspaceTest, SearchFilesByName) {
  // Both skipped folder names contain a file that would match, one at the top and one deeper down.
  // "Build" with a capital is not skipped, and "mainland" matches by folder name only, so the
  // query is tested against the relative path.
  test_support::write_file(root / "node_modules" / "main.js", "");
  test_support::write_file(root / "deep" / ".git" / "main.x", "");
  test_support::write_file(root / "Build" / "main.txt", "");
  test_support::write_file(root / "mainland" / "x.txt", "");
  fs::path deep = root;
  // Eleven folders are added, which makes level12.txt the twelfth part of its path and level13.txt
  // the thirteenth. Only the first is within the search depth.
  for (int i = 1; i < 12; ++i) deep /= "d";
  test_support::write_file(deep / "level12.txt", "");
  test_support::write_file(deep / "d" / "level13.txt", "");
  // Following this link would list Main.cpp a second time as link/Main.cpp.
  fs::create_symlink(root / "src", root / "link");

  json found = ok("vorne_search_files", {{"query", " MAIN "}}, env);
  // The query comes back trimmed but in the caller's own case.
  EXPECT_EQ(found["query"], "MAIN");
  EXPECT_EQ(found["root"], root.string());
  std::vector<std::string> hits = found["hits"];
  // Sorted so that the comparison does not depend on the order in which folders are walked.
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"Build/main.txt", "mainland/x.txt", "src/Main.cpp"}));

  EXPECT_EQ(ok("vorne_search_files", {{"query", "level"}}, env)["hits"], json::array({"d/d/d/d/d/d/d/d/d/d/d/level12.txt"}));
  // Zero is raised to one, although several paths contain a "t".
  EXPECT_EQ(ok("vorne_search_files", {{"query", "t"}, {"limit", 0}}, env)["hits"].size(), 1u);
  for (int i = 0; i < 210; ++i) test_support::write_file(root / "many" / ("f" + std::to_string(i)), "");
  // A request for 500 is capped at 200, with 210 files there to exceed it.
  EXPECT_EQ(ok("vorne_search_files", {{"query", "f"}, {"limit", 500}}, env)["hits"].size(), 200u);
  // A negative or null limit gives the default of 30, unlike zero.
  for (json limit : {json(-5), json(nullptr)}) {
    EXPECT_EQ(ok("vorne_search_files", {{"query", "f"}, {"limit", limit}}, env)["hits"].size(), 30u) << limit;
  }
  // A limit that is not an integer is named, not taken for the default.
  for (json limit : {json(2.5), json(5.0), json("3")}) {
    EXPECT_EQ(error("vorne_search_files", {{"query", "f"}, {"limit", limit}}, env), "limit must be an integer") << limit;
  }

  // The skipped names apply to the root as well: a project folder called build yields no hits even
  // though main.c lies directly inside it.
  fs::path build = test_support::fresh_dir("p2") / "build";
  test_support::write_file(build / "main.c", "");
  set_root(json(build.string()));
  EXPECT_EQ(ok("vorne_search_files", {{"query", "main"}}, env)["hits"], json::array());

  EXPECT_EQ(error("vorne_search_files", {{"query", " "}}, env), "query cannot be blank");
  EXPECT_EQ(error("vorne_search_files", {{"query", "x"}}, base), "VORNE_CONTEXT_PATH not set");
  set_root(nullptr);
  EXPECT_EQ(error("vorne_search_files", {{"query", "x"}}, env), "no active project — open a folder first");
  test_support::write_file(context, "{");
  EXPECT_TRUE(error("vorne_search_files", {{"query", "x"}}, env).starts_with("parse: "));
  // A NUL after the snapshot is text after it, not its end.
  set_root(json(root.string()));
  std::string snapshot = test_support::read_file(context);
  // The second tail needs its length spelled out, since a string made from the literal alone would
  // be empty and the snapshot would stay valid.
  for (std::string tail : {std::string(" x"), std::string("\0x", 2)}) {
    test_support::write_file(context, snapshot + tail);
    EXPECT_TRUE(error("vorne_search_files", {{"query", "x"}}, env).starts_with("parse: ")) << tail.size();
  }
}

TEST_F(WorkspaceTest, ContextProjectsTerminalAndApps) {
  EXPECT_EQ(ok("vorne_get_context", json::object(), env)["focused"], "vorne");
  test_support::write_file(context, "{not json");
  // The snapshot is handed over as raw text, so even broken JSON reaches the caller unchanged.
  EXPECT_EQ(call("vorne_get_context", json::object(), env).text, "{not json");
  fs::remove(context);
  // A missing file is a normal answer with a note, while a missing variable, checked next, is an
  // error.
  EXPECT_EQ(ok("vorne_get_context", json::object(), env),
            json({{"note", "no snapshot yet — frontend hasn't written one"}, {"updated_at", 0}}));
  EXPECT_EQ(error("vorne_get_context", json::object(), {}), "VORNE_CONTEXT_PATH not set — context snapshot unavailable");

  const auto& denv = base;
  // SQLite stores text in a number column when it cannot convert it. The row with 'soon' is left
  // out of the list and does not make the call fail.
  sqlite(db, "INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ('p1', 'One', '/one', 10), ('p2', 'Two', '/two', 20);"
             "INSERT INTO projects (id, name, root_path, last_opened_at) VALUES ('p3', 'Odd', '/odd', 'soon');");
  EXPECT_EQ(ok("vorne_list_projects", json::object(), denv),
            json::parse(R"({"projects":[{"id":"p2","last_opened_at":20,"name":"Two","root_path":"/two"},
                                       {"id":"p1","last_opened_at":10,"name":"One","root_path":"/one"}]})"));

  FakeBridge bridge;
  auto benv = joined(joined(denv, bridge.env()), {"VORNE_UI_RUN_ID=run-7"});
  // Only trailing whitespace is removed from a command; the two leading spaces are sent on.
  EXPECT_EQ(ok("vorne_run_in_davaduru", {{"command", "  ls -la  \n"}}, benv), json({{"ok", true}, {"sent", "  ls -la"}}));
  // An empty name is passed through as it is, leaving the choice of project to the page.
  EXPECT_EQ(ok("vorne_switch_project", {{"name_or_id", ""}}, benv), json({{"ok", true}, {"requested", ""}}));
  EXPECT_EQ(ok("vorne_open_app", {{"app", "canvix"}}, benv), json({{"ok", true}, {"opened", "canvix"}}));
  // The path is trimmed but sent still relative, and no snapshot is needed because this
  // environment has none.
  EXPECT_EQ(ok("vorne_open_file", {{"path", " src/Main.cpp "}}, benv), json({{"ok", true}, {"opened", "src/Main.cpp"}}));
  auto sent = bridge.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], json({{"kind", "run_in_davaduru"}, {"payload", {{"command", "  ls -la"}}}, {"runId", "run-7"}, {"token", "tok"}}));
  EXPECT_EQ(sent[1]["payload"], json({{"name_or_id", ""}}));
  EXPECT_EQ(sent[2]["payload"], json({{"app", "canvix"}}));
  EXPECT_EQ(sent[3]["payload"], json({{"path", "src/Main.cpp"}}));

  EXPECT_EQ(error("vorne_run_in_davaduru", {{"command", " \n"}}, benv), "command cannot be blank");
  // App names are matched with their exact case.
  EXPECT_EQ(error("vorne_open_app", {{"app", "Vorne"}}, benv), "invalid app: Vorne (archives|vorne|canvix|tavrin)");
  // The disabled list is read from the database at the time of the call, so this row takes effect
  // without the page being asked.
  sqlite(db, R"(INSERT INTO app_state (key, value) VALUES ('plugins.state', '{"version":1,"disabled":["@vorne/tavrin"]}');)");
  EXPECT_EQ(error("vorne_open_app", {{"app", "tavrin"}}, benv), "plugin disabled: @vorne/tavrin");
  // Still the four requests from before: the three refusals ended before reaching the bridge.
  EXPECT_EQ(bridge.requests().size(), 4u);

  // The page's refusal and an absent bridge come back as they are.
  bridge.set_reply(R"({"ok":false,"error":"no project matches"})");
  EXPECT_EQ(error("vorne_switch_project", {{"name_or_id", "x"}}, benv), "no project matches");
  EXPECT_EQ(error("vorne_open_file", {{"path", "x"}}, base), "VORNE_BRIDGE_PORT not set — UI bridge unavailable");
}

}  // namespace
