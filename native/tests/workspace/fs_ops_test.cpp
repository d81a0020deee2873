/*
 * Exercises the file commands on real scratch directories, partly by command name through call and
 * partly through the fs_ops functions directly. A typical test prepares files, runs one operation,
 * then compares the result or the exact error text, and afterwards looks at the disk itself:
 * contents, mode bits and the folder's listing. The listing matters as much as the result, since
 * it exposes temporary files or half-made copies left behind. Umask and PATH belong to the whole
 * process, so the tests that change them put them back.
 */
#include "workspace/fs_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::call;
using test_support::fresh_dir;
using test_support::read_file;
using test_support::write_file;

namespace {

class FsOps : public ::testing::Test {
 protected:
  // Other suites may replace handlers in this process; make sure ours are the ones called.
  void SetUp() override {
    (void)call("path_exists", {{"path", "/"}});
    // Registering last, after the discarded call above, is what lets these handlers win over ones
    // put in place earlier.
    fs_ops::register_commands();
  }
};

// stat follows links, so for a link this is the target's mode. The mask drops the file type bits
// and keeps the permissions with setuid, setgid and sticky.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Dot files are listed too, so a leftover
// temporary, whose name starts with a dot, makes an exact comparison fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Lets a test compare an error in one line: an unexpected success becomes text that shows the
// returned value instead of reading an error that isn't there.
std::string error_of(const Result<json>& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error(); }

}  // namespace

TEST_F(FsOps, AtomicWriteCreatesPrivateFileAndKeepsAnExistingMode) {
  auto dir = fresh_dir("atomic");
  auto fresh = dir / "new.md";
  ASSERT_TRUE(fs_ops::atomic_write_bytes(fresh.string(), "hello"));
  EXPECT_EQ(read_file(fresh), "hello");
  // A direct write that creates the file gives it to the owner alone; the save command differs
  // here and follows the umask, as the next test shows.
  EXPECT_EQ(mode_of(fresh), 0600u);

  auto shared = dir / "shared.md";
  // Longer than the new text, so writing over the old bytes without truncating would leave a
  // visible tail.
  write_file(shared, "old contents that are longer");
  ::chmod(shared.c_str(), 0644);
  ASSERT_TRUE(call("save_file_atomic", {{"path", shared.string()}, {"contents", "new ✓"}}));
  EXPECT_EQ(read_file(shared), "new ✓");
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"new.md", "shared.md"}));
}

TEST_F(FsOps, SavedFilesGetTheUsualModeUnderTheUmask) {
  auto dir = fresh_dir("saved-mode");
  for (mode_t mask : {mode_t(022), mode_t(077)}) {
    // The umask is shared by the whole process, so it is put back right after the save, before an
    // assertion can leave the test early.
    auto before = ::umask(mask);
    // The mask prints in decimal, giving export-18.json and export-63.json. Separate names make
    // each save create a new file, as an existing one would pass on its mode.
    auto path = dir / ("export-" + std::to_string(mask) + ".json");
    auto saved = call("save_file_atomic", {{"path", path.string()}, {"contents", "{}"}});
    ::umask(before);
    ASSERT_TRUE(saved) << error_of(saved);
    // 0666 with mask 022 gives 0644, and with mask 077 gives 0600.
    EXPECT_EQ(mode_of(path), 0666u & ~mask);
  }
}

TEST_F(FsOps, AtomicWriteReplacesALinkAndLeavesItsTargetAlone) {
  auto dir = fresh_dir("atomic-link");
  write_file(dir / "real.txt", "original");
  ::chmod((dir / "real.txt").c_str(), 0640);
  // The link's relative target resolves from the link's own folder, so it leads to real.txt beside
  // it.
  fs::create_symlink("real.txt", dir / "link.txt");
  ASSERT_TRUE(fs_ops::atomic_write_bytes((dir / "link.txt").string(), "replaced"));
  EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "link.txt"), "replaced");
  EXPECT_EQ(mode_of(dir / "link.txt"), 0640u);  // the mode of what the link pointed at
  EXPECT_EQ(read_file(dir / "real.txt"), "original");
}

