/*
 * Exercises the git commands end to end: each test builds throwaway repositories with the git
 * program, sends commands with JSON arguments, and compares the answers with git's own output or
 * the files on disk. The local git() helper prepares and inspects repositories apart from the code
 * under test and brings its own identity; the commands do not get that identity, so repositories
 * they commit in have one stored. ok() unwraps an answer and turns a failure into a test failure
 * plus null JSON. parse_status, cap_text and run_git are also called directly, where exact input
 * bytes, a short time limit or a missing program are needed.
 */
#include "workspace/git_ops.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::call;
using test_support::fresh_dir;
using test_support::write_file;

namespace {

// Holds no state between tests; each one makes its own directories.
class GitOps : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)call("path_exists", {{"path", "/"}});
    git_ops::register_commands();
  }
};

// Runs git in `dir` and insists that it works.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir.string(), "-c", "user.name=Test Person", "-c",
                                   "user.email=test@example.invalid", "-c", "init.defaultBranch=main"};
  // Subcommand and arguments go last, since git accepts -c only before the subcommand. args must
  // not be empty: the failure message reads args[0].
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run(argv);
  // EXPECT and not ASSERT, because an ASSERT can be used only in a function returning void. After
  // a failure the output is still returned.
  EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
  return r.out;
}

fs::path new_repo(const std::string& hint) {
  auto dir = fresh_dir(hint);
  // The helper's init.defaultBranch makes the first branch main, a name many tests rely on.
  git(dir, {"init", "-q"});
  // Stored in the repository because git_commit runs git without the helper's -c options.
  git(dir, {"config", "user.name", "Test Person"});
  git(dir, {"config", "user.email", "test@example.invalid"});
  return dir;
}

void commit_file(const fs::path& repo, const std::string& name, const std::string& contents, const std::string& msg) {
  write_file(repo / name, contents);
  // The "--" keeps a name with a leading dash from being read as an option.
  git(repo, {"add", "--", name});
  git(repo, {"commit", "-q", "-m", msg});
}

json ok(const Result<json>& r) {
  EXPECT_TRUE(r) << r.error();
  // Null on failure lets the caller's comparisons fail in the ordinary way instead of reading a
  // value that is not there.
  return r ? *r : json();
}

}  // namespace

TEST_F(GitOps, StatusHeadersAndEntries) {
  struct Case {
    std::string text;
    std::string branch;
    int64_t ahead, behind;
  };
  using namespace std::string_literals;
  // A side missing from the brackets counts as 0, so "[behind 7]" gives 0 and 7, and "[gone]"
  // gives 0 and 0. "No commits yet on" is stripped from the branch, while "HEAD (no branch)" is
  // kept whole. The last header has no closing NUL and must still parse. The s suffix is needed to
  // keep the embedded NULs.
  for (const auto& c : std::vector<Case>{
           {"## main...origin/main [ahead 2, behind 1]\0"s, "main", 2, 1},
           {"## main...origin/main [behind 7]\0"s, "main", 0, 7},
           {"## No commits yet on main\0"s, "main", 0, 0},
           {"## HEAD (no branch)\0"s, "HEAD (no branch)", 0, 0},
           {"## main...origin/main [gone]\0"s, "main", 0, 0},
           {"## feature/\u00fc"s, "feature/\u00fc", 0, 0},
       }) {
    auto s = git_ops::parse_status(c.text);
    EXPECT_EQ(s.branch, c.branch) << c.text;
    EXPECT_EQ(s.ahead, c.ahead) << c.text;
    EXPECT_EQ(s.behind, c.behind) << c.text;
    EXPECT_TRUE(s.files.empty());
  }
  // Paths are taken verbatim; a rename's old path is a record of its own and not a file.
  auto s = git_ops::parse_status("R  new.txt\0old.txt\0"
                                 " M a\"b\\c -> d.txt\0"
                                 "?? \303\251t\303\251.txt\0"
                                 "UU both.txt\0"
                                 "x\0"s);
  // Six records give four files: old.txt is used up by the rename before it, and "x" is too short
  // to hold two status letters, a space and a path. The " -> " in the second name is plain text,
  // not a rename.
  EXPECT_EQ(s.files, (std::vector<git_ops::GitFileStatus>{{"new.txt", "R", " "},
                                                          {"a\"b\\c -> d.txt", " ", "M"},
                                                          {"\u00e9t\u00e9.txt", "?", "?"},
                                                          {"both.txt", "U", "U"}}));
}

