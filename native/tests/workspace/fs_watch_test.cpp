/*
 * Drives the watch commands against real directories and git repositories and checks which events
 * come out. The fixture's sink runs on a thread other than the test's, files each event under one
 * of three tallies guarded by one mutex, and wakes the test, which blocks in a wait helper until a
 * tally reaches its target. A wait proves that an event came; proving that nothing more came takes
 * settle() and then a fresh read of the tally. Steps whose events could merge into one batch are
 * kept apart in the same way. The path classifier and the inotify watcher are also tested
 * directly, without the fixture.
 */
#include "workspace/fs_watch.hpp"

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/events.hpp"
#include "platform/inotify_watcher.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::call;
using test_support::fresh_dir;
using test_support::write_file;

namespace {

// Counts "fs:changed" and "git:changed" events delivered to the page.
class FsWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)call("path_exists", {{"path", "/"}});
    fs_watch::register_commands();
    // The sink captures this fixture, so it must be removed before the fixture dies; TearDown does
    // that.
    events::set_sink([this](const std::string& name, const json& payload) {
      // Config events carry the root in their payload, so they return before the null-payload
      // check that applies to the other two names.
      if (name == "fs:config-changed") {
        std::lock_guard lock(mutex_);
        config_roots_.push_back(payload.value("root", ""));
        cv_.notify_all();
        return;
      }
      if (name != "fs:changed" && name != "git:changed") return;
      EXPECT_EQ(payload, nullptr);
      std::lock_guard lock(mutex_);
      // Both branches are int lvalues, so the increment lands on the chosen member itself.
      ++(name == "fs:changed" ? count_ : git_count_);
      cv_.notify_all();
    });
  }
  // Watching stops first, then the sink goes. The tallies need no reset because gtest builds a new
  // fixture object for each test.
  void TearDown() override {
    (void)call("fs_watch_set_root", {{"path", nullptr}});
    events::set_sink(nullptr);
  }

  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits (generously) until at least n events arrived; returns the count.
  int wait_for(int n) {
    std::unique_lock lock(mutex_);
    // A timeout is not an error here: the current count is returned and the caller's comparison
    // fails. The result can also exceed n, so EXPECT_EQ(wait_for(1), 1) rejects a second event
    // that has already arrived.
    cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
    return count_;
  }
  int wait_for_git(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return git_count_ >= n; });
    return git_count_;
  }
  int git_count() {
    std::lock_guard lock(mutex_);
    return git_count_;
  }
  size_t wait_for_config(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return config_roots_.size() >= n; });
    return config_roots_.size();
  }
  // Long enough for any batch of what was done before to have been delivered.
  static void settle() { std::this_thread::sleep_for(1500ms); }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void watch(const fs::path& root) {
    auto r = call("fs_watch_set_root", {{"path", root.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
  }

  // Guards the three tallies below. They share one condition variable, so every waiter rechecks
  // its own predicate after each wakeup.
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  int git_count_ = 0;
  std::vector<std::string> config_roots_;
};

// Runs git in `dir` and insists that it works.
void git(const fs::path& dir, std::vector<std::string> args) {
  // The -c settings must precede the subcommand. They hold for this one run only, which lets
  // commits work without any user configuration on the machine.
  std::vector<std::string> argv = {"git", "-C", dir.string(), "-c", "user.name=Test Person", "-c",
                                   "user.email=test@example.invalid", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run(argv);
  ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
}

}  // namespace

TEST_F(FsWatch, ABurstIsOneBatchAndNewDirectoriesAreWatched) {
  auto root = fresh_dir("watch");
  watch(root);
  for (int i = 0; i < 40; ++i) write_file(root / ("f" + std::to_string(i) + ".txt"), "x");
  // Forty files must fold into one event. The first check would pass even if a second batch were
  // on its way; the one after settle() would not.
  EXPECT_EQ(wait_for(1), 1);
  settle();
  EXPECT_EQ(count(), 1);

  fs::create_directories(root / "new" / "deeper");
  EXPECT_EQ(wait_for(2), 2);
  // Gives the watcher time to take up both new levels, and keeps the next write out of this batch.
  settle();
  write_file(root / "new" / "deeper" / "late.txt", "x");
  EXPECT_EQ(wait_for(3), 3);

  // A directory moved in from outside is watched too.
  auto outside = fresh_dir("outside");
  fs::create_directories(outside / "moved");
  settle();
  // The baseline is read only after settling, so a late event from the earlier steps cannot pass
  // for the rename's.
  int before = count();
  fs::rename(outside / "moved", root / "moved");
  EXPECT_EQ(wait_for(before + 1), before + 1);
  settle();
  write_file(root / "moved" / "inside.txt", "x");
  EXPECT_EQ(wait_for(before + 2), before + 2);
}

TEST_F(FsWatch, IgnoredTreesAreSilentButNotTheirSiblings) {
  auto root = fresh_dir("watch-ignored");
  // The folders exist before watching starts, so creating them adds nothing to the count.
  for (auto d : {"node_modules/pkg", ".git/objects", "target", "dist", "build", ".next", ".cache", ".turbo", ".vite"})
    fs::create_directories(root / d);
  watch(root);
  for (auto f : {"node_modules/pkg/index.js", ".git/objects/ab", "target/a.o", "dist/app.js", "build/x", ".next/y",
                 ".cache/z", ".turbo/t", ".vite/v"})
    write_file(root / f, "x");
  settle();
  EXPECT_EQ(count(), 0);

  // A mixed batch gives exactly one event; the "node_modules" entry itself is not ignored.
  write_file(root / "node_modules" / "pkg" / "more.js", "x");
  write_file(root / "src.ts", "x");
  EXPECT_EQ(wait_for(1), 1);
  settle();
  EXPECT_EQ(count(), 1);
  // Creating "fresh" happens inside the ignored tree. Setting the times on node_modules changes an
  // entry of the root itself, and that is what brings the second event.
  fs::create_directories(root / "node_modules" / "fresh");
  ::utimes((root / "node_modules").c_str(), nullptr);
  EXPECT_EQ(wait_for(2), 2);
}

TEST(FsWatchConfig, ConfigAndDependencyPathsAreServerConfig) {
  struct Case {
    const char* rel;
    bool config;
  };
  // Depth matters under node_modules: the folder and its direct entries count, so
  // node_modules/axios is config, but node_modules/axios/package.json is not. Under .venv a deep
  // site-packages entry still counts. A config name loses its meaning inside dist, and names must
  // match whole, so tsconfig.json.bak is rejected.
  for (auto [rel, config] : {Case{"tsconfig.json", true}, Case{"packages/api/tsconfig.json", true}, Case{"package.json", true},
                             Case{"pyproject.toml", true}, Case{"pyrightconfig.json", true}, Case{"node_modules", true},
                             Case{"node_modules/", true}, Case{"node_modules/axios", true}, Case{"node_modules/.package-lock.json", true},
                             Case{".venv", true}, Case{".venv/lib/python3.11/site-packages/requests", true},
                             Case{"src/index.ts", false}, Case{"node_modules/axios/package.json", false},
                             Case{"dist/tsconfig.json", false}, Case{"README.md", false}, Case{"tsconfig.json.bak", false}}) {
    EXPECT_EQ(fs_watch::is_server_config("/p", std::string("/p/") + rel), config) << rel;
  }
}

TEST_F(FsWatch, DependenciesAppearingAndConfigEditsAreReported) {
  auto root = fresh_dir("watch-config");
  watch(root);
  // As an install does: the folder first, then packages in its top level.
  fs::create_directories(root / "node_modules");
  // Waiting here makes the packages below arrive as changes inside a node_modules that is already
  // known, not as part of its creation.
  ASSERT_EQ(wait_for_config(1), 1u);
  fs::create_directories(root / "node_modules" / "left-pad");
  write_file(root / "node_modules" / ".package-lock.json", "{}");
  // The package folder and the lock file may share a batch or come in two, so only a lower bound
  // is checked.
  ASSERT_GE(wait_for_config(2), 2u);
  size_t seen = wait_for_config(2);
  write_file(root / "tsconfig.json", "{}");
  ASSERT_GE(wait_for_config(seen + 1), seen + 1);
  // The vector is read directly here, and the sink could still append to it.
  std::lock_guard lock(mutex_);
  for (const auto& r : config_roots_) EXPECT_EQ(r, root.string());
}

// Git's own state (index, HEAD, refs) is reported apart from the files; the rest of .git is not.
TEST_F(FsWatch, GitStateChangesAreReportedAndTheRestOfGitIsNot) {
  auto root = fresh_dir("watch-git");
  for (auto d : {".git/objects/ab", ".git/refs/heads", ".git/logs", "sub/.git/refs/heads"}) fs::create_directories(root / d);
  watch(root);
  int n = 0;
  for (auto f : {".git/index", ".git/HEAD", ".git/MERGE_HEAD", ".git/packed-refs", ".git/refs/heads/main",
                 ".git/refs/heads/topic/new"}) {
    // Only topic is missing at this point. Creating it must not add a git event beyond the one
    // expected for the file in it.
    fs::create_directories((root / f).parent_path());
    write_file(root / f, "x");
    EXPECT_EQ(wait_for_git(++n), n) << f;
  }
  // None of these counts; the index written last shows that all before it were looked at.
  for (auto f : {".git/objects/ab/cdef", ".git/logs/HEAD", ".git/COMMIT_EDITMSG", ".git/index.lock",
                 ".git/refs/heads/main.lock", "sub/.git/index", "sub/.git/refs/heads/main", ".git/index"})
    write_file(root / f, "x");
  // Eight files are written but the tally may rise by one only, for the final .git/index.
  EXPECT_EQ(wait_for_git(n + 1), n + 1);
  EXPECT_EQ(git_count(), n + 1);
  EXPECT_EQ(count(), 0);

  // A commit made by git itself, in a repository created while watched.
  auto repo = fresh_dir("watch-git-repo");
  watch(repo);
  // Tallies carry over when the root changes, so each later step compares with a fresh baseline.
  int before = git_count();
  git(repo, {"init", "-q"});
  EXPECT_GT(wait_for_git(before + 1), before);
  write_file(repo / "a.txt", "x");
  git(repo, {"add", "a.txt"});
  // A file written after the staging lets every batch before it arrive.
  int files = count();
  write_file(repo / "marker.txt", "x");
  EXPECT_GT(wait_for(files + 1), files);
  // Read after the marker has arrived, so that staging events are not credited to the commit.
  before = git_count();
  git(repo, {"commit", "-q", "-m", "one"});
  EXPECT_GT(wait_for_git(before + 1), before);
}

// A linked worktree keeps its git state in the main repository: a commit or a checkout there,
// and a branch made from the main checkout, are still reported; the main checkout's own index is not.
TEST_F(FsWatch, ALinkedWorktreesGitStateIsWatchedWhereItLives) {
  auto main_repo = fresh_dir("watch-main-repo");
  git(main_repo, {"init", "-q"});
  write_file(main_repo / "a.txt", "x");
  git(main_repo, {"add", "a.txt"});
  git(main_repo, {"commit", "-q", "-m", "one"});
  auto tree = fresh_dir("watch-worktrees") / "topic";
  git(main_repo, {"worktree", "add", "-q", "-b", "topic", tree.string()});
  watch(tree);

  int before = git_count();
  write_file(tree / "b.txt", "x");
  // Staging here writes the worktree's own index, which git keeps under the main repository's
  // .git/worktrees, outside the watched folder.
  git(tree, {"add", "b.txt"});
  EXPECT_GT(wait_for_git(before + 1), before) << "staging in the worktree";
  settle();
  before = git_count();
  git(tree, {"commit", "-q", "-m", "two"});
  EXPECT_GT(wait_for_git(before + 1), before) << "a commit in the worktree";
  settle();
  before = git_count();
  // Branch refs are shared by all worktrees of a repository, so this one concerns the watched tree
  // too.
  git(main_repo, {"branch", "elsewhere"});
  EXPECT_GT(wait_for_git(before + 1), before) << "a branch made in the main checkout";
  settle();
  before = git_count();
  write_file(main_repo / "c.txt", "x");
  git(main_repo, {"add", "c.txt"});
  settle();
  EXPECT_EQ(git_count(), before) << "the main checkout's index is not the worktree's";
  EXPECT_EQ(count(), 1) << "b.txt is the only file that changed in the worktree";
}

TEST_F(FsWatch, AProjectInsideABuildFolderIsStillWatched) {
  // Ignored names apply below the root only; a "build" in the root's own path must not silence the
  // project.
  auto root = fresh_dir("outer") / "build" / "proj";
  fs::create_directories(root / "src");
  watch(root);
  write_file(root / "src" / "main.cpp", "x");
  EXPECT_EQ(wait_for(1), 1);
}

TEST_F(FsWatch, BlankOrMissingRootsStopWatching) {
  auto root = fresh_dir("watch-stop");
  for (json off : {json(nullptr), json(""), json("   ")}) {
    watch(root);
    auto r = call("fs_watch_set_root", {{"path", off}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    write_file(root / "after-stop.txt", off.dump());
  }
  watch(root);
  // A failed call also ends the watch set just before it: after-error.txt must go unreported.
  auto missing = (root / "nope").string();
  EXPECT_EQ(call("fs_watch_set_root", {{"path", missing}}).error(), "fs_watch: path not found: " + missing);
  // The path is not trimmed, so the leading space shows up in the message as a second space.
  EXPECT_EQ(call("fs_watch_set_root", {{"path", " " + root.string()}}).error(),
            "fs_watch: path not found:  " + root.string());
  write_file(root / "after-error.txt", "x");
  settle();
  // Covers the three writes in the loop and the one after the errors.
  EXPECT_EQ(count(), 0);
}

// While the handler is busy nothing reads the queue, so a flood overflows it; the lost events
// must still come out as a change of the root.
TEST(InotifyWatcher, QueueOverflowIsReportedAsARootChange) {
  auto root = fresh_dir("overflow");
  // Declared before the watcher because its handler refers to them: locals are destroyed in
  // reverse order, so they outlive it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  bool release = false;
  auto watcher = platform::InotifyWatcher::create(50ms, [&](const std::vector<std::string>& paths) {
    std::unique_lock lock(m);
    batches.push_back(paths);
    cv.notify_all();
    // Waiting releases m, so the test thread can go on while the handler stays stuck in its first
    // batch.
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(root.string(), nullptr));
  write_file(root / "first.txt", "x");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !batches.empty(); }));
  }
  // The flood starts only once the handler is known to be blocked. The kernel's default queue
  // holds 16384 events, so 7000 files overflow it at three events each (21000), though not at two.
  for (int i = 0; i < 7000; ++i) write_file(root / ("flood-" + std::to_string(i)), "x");
  {
    std::unique_lock lock(m);
    // Stays true, so later batches pass through the handler without blocking.
    release = true;
    cv.notify_all();
    bool seen = cv.wait_for(lock, 20s, [&] {
      // Batch 0 was delivered before the flood and is left out of the search.
      for (size_t b = 1; b < batches.size(); ++b)
        if (std::find(batches[b].begin(), batches[b].end(), root.string()) != batches[b].end()) return true;
      return false;
    });
    EXPECT_TRUE(seen);
  }
}