TEST_F(FsOps, AtomicWriteFailuresLeaveNothingBehind) {
  auto dir = fresh_dir("atomic-fail");
  // Renaming over a non-empty directory fails after the temporary was written.
  write_file(dir / "target" / "inside.txt", "keep");
  auto r = fs_ops::atomic_write_bytes((dir / "target").string(), "data");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The listing proves the temporary was removed after the failed rename, and the check below that
  // the folder's contents survived.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"target"}));
  EXPECT_EQ(read_file(dir / "target" / "inside.txt"), "keep");

  struct Case {
    std::string path;
    std::string error;
  };
  // Each path fails before there is a place to write. A bare "notes.md" has an empty parent, which
  // is reported as missing rather than taken as the current folder; "/" and "" have no parent at
  // all; ".." has a parent but names no file.
  for (const auto& c : std::vector<Case>{
           {"notes.md", "parent dir missing: "},
           {(dir / "missing" / "x.md").string(), "parent dir missing: " + (dir / "missing").string()},
           {"/", "no parent directory: /"},
           {"", "no parent directory: "},
           {(dir / "..").string(), "no file name: " + (dir / "..").string()},
       }) {
    auto e = fs_ops::atomic_write_bytes(c.path, "x");
    ASSERT_FALSE(e) << c.path;
    EXPECT_EQ(e.error(), c.error);
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"target"}));
}

TEST_F(FsOps, ConcurrentAtomicWritesLeaveOneWholeVersion) {
  auto dir = fresh_dir("atomic-race");
  auto target = (dir / "t.bin").string();
  std::vector<std::thread> writers;
  // The index is captured by value because the loop goes on changing it; the target can be
  // captured by reference since the threads are joined before it goes out of scope.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      // Each writer fills its body with its own letter, 'a' to 'h', so a mixture of two versions
      // would show up as differing bytes.
      std::string body(100000, char('a' + i));
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(fs_ops::atomic_write_bytes(target, body));
    });
  for (auto& w : writers) w.join();
  auto got = read_file(target);
  ASSERT_EQ(got.size(), 100000u);
  // Which writer finishes last is left open; the content only has to be one letter throughout.
  EXPECT_EQ(got, std::string(100000, got[0]));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"t.bin"}));
}

// The longest names a folder takes save like any other: the temporary beside the file fits too.
// A listed name that is not UTF-8 is said to be one, not "not found".
TEST_F(FsOps, LongestNamesSaveAndNonUtf8NamesAreNamed) {
  auto dir = fresh_dir("names");
  std::string wide;  // 38 three-byte characters
  for (int i = 0; i < 38; ++i) wide += "\u65e5";
  // The names measure 255, 253, 255 and 255 bytes, the last being 141 plus 38 times 3. The limit
  // counts bytes, so multi-byte names reach it with fewer characters.
  for (const std::string& name : {std::string(255, 'n'), std::string(250, 'a') + ".ts",
                                  "\u00e9" + std::string(253, 'x'), std::string(141, 'z') + wide}) {
    ASSERT_LE(name.size(), 255u);
    auto path = (dir / name).string();
    write_file(path, "old");
    ASSERT_TRUE(call("save_file_atomic", {{"path", path}, {"contents", "new text"}})) << name.size();
    EXPECT_EQ(read_file(path), "new text");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{name}));
    // Removed so that the next round's listing again holds a single name.
    fs::remove(path);
    // A name already at 255 bytes leaves no room for the added dot and suffix, so the temporary's
    // name has to be shortened rather than just extended.
    auto tmp = fs_ops::temp_name_for(name, dir.string());
    EXPECT_LE(tmp.size(), 255u);
    EXPECT_TRUE(tmp.starts_with('.') && tmp.ends_with(".vorne.tmp")) << tmp;
  }

  std::string bad = "caf\xe9.txt";  // Latin-1, as old archives name files
  write_file(dir / bad, "x");
  // The path as a listing would show it, with the bad byte replaced by U+FFFD. No file has exactly
  // this name, so the reader has to recognise the real entry behind it.
  auto listed = (dir / "caf\ufffd.txt").string();
  EXPECT_EQ(error_of(call("read_file", {{"path", listed}})), "name not UTF-8: " + listed);
  // Has the same replacement character but no matching entry in the folder, so the plain "not
  // found" applies: the character alone does not decide the message.
  auto missing = (dir / "gone\ufffd.txt").string();
  EXPECT_EQ(error_of(call("read_file", {{"path", missing}})), "file not found: " + missing);
}