// Every byte of a file name survives the trip from git's status through staging and back.
TEST_F(GitOps, FileNamesRoundTripThroughGit) {
  auto repo = new_repo("names");
  commit_file(repo, "base.txt", "base\n", "base");
  // Each name upsets a different shortcut: a newline breaks line-based parsing, quotes, tabs and
  // backslashes trigger git's quoting, and "*.py" is a pattern that would also match the first
  // name unless taken literally.
  const std::vector<std::string> names = {
      "util helpers \u00fc.py", "say \"hi\".txt", "it's.txt", "\u6587\u4ef6.md", "\U0001F600 emoji.txt",
      "-leading dash.txt", "line\nbreak.txt", "back\\slash.txt", "*.py", "tab\there.txt",
  };
  fs::create_directories(repo / "sub dir");
  // Each file contains its own name, so later reads also show that the right file was restored.
  for (const auto& n : names) write_file(repo / "sub dir" / n, n);
  auto status = [&] {
    std::map<std::string, std::string> by_path;
    // Kept in a named variable: looping over ["files"] of the temporary would leave the loop with
    // a dangling reference. As it is const, [] reads and does not insert.
    const json listed = ok(call("git_status", {{"root", repo.string()}}));
    for (const auto& f : listed["files"])
      by_path[f["path"].get<std::string>()] = f["index"].get<std::string>() + f["worktree"].get<std::string>();
    return by_path;
  };
  // Untracked files inside an untracked folder are summed up as the folder.
  EXPECT_EQ(status(), (std::map<std::string, std::string>{{"sub dir/", "??"}}));
  for (const auto& n : names) {
    const std::string path = "sub dir/" + n;
    ASSERT_TRUE(call("git_stage", {{"root", repo.string()}, {"paths", {path}}})) << path;
    // For a path missing from the status, [] yields an empty string, which shows up as a plain
    // mismatch.
    EXPECT_EQ(status()[path], "A ") << path;
  }
  // With all names staged, the summed-up folder entry must be gone too.
  EXPECT_EQ(status().size(), names.size());
  git(repo, {"commit", "-q", "-m", "names"});
  for (const auto& n : names) {
    const std::string path = "sub dir/" + n;
    // One full cycle in index and worktree letters: edited " M", staged "M ", unstaged " M", and
    // after the discard the committed text is back on disk.
    write_file(repo / "sub dir" / n, n + " changed");
    EXPECT_EQ(status()[path], " M") << path;
    ASSERT_TRUE(call("git_stage", {{"root", repo.string()}, {"paths", {path}}})) << path;
    EXPECT_EQ(status()[path], "M ") << path;
    ASSERT_TRUE(call("git_unstage", {{"root", repo.string()}, {"paths", {path}}})) << path;
    EXPECT_EQ(status()[path], " M") << path;
    ASSERT_TRUE(call("git_discard", {{"root", repo.string()}, {"paths", {path}}})) << path;
    EXPECT_EQ(test_support::read_file(repo / "sub dir" / n), n) << path;
    EXPECT_EQ(ok(call("git_head_content", {{"root", repo.string()}, {"path", path}})), json(n)) << path;
  }
  EXPECT_TRUE(status().empty());
}