TEST_F(FsOps, ReadLimitsAndTexts) {
  auto dir = fresh_dir("read");
  auto at_limit = dir / "five.txt";
  // The limit is inclusive: exactly 5,000,000 bytes still open, and one byte more is refused with
  // the size in the message.
  write_file(at_limit, std::string(5'000'000, 'x'));
  auto ok = call("read_file", {{"path", at_limit.string()}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>().size(), 5'000'000u);

  write_file(dir / "big.txt", std::string(5'000'001, 'x'));
  EXPECT_EQ(error_of(call("read_file", {{"path", (dir / "big.txt").string()}})), "file too large (5000001 bytes)");
  write_file(dir / "huge.bin", std::string(20'000'001, '\0'));
  // The base64 reader reports excess size as a code and a number, unlike the sentence the text
  // reader gives.
  EXPECT_EQ(error_of(call("read_file_base64", {{"path", (dir / "huge.bin").string()}})), "TOO_LARGE:20000001");
  EXPECT_EQ(error_of(call("read_file", {{"path", (dir / "nope").string()}})), "file not found: " + (dir / "nope").string());
  // Links that do not lead to a file: one to itself, a loop of two, one to nothing.
  std::filesystem::create_symlink("self.ts", dir / "self.ts");
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  std::filesystem::create_symlink("gone.ts", dir / "dangling.ts");
  // The message names the link that was asked for, not the place where following it stopped.
  for (auto [name, prefix] : {std::pair{"self.ts", "link loop: "}, std::pair{"loop-a", "link loop: "},
                              std::pair{"dangling.ts", "broken link: "}}) {
    EXPECT_EQ(error_of(call("read_file", {{"path", (dir / name).string()}})), prefix + (dir / name).string()) << name;
  }
  EXPECT_EQ(error_of(call("read_file_base64", {{"path", dir.string()}})), "path is a directory: " + dir.string());

  // A lone 0xE9 is not valid UTF-8, so the text reader refuses the file while the base64 reader
  // delivers its four bytes unchanged.
  write_file(dir / "latin1.txt", "caf\xe9");
  EXPECT_FALSE(call("read_file", {{"path", (dir / "latin1.txt").string()}}));
  EXPECT_EQ(call("read_file_base64", {{"path", (dir / "latin1.txt").string()}}), json("Y2Fm6Q=="));
  write_file(dir / "empty", "");
  EXPECT_EQ(call("read_file_base64", {{"path", (dir / "empty").string()}}), json(""));
  write_file(dir / "two", "\xff\xfe");
  // 0xFF 0xFE splits into the six-bit values 63, 63 and 56, hence "//4=". This pins the standard
  // alphabet with "/", not the URL variant.
  EXPECT_EQ(call("read_file_base64", {{"path", (dir / "two").string()}}), json("//4="));
}

// The first part of a file too large to open: whole lines, whole characters, the full size, and
// never more than the editor's limit.
TEST_F(FsOps, FileHeadEndsOnALineOrACharacter) {
  auto dir = fresh_dir("head");
  auto head = [&](const std::string& name, uint64_t max) { return call("read_file_head", {{"path", (dir / name).string()}, {"maxBytes", max}}); };
  write_file(dir / "log.txt", "one\ntwo\nthree\n");
  // Ten bytes reach "one\ntwo\nth"; the cut goes back to the last line break, leaving 8 bytes,
  // while size still reports the file's full 14.
  EXPECT_EQ(head("log.txt", 10), (json{{"text", "one\ntwo\n"}, {"size", 14}}));
  EXPECT_EQ(head("log.txt", 100), (json{{"text", "one\ntwo\nthree\n"}, {"size", 14}}));
  // No line break in reach: the cut falls before the "é" it would split.
  write_file(dir / "line.txt", "ab\xc3\xa9z");
  EXPECT_EQ(head("line.txt", 3), (json{{"text", "ab"}, {"size", 5}}));
  EXPECT_EQ(head("line.txt", 4), (json{{"text", "ab\xc3\xa9"}, {"size", 5}}));
  std::string big(6'000'000, 'x');
  // A line break ends every 100 bytes, so one falls on byte 5,000,000 exactly and the whole-line
  // cut loses nothing at the cap.
  for (size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  write_file(dir / "big.log", big);
  auto capped = head("big.log", 4'000'000'000u);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ((*capped)["text"].get<std::string>().size(), 5'000'000u);
  EXPECT_EQ((*capped)["size"], 6'000'000);
  // The bad byte is followed by a line break well inside the limit, so it is an error and not a
  // character split by the cut.
  write_file(dir / "latin1.txt", "caf\xe9\n");
  EXPECT_EQ(error_of(head("latin1.txt", 100)), "file is not valid UTF-8: " + (dir / "latin1.txt").string());
  EXPECT_EQ(error_of(head("nope", 100)), "file not found: " + (dir / "nope").string());
}

TEST_F(FsOps, CreateDeleteRenameAndExists) {
  auto dir = fresh_dir("paths");
  auto p = [&](const char* rel) { return (dir / rel).string(); };

  // The folders a and a/b do not exist yet; creating the file makes them as well.
  ASSERT_TRUE(call("create_path", {{"path", p("a/b/c.txt")}, {"isDir", false}}));
  EXPECT_TRUE(fs::is_regular_file(p("a/b/c.txt")));
  ASSERT_TRUE(call("create_path", {{"path", p("d/e")}, {"isDir", true}}));
  EXPECT_TRUE(fs::is_directory(p("d/e")));
  // A taken name is refused even when the existing entry is of the other kind, in both directions.
  EXPECT_EQ(error_of(call("create_path", {{"path", p("a/b/c.txt")}, {"isDir", true}})), "already exists: " + p("a/b/c.txt"));
  EXPECT_EQ(error_of(call("create_path", {{"path", p("d")}, {"isDir", false}})), "already exists: " + p("d"));

  write_file(p("a/b/c.txt"), "one");
  write_file(p("other.txt"), "two");
  // A plain system rename would silently replace the target, so the command has to refuse, and
  // both files must keep their contents.
  EXPECT_EQ(error_of(call("rename_path", {{"from", p("a/b/c.txt")}, {"to", p("other.txt")}})), "target exists: " + p("other.txt"));
  EXPECT_EQ(read_file(p("a/b/c.txt")), "one");
  EXPECT_EQ(read_file(p("other.txt")), "two");
  ASSERT_TRUE(call("rename_path", {{"from", p("a/b/c.txt")}, {"to", p("x/y/moved.txt")}}));
  EXPECT_EQ(read_file(p("x/y/moved.txt")), "one");
  EXPECT_FALSE(fs::exists(p("a/b/c.txt")));

  // Deleting a link to a directory removes the link only.
  fs::create_symlink(p("d"), p("link-to-d"));
  ASSERT_TRUE(call("delete_path", {{"path", p("link-to-d")}}));
  // symlink_status looks at the link itself; a plain exists would follow it and could not tell a
  // removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("link-to-d"))));
  EXPECT_TRUE(fs::is_directory(p("d/e")));
  ASSERT_TRUE(call("delete_path", {{"path", p("d")}}));
  EXPECT_FALSE(fs::exists(p("d")));
  // Deleting what is not there succeeds with null, so a repeated delete does no harm.
  EXPECT_EQ(call("delete_path", {{"path", p("never-was")}}), json(nullptr));

  fs::create_symlink(p("gone"), p("dangling"));
  EXPECT_EQ(call("path_exists", {{"path", p("dangling")}}), json(false));
  EXPECT_EQ(call("path_exists", {{"path", p("other.txt")}}), json(true));
  ASSERT_TRUE(call("delete_path", {{"path", p("dangling")}}));
  EXPECT_TRUE(fs::is_symlink(p("dangling")));  // a dangling link counts as missing and stays
}

// "keep.txt\0.md" names keep.txt to the system: every command refuses it and touches nothing.
TEST_F(FsOps, EveryPathCommandRefusesANul) {
  auto dir = fresh_dir("nul");
  write_file(dir / "keep.txt", "kept");
  // The NUL is appended as a one-character string because a literal converted from a C string
  // would end at it. Passed on through c_str(), the path would mean keep.txt itself.
  const std::string nul = (dir / "keep.txt").string() + std::string(1, '\0') + ".md";
  const std::string keep = (dir / "keep.txt").string();
  const std::string refused = "path must not contain a NUL character";
  // Rename appears twice so that a NUL is tried on the source side and on the destination side.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"read_file", {{"path", nul}}},
           {"read_file_base64", {{"path", nul}}},
           {"read_file_head", {{"path", nul}, {"maxBytes", 10}}},
           {"save_file_atomic", {{"path", nul}, {"contents", "lost"}}},
           {"create_path", {{"path", nul}, {"isDir", false}}},
           {"delete_path", {{"path", nul}}},
           {"rename_path", {{"from", nul}, {"to", (dir / "moved").string()}}},
           {"rename_path", {{"from", keep}, {"to", (dir / "moved").string() + std::string(1, '\0')}}},
           {"reveal_in_os", {{"path", nul}}},
           {"read_dir_tree", {{"path", dir.string() + std::string(1, '\0') + "x"}}},
           {"search_in_files", {{"root", dir.string() + std::string(1, '\0') + "x"}, {"query", "kept"}}},
           {"count_files", {{"path", dir.string() + std::string(1, '\0') + "x"}}},
       }) {
    EXPECT_EQ(error_of(call(name, args)), refused) << name;
  }
  // This command answers false instead of giving an error.
  EXPECT_EQ(call("path_exists", {{"path", nul}}), json(false));
  // The limit of 100 is well above the 4-byte source, so the size check cannot be what refuses the
  // copy.
  EXPECT_EQ(fs_ops::copy_regular_file(keep, nul, 100).error(), refused);
  EXPECT_EQ(fs_ops::atomic_write_bytes(nul, "lost").error(), refused);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(read_file(dir / "keep.txt"), "kept");
}

TEST_F(FsOps, AnalysisWorkDirIsNewAndPrivate) {
  auto a = call("analysis_work_dir");
  auto b = call("analysis_work_dir");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& d : {a->get<std::string>(), b->get<std::string>()}) {
    EXPECT_TRUE(fs::path(d).filename().string().starts_with("vorne-analysis-")) << d;
    // The prefix has 15 characters and the part that makes the name unique has 26.
    EXPECT_EQ(fs::path(d).filename().string().size(), 15u + 26u);
    EXPECT_EQ(mode_of(d), 0700u);
    // Removes just an empty directory and throws otherwise, so the new folder must also have
    // nothing in it.
    fs::remove(d);
  }
}

TEST_F(FsOps, ImportCopyIsBoundedAndNeverClobbers) {
  auto dir = fresh_dir("import");
  // 256 times 1024 times 1024, which is the 256 MB named in the message.
  const uint64_t limit = 268'435'456;
  const std::string refused = "Import requires a regular file no larger than 256 MB";
  write_file(dir / "src.bin", "0123456789");
  fs::create_symlink(dir / "src.bin", dir / "link.bin");

  // The source is 10 bytes and so is the limit, so a file exactly at the limit is copied.
  auto copied = fs_ops::copy_regular_file((dir / "src.bin").string(), (dir / "out.bin").string(), 10);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 10u);
  EXPECT_EQ(read_file(dir / "out.bin"), "0123456789");

  auto small = fs_ops::copy_regular_file((dir / "src.bin").string(), (dir / "small.bin").string(), 9);
  ASSERT_FALSE(small);
  // The message gives the limit in whole megabytes, so 9 bytes round down to 0.
  EXPECT_EQ(small.error(), "Import requires a regular file no larger than 0 MB");
  // The link is refused for being a link, although it leads to a regular file far below the limit.
  EXPECT_EQ(fs_ops::copy_regular_file((dir / "link.bin").string(), (dir / "l.bin").string(), limit).error(), refused);
  EXPECT_EQ(fs_ops::copy_regular_file(dir.string(), (dir / "d.bin").string(), limit).error(), refused);

  write_file(dir / "existing.bin", "mine");
  EXPECT_FALSE(fs_ops::copy_regular_file((dir / "src.bin").string(), (dir / "existing.bin").string(), limit));
  EXPECT_EQ(read_file(dir / "existing.bin"), "mine");
  // small.bin, l.bin and d.bin are absent: a refused copy leaves no destination file.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"existing.bin", "link.bin", "out.bin", "src.bin"}));
}