// An unmerged file keeps git's two letters for both sides; nothing of it counts as staged.
TEST_F(GitOps, ConflictedFileAfterAMerge) {
  auto repo = new_repo("conflict");
  commit_file(repo, "m\u00fcnze.ts", "base\n", "base");
  git(repo, {"checkout", "-q", "-b", "other"});
  commit_file(repo, "m\u00fcnze.ts", "theirs\n", "theirs");
  git(repo, {"checkout", "-q", "main"});
  // Both branches rewrite the same line of the same base, so the merge cannot resolve itself.
  commit_file(repo, "m\u00fcnze.ts", "ours\n", "ours");
  // Run without the git() helper, which would count the expected non-zero exit as a failure.
  auto merge = test_support::run({"git", "-C", repo.string(), "merge", "-q", "other"});
  EXPECT_NE(merge.exit_code, 0);
  EXPECT_EQ(ok(call("git_status", {{"root", repo.string()}}))["files"],
            (json{{{"path", "m\u00fcnze.ts"}, {"index", "U"}, {"worktree", "U"}}}));
}

// A merge resolved to the current side stages nothing, yet it is in progress until committed:
// the status says so with git's message, and the commit concludes it (the token changes although
// the file list does not). Abort restores the files; with nothing in progress it is refused.
TEST_F(GitOps, MergeInProgressConcludedOrAborted) {
  auto repo = new_repo("merging");
  commit_file(repo, "a.ts", "base\n", "base");
  git(repo, {"checkout", "-q", "-b", "other"});
  commit_file(repo, "a.ts", "theirs\n", "theirs");
  git(repo, {"checkout", "-q", "main"});
  commit_file(repo, "a.ts", "ours\n", "ours");
  const json root = {{"root", repo.string()}};
  EXPECT_FALSE(ok(call("git_status", root)).contains("operation"));
  EXPECT_FALSE(call("git_abort", root));

  EXPECT_NE(test_support::run({"git", "-C", repo.string(), "merge", "-q", "other"}).exit_code, 0);
  // Resolving to the current side makes the index equal to HEAD, so no file is listed and only the
  // operation shows that a merge is open.
  write_file(repo / "a.ts", "ours\n");
  git(repo, {"add", "--", "a.ts"});
  auto merging = ok(call("git_status", root));
  EXPECT_EQ(merging["files"], json::array());
  ASSERT_TRUE(merging.contains("operation"));
  EXPECT_EQ(merging["operation"]["kind"], "merge");
  EXPECT_EQ(merging["operation"]["message"], "Merge branch 'other'");
  ok(call("git_commit", {{"root", repo.string()}, {"message", "Merge branch 'other'"}}));
  // The file list is empty before and after the commit, so a token built from the files alone
  // would wrongly give "unchanged" here.
  auto after = ok(call("git_status", {{"root", repo.string()}, {"since", merging["token"]}}));
  EXPECT_FALSE(after.contains("unchanged"));
  EXPECT_FALSE(after.contains("operation"));
  // The line holds the commit and its parents, each a 40-digit hash followed by a space or
  // newline. A merge has two parents, hence 3 * 41 = 123 characters; an ordinary commit would give
  // 82.
  EXPECT_EQ(git(repo, {"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3 * 41u);

  // A cherry-pick, from a linked work tree, aborted.
  auto linked = fresh_dir("linked");
  // Removed so that git creates the work tree's folder itself.
  fs::remove(linked);
  // HEAD is the merge, HEAD~1 is "ours" and HEAD~2 is "base". Starting at the base with an edit of
  // its own makes the cherry-pick of "theirs" conflict.
  git(repo, {"worktree", "add", "-q", "-b", "side", linked.string(), "HEAD~2"});
  commit_file(linked, "a.ts", "edited\n", "edited");
  EXPECT_NE(test_support::run({"git", "-C", linked.string(), "cherry-pick", "other"}).exit_code, 0);
  auto picking = ok(call("git_status", {{"root", linked.string()}}));
  ASSERT_TRUE(picking.contains("operation")) << picking.dump();
  EXPECT_EQ(picking["operation"]["kind"], "cherry-pick");
  // The operation belongs to the linked tree alone; the main tree of the same repository must not
  // report it.
  EXPECT_FALSE(ok(call("git_status", root)).contains("operation"));
  ok(call("git_abort", {{"root", linked.string()}}));
  EXPECT_FALSE(ok(call("git_status", {{"root", linked.string()}})).contains("operation"));
}

TEST_F(GitOps, StatusOfRealRepositories) {
  // Ahead 2 and behind 1 against a bare remote.
  auto remote = fresh_dir("remote.git");
  git(remote, {"init", "-q", "--bare"});
  auto a = fresh_dir("clone-a");
  git(a, {"clone", "-q", remote.string(), "."});
  git(a, {"config", "user.name", "A"});
  git(a, {"config", "user.email", "a@example.invalid"});
  commit_file(a, "base.txt", "base\n", "base");
  // The -u sets the upstream branch; without one git has nothing to count ahead and behind
  // against.
  git(a, {"push", "-q", "-u", "origin", "main"});
  auto b = fresh_dir("clone-b");
  git(b, {"clone", "-q", remote.string(), "."});
  commit_file(b, "theirs.txt", "theirs\n", "theirs");
  git(b, {"push", "-q"});
  commit_file(a, "one.txt", "1\n", "one");
  commit_file(a, "two.txt", "2\n", "two");
  // Fetching moves origin/main without merging: this clone then has two commits of its own and
  // lacks one.
  git(a, {"fetch", "-q"});

  // One change of each kind: a staged rename, an unstaged edit and an untracked file.
  git(a, {"mv", "base.txt", "renamed.txt"});
  write_file(a / "two.txt", "2 changed\n");
  write_file(a / "new file.txt", "untracked\n");
  auto status = ok(call("git_status", {{"root", a.string()}}));
  // Only the token's length is checked; it is then erased so that the rest can be compared
  // exactly.
  EXPECT_EQ(status["token"].get<std::string>().size(), 16u);
  status.erase("token");
  EXPECT_EQ(status, (json{{"branch", "main"},
                          {"ahead", 2},
                          {"behind", 1},
                          {"files",
                           {{{"path", "renamed.txt"}, {"index", "R"}, {"worktree", " "}},
                            {{"path", "two.txt"}, {"index", " "}, {"worktree", "M"}},
                            {{"path", "new file.txt"}, {"index", "?"}, {"worktree", "?"}}}},
                          {"is_repo", true}}));

  auto empty = new_repo("no-commits");
  write_file(empty / "first.txt", "x");
  auto fresh = ok(call("git_status", {{"root", empty.string()}}));
  fresh.erase("token");
  // The branch has a name even before its first commit.
  EXPECT_EQ(fresh["branch"], "main");
  EXPECT_EQ(fresh["files"].size(), 1u);

  auto plain = fresh_dir("not-a-repo");
  // Outside a repository the status is a success with is_repo false and no token, whereas the
  // working diff below is an error carrying git's message.
  EXPECT_EQ(ok(call("git_status", {{"root", plain.string()}})),
            (json{{"branch", ""}, {"ahead", 0}, {"behind", 0}, {"files", json::array()}, {"is_repo", false}}));
  auto working = call("git_working_diff", {{"root", plain.string()}});
  ASSERT_FALSE(working);
  EXPECT_NE(working.error().find("not a git repository"), std::string::npos) << working.error();
  EXPECT_EQ(call("git_file_diff", {{"root", plain.string()}, {"path", "x"}}), json(""));
}

// A refresh of a large status sends what changed since the answer the caller holds: nothing for
// nothing, one entry for one file; a token the side does not know gets the whole status.
TEST_F(GitOps, StatusAgainstAnEarlierAnswer) {
  auto repo = new_repo("status-since");
  // i % 30 spreads the files over 30 folders of 100 each, so f1 lies in d1 and f2 in d2.
  for (int i = 0; i < 3000; i++) write_file(repo / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt"), "x\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "files"});
  for (int i = 0; i < 3000; i++) write_file(repo / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt"), "y\n");
  auto status = [&](std::optional<std::string> since) {
    json args = {{"root", repo.string()}};
    // The key is left out altogether when there is no earlier answer.
    if (since) args["since"] = *since;
    return ok(call("git_status", args));
  };
  auto whole = status(std::nullopt);
  ASSERT_EQ(whole["files"].size(), 3000u);
  const std::string t1 = whole["token"];

  EXPECT_EQ(status(t1), (json{{"token", t1}, {"unchanged", true}}));

  // Three kinds of difference from t1: f1 moves from unstaged to staged, new.txt appears, and f2
  // drops out of the list.
  git(repo, {"add", "--", "d1/f1.txt"});
  write_file(repo / "new.txt", "n\n");
  write_file(repo / "d2/f2.txt", "x\n");  // back to its committed text
  auto delta = status(t1);
  EXPECT_EQ(delta["base"], t1);
  EXPECT_NE(delta["token"], t1);
  EXPECT_FALSE(delta.contains("files"));
  EXPECT_EQ(delta["branch"], "main");
  // Only the two entries that are new or different are sent; the 2998 unchanged ones are not.
  EXPECT_EQ(delta["changed"], (json{{{"path", "d1/f1.txt"}, {"index", "M"}, {"worktree", " "}},
                                    {{"path", "new.txt"}, {"index", "?"}, {"worktree", "?"}}}));
  // A file that is no longer modified has no entry to send, so it is named by path alone.
  EXPECT_EQ(delta["removed"], (json{"d2/f2.txt"}));

  // The older token is no longer the one answered last: the whole status again.
  EXPECT_EQ(status(t1)["files"].size(), 3000u);
  // A token that was never handed out is not an error; it gets the whole status.
  EXPECT_EQ(status("0123456789abcdef")["files"].size(), 3000u);
}

TEST_F(GitOps, BranchesCheckoutAndDetachedHead) {
  auto repo = new_repo("branches");
  commit_file(repo, "a.txt", "a\n", "first");
  git(repo, {"branch", "feature"});
  // Branches come sorted by name, although main is older than feature.
  EXPECT_EQ(ok(call("git_branches", {{"root", repo.string()}})),
            (json{{"current", "main"}, {"branches", {"feature", "main"}}}));

  auto out = call("git_checkout", {{"root", repo.string()}, {"branch", "feature"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(ok(call("git_branches", {{"root", repo.string()}}))["current"], "feature");
  // A leading dash would make git read the name as an option, so it is refused with a message of
  // its own.
  EXPECT_EQ(call("git_checkout", {{"root", repo.string()}, {"branch", "--orphan=evil"}}).error(),
            "invalid branch name: --orphan=evil");
  // An unknown branch passes that check and fails all the same.
  EXPECT_FALSE(call("git_checkout", {{"root", repo.string()}, {"branch", "no-such-branch"}}));

  git(repo, {"checkout", "-q", "--detach", "HEAD"});
  // When detached, current is blank and the list still holds real branches only, without git's
  // placeholder line for the detached HEAD.
  EXPECT_EQ(ok(call("git_branches", {{"root", repo.string()}})),
            (json{{"current", ""}, {"branches", {"feature", "main"}}}));
}

TEST_F(GitOps, StageUnstageDiscardAndCommit) {
  auto repo = new_repo("staging");
  commit_file(repo, "a.txt", "one\n", "first");
  write_file(repo / "a.txt", "two\n");
  // Asks again on each call, so every check sees the state after the step before it.
  auto files = [&] { return ok(call("git_status", {{"root", repo.string()}}))["files"]; };

  ASSERT_TRUE(call("git_stage", {{"root", repo.string()}, {"paths", {"a.txt"}}}));
  EXPECT_EQ(files()[0]["index"], "M");
  ASSERT_TRUE(call("git_unstage", {{"root", repo.string()}, {"paths", {"a.txt"}}}));
  EXPECT_EQ(files()[0]["index"], " ");
  ASSERT_TRUE(call("git_discard", {{"root", repo.string()}, {"paths", {"a.txt"}}}));
  EXPECT_EQ(test_support::read_file(repo / "a.txt"), "one\n");
  EXPECT_EQ(files(), json::array());
  // A path that does not exist is a failure and not a silent success.
  EXPECT_FALSE(call("git_stage", {{"root", repo.string()}, {"paths", {"missing.txt"}}}));

  // A message of spaces alone counts as empty.
  EXPECT_EQ(call("git_commit", {{"root", repo.string()}, {"message", "  "}}).error(), "commit message is empty");
  write_file(repo / "b.txt", "b\n");
  ASSERT_TRUE(call("git_stage", {{"root", repo.string()}, {"paths", {"b.txt"}}}));
  auto committed = call("git_commit", {{"root", repo.string()}, {"message", "add b\n\nwith body"}});
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_NE(committed->get<std::string>().find("add b"), std::string::npos);
  // The blank line between subject and body must survive. Of the two closing newlines, one ends
  // the stored message and one is added by git log.
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%B"}), "add b\n\nwith body\n\n");
  // Nothing to commit is git's own failure, reported as such.
  EXPECT_FALSE(call("git_commit", {{"root", repo.string()}, {"message", "again"}}));
}

// Stage all, unstage and discard of more paths than one command line holds (the system's limit is
// about 2 MB): every path is acted on, none is left out.
TEST_F(GitOps, PathsBeyondOneCommandLine) {
  auto repo = new_repo("many-paths");
  commit_file(repo, "base.txt", "base\n", "first");
  // File systems commonly allow 255 bytes per name. With up to four digits appended these stay at
  // 244 or less, so the length has to come from nesting.
  const std::string long_name(240, 'n');
  const fs::path deep = fs::path(long_name + "1") / (long_name + "2") / (long_name + "3");
  fs::create_directories(repo / deep);
  std::vector<std::string> paths;
  for (int i = 0; i < 2600; i++) {
    // Three folders of 241 bytes plus their slashes make 726, and the file name brings each path
    // to about 970 bytes. 2600 of them come to roughly 2.5 million bytes.
    auto rel = (deep / (long_name + std::to_string(i))).string();
    write_file(repo / rel, "x\n");
    paths.push_back(rel);
  }
  size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size() + 1;
  // Checks the premise: if the paths fitted within 2 MiB, the test would prove nothing about
  // splitting.
  ASSERT_GT(bytes, size_t(2) << 20);
  auto indexed = [&] {
    size_t n = 0;
    auto status = ok(call("git_status", {{"root", repo.string()}}));
    // The comparison adds 1 for each entry whose index letter is "A", so a batch left out would
    // show as a lower count.
    for (const auto& f : status["files"]) n += f["index"] == "A";
    return n;
  };
  auto staged = call("git_stage", {{"root", repo.string()}, {"paths", paths}});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(indexed(), paths.size());
  auto unstaged = call("git_unstage", {{"root", repo.string()}, {"paths", paths}});
  ASSERT_TRUE(unstaged) << unstaged.error();
  EXPECT_EQ(indexed(), 0u);
}

TEST_F(GitOps, DiffsAndTheirCap) {
  auto repo = new_repo("diffs");
  // A clean tree gets a readable sentence instead of an empty diff.
  EXPECT_EQ(call("git_working_diff", {{"root", repo.string()}}), json("(working tree clean — no uncommitted changes)"));
  write_file(repo / "a.txt", "first\n");
  git(repo, {"add", "a.txt"});
  // No commits yet: "diff HEAD" fails and the plain diff is used.
  auto initial = ok(call("git_working_diff", {{"root", repo.string()}})).get<std::string>();
  EXPECT_TRUE(initial.starts_with("# git status --short\nA  a.txt\n\n")) << initial;
  git(repo, {"commit", "-q", "-m", "first"});

  // Leaves three versions of the file: "first" in HEAD, "staged" in the index and "unstaged" on
  // disk.
  write_file(repo / "a.txt", "staged\n");
  git(repo, {"add", "a.txt"});
  write_file(repo / "a.txt", "unstaged\n");
  auto both = ok(call("git_file_diff", {{"root", repo.string()}, {"path", "a.txt"}})).get<std::string>();
  // "+staged" cannot match inside "+unstaged", because the plus sign there is followed by "u".
  auto staged_at = both.find("+staged"), unstaged_at = both.find("+unstaged");
  ASSERT_NE(staged_at, std::string::npos) << both;
  ASSERT_NE(unstaged_at, std::string::npos) << both;
  // The file diff holds both steps, index against HEAD first and disk against index after it.
  EXPECT_LT(staged_at, unstaged_at);
  auto working = ok(call("git_working_diff", {{"root", repo.string()}})).get<std::string>();
  EXPECT_TRUE(working.starts_with("# git status --short\nMM a.txt\n\ndiff --git")) << working;
  // The new text on disk must show up in the working diff even though an older edit of the same
  // line is staged.
  EXPECT_NE(working.find("+unstaged"), std::string::npos);

  // A big change is cut on a character boundary and marked.
  std::string big;
  while (big.size() < 100000) big += "ééééé line\n";
  write_file(repo / "a.txt", big);
  auto cut = ok(call("git_file_diff", {{"root", repo.string()}, {"path", "a.txt"}})).get<std::string>();
  const std::string mark = "\n… (truncated)";
  ASSERT_TRUE(cut.ends_with(mark));
  // The limit covers the diff text without the mark. The lower bound shows that stepping back to a
  // character boundary costs a few bytes at most, not a whole line.
  EXPECT_LE(cut.size() - mark.size(), 65536u);
  EXPECT_GT(cut.size() - mark.size(), 65530u);
  EXPECT_TRUE(ok(call("git_working_diff", {{"root", repo.string()}})).get<std::string>().ends_with("\n… (diff truncated)"));

  struct Case {
    std::string text, expected;
  };
  const std::string m = "!";
  // é takes two bytes and € three. 65534 + 2 fits exactly, so nothing is cut or marked. 65535 + 2
  // would split the é, so the cut steps back to 65535. 65534 + 3 is one byte over, and the whole €
  // goes.
  for (const auto& c : std::vector<Case>{
           {std::string(65536, 'a'), std::string(65536, 'a')},
           {std::string(65537, 'a'), std::string(65536, 'a') + m},
           {std::string(65534, 'a') + "é", std::string(65534, 'a') + "é"},
           {std::string(65535, 'a') + "é", std::string(65535, 'a') + m},
           {std::string(65534, 'a') + "€", std::string(65534, 'a') + m},
       }) {
    EXPECT_EQ(git_ops::cap_text(c.text, 65536, m), c.expected) << c.text.size();
  }
}

TEST_F(GitOps, BlameAndHeadContent) {
  auto repo = new_repo("blame");
  commit_file(repo, "a.txt", "line one\nline two\n", "the summary");
  // Lines count from 1, so 2 is "line two".
  auto blame = ok(call("git_blame_line", {{"root", repo.string()}, {"path", "a.txt"}, {"line", 2}}));
  EXPECT_EQ(blame["author"], "Test Person");
  EXPECT_EQ(blame["summary"], "the summary");
  // Takes the 40 hash digits and leaves out the newline that git prints after them.
  EXPECT_EQ(blame["sha"], git(repo, {"rev-parse", "HEAD"}).substr(0, 40));
  // %at is the author time in Unix seconds; stoll stops at the newline that follows.
  EXPECT_EQ(blame["time"], std::stoll(git(repo, {"log", "-1", "--format=%at"})));

  // Null and not an error when there is nothing to blame: here a line past the end, then an
  // unknown file, and below a line that is changed but not committed.
  EXPECT_EQ(call("git_blame_line", {{"root", repo.string()}, {"path", "a.txt"}, {"line", 9}}), json(nullptr));
  EXPECT_EQ(call("git_blame_line", {{"root", repo.string()}, {"path", "nope.txt"}, {"line", 1}}), json(nullptr));
  write_file(repo / "a.txt", "line one\nchanged\n");
  EXPECT_EQ(call("git_blame_line", {{"root", repo.string()}, {"path", "a.txt"}, {"line", 2}}), json(nullptr));

  // Comes from the last commit, so the edit on disk just above does not show.
  EXPECT_EQ(call("git_head_content", {{"root", repo.string()}, {"path", "a.txt"}}), json("line one\nline two\n"));
  write_file(repo / "new.txt", "new");
  git(repo, {"add", "new.txt"});
  // Staged but never committed, so HEAD does not have it; that gives the same answer as a file
  // that does not exist.
  EXPECT_EQ(call("git_head_content", {{"root", repo.string()}, {"path", "new.txt"}}), json(""));
  EXPECT_EQ(call("git_head_content", {{"root", repo.string()}, {"path", "never.txt"}}), json(""));
  // Outside a repository the call fails, which keeps that case apart from a file that is merely
  // new.
  EXPECT_FALSE(call("git_head_content", {{"root", fresh_dir("plain").string()}, {"path", "a.txt"}}));
}

TEST_F(GitOps, PushAndMissingGit) {
  auto remote = fresh_dir("push-remote.git");
  git(remote, {"init", "-q", "--bare"});
  auto repo = fresh_dir("push-clone");
  git(repo, {"clone", "-q", remote.string(), "."});
  git(repo, {"config", "user.name", "P"});
  git(repo, {"config", "user.email", "p@example.invalid"});
  commit_file(repo, "a.txt", "a\n", "first");
  // Sets the upstream, so that the git_push below needs no remote or branch name.
  git(repo, {"push", "-q", "-u", "origin", "main"});
  commit_file(repo, "b.txt", "b\n", "second");
  auto pushed = call("git_push", {{"root", repo.string()}});
  ASSERT_TRUE(pushed) << pushed.error();
  // Asks the remote itself, so the check does not depend on what the push printed.
  EXPECT_EQ(git(remote, {"rev-parse", "main"}), git(repo, {"rev-parse", "HEAD"}));

  // A path that does not exist makes the push fail on this machine, without any network.
  git(repo, {"remote", "set-url", "origin", (remote / "gone.git").string()});
  commit_file(repo, "c.txt", "c\n", "third");
  auto refused = call("git_push", {{"root", repo.string()}});
  ASSERT_FALSE(refused);
  // Git's own message must reach the caller; it names the remote that could not be read.
  EXPECT_NE(refused.error().find("gone.git"), std::string::npos) << refused.error();

  // A remote that never answers is given up on at the time limit, helpers and all.
  git(repo, {"remote", "set-url", "origin", remote.string()});
  // receivepack is the command run at the receiving end. The sleep keeps it silent for 600
  // seconds, far beyond the limit of one second.
  git(repo, {"config", "remote.origin.receivepack", "sleep 600; git-receive-pack"});
  // Called directly because the test has to set a time limit of its own.
  auto hung = git_ops::run_git(repo.string(), {"push"}, std::chrono::seconds(1));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "git push did not finish within 1 seconds");

  // Copied into a string at once, since the pointer from getenv may become invalid when setenv
  // changes the variable.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", fresh_dir("empty-bin").c_str(), 1);
  // With PATH naming only an empty folder, git cannot be found. PATH is restored before the
  // checks, so a failed ASSERT cannot leave later tests without git.
  auto missing = git_ops::run_git(repo.string(), {"status"});
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to run git: ")) << missing.error();
}