TEST_F(FsOps, ContainedDeleteStaysInsideItsRoot) {
  auto root = fresh_dir("store");
  auto outside = fresh_dir("outside");
  write_file(root / "a.png", "a");
  write_file(outside / "victim.png", "v");
  fs::create_symlink(outside / "victim.png", root / "escape.png");

  // A file that is already gone counts as deleted.
  EXPECT_TRUE(fs_ops::remove_file_within(root, (root / "missing.png").string()));
  // The link's own path is inside the root, but its target is not, and the target decides.
  auto escaped = fs_ops::remove_file_within(root, (root / "escape.png").string());
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "refusing to delete outside " + root.string() + ": " + (root / "escape.png").string());
  // The path begins with the root's own text and then steps out through "..", so comparing
  // prefixes without resolving the path would accept it.
  auto dotted = (root / ".." / outside.filename() / "victim.png").string();
  EXPECT_EQ(fs_ops::remove_file_within(root, dotted).error(), "refusing to delete outside " + root.string() + ": " + dotted);
  EXPECT_TRUE(fs::exists(outside / "victim.png"));

  ASSERT_TRUE(fs_ops::remove_file_within(root, (root / "a.png").string()));
  EXPECT_FALSE(fs::exists(root / "a.png"));
  // The root has to resolve first; unlike a missing file, a missing root is an error.
  auto no_root = fs_ops::remove_file_within(root / "nope", (outside / "victim.png").string());
  ASSERT_FALSE(no_root);
  EXPECT_TRUE(no_root.error().starts_with("canonicalize storage dir: ")) << no_root.error();
}

TEST_F(FsOps, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  auto bin = fresh_dir("fake-bin");
  auto log = bin / "log";
  auto script = [&](const char* name, const char* body) {
    write_file(bin / name, std::string("#!/bin/sh\n") + body);
    ::chmod((bin / name).c_str(), 0755);
  };
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The log is written by another process, so this polls for a complete line for about ten
  // seconds. On a timeout it returns what is there, and the comparison fails showing it.
  auto wait_for_log = [&] {
    for (int i = 0; i < 500 && read_file(log).find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(log);
  };

  // The fake tools stand first on PATH and append their arguments to the log, so the test sees
  // which one ran and with what.
  script("gdbus", ("echo \"gdbus $*\" >> " + log.string() + "\n").c_str());
  script("xdg-open", ("echo \"xdg-open $*\" >> " + log.string() + "\n").c_str());
  ASSERT_TRUE(call("reveal_in_os", {{"path", "/tmp/some dir/it's.txt"}}));
  // The quote becomes %27 because the address sits inside single quotes in the argument. The space
  // before the line break comes from a last, empty argument joined by "$*".
  EXPECT_EQ(wait_for_log(),
            "gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
            "--method org.freedesktop.FileManager1.ShowItems ['file:///tmp/some%20dir/it%27s.txt'] \n");

  // Otherwise the line from the first reveal would end the next wait at once.
  fs::remove(log);
  // The failing gdbus logs nothing, so the log holds just the fallback, which opens the parent
  // folder /no/such instead of the file.
  script("gdbus", "exit 1\n");
  ASSERT_TRUE(call("reveal_in_os", {{"path", "/no/such/place.txt"}}));
  EXPECT_EQ(wait_for_log(), "xdg-open /no/such\n");
  ::setenv("PATH", old_path.c_str(), 1);
}
