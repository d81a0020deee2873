// The draft store and its six commands, called as the page calls them.
#include "store/draft_recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "core/app_paths.hpp"
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// This json type sorts its keys by name. Comparisons between objects do not depend on order, but
// the stored text does, and there the store uses an order of its own.
json file_item(const std::string& path, const std::string& contents) {
  return {{"kind", "file"}, {"path", path}, {"contents", contents}};
}

// The blocks travel as JSON inside a string, so they can be invalid while the item around them is
// well formed. The defaults make a valid note, and a case changes just the part it tests.
json note_item(const std::string& id, const std::string& title, const std::string& blocks = "[]",
               const std::string& kind = "note", const std::string& plaintext = "text") {
  return {{"kind", "note"}, {"id", id}, {"title", title}, {"blocksJson", blocks}, {"plaintext", plaintext}, {"noteKind", kind}};
}

std::string mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  char out[8];
  std::snprintf(out, sizeof out, "%o", st.st_mode & 0777);
  return out;
}

// Hidden files count too, so a temporary file left behind would show.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class Drafts : public ::testing::Test {
 protected:
  // The recovery folder is not created here, because one test checks that refused calls do not
  // create it.
  void SetUp() override {
    saved_ = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", test_support::fresh_dir("xdg").c_str(), 1);
    fs::create_directories(app_paths::config_dir());
    dir = app_paths::config_dir() / "draft-recovery";
    // The live session is held in process-wide state and would otherwise carry over from the test
    // before.
    draft_recovery::state().session.reset();
  }
  void TearDown() override {
    // Ends the session before the variable moves back, so the next test does not find it open.
    draft_recovery::state().session.reset();
    ::setenv("XDG_DATA_HOME", saved_.c_str(), 1);
  }

  // Starting a session also ends the one before it, as a reload of the page would.
  std::string begin() {
    auto id = test_support::call("drafts_begin");
    EXPECT_TRUE(id) << id.error();
    return id->get<std::string>();
  }
  // The items go in as one string, already serialised. The command therefore has to parse and
  // check text, not a ready JSON value.
  Result<json> write(const std::string& id, uint64_t revision, const json& items) {
    return test_support::call("drafts_write", {{"session", id}, {"revision", revision}, {"json", items.dump()}});
  }
  Result<json> list() { return test_support::call("drafts_list"); }

  // An idle session written as a crashed instance would have left it.
  std::string idle_session(const std::string& document) {
    auto id = ulid::generate();
    fs::create_directories(dir);
    // The file exists but nobody holds a lock on it, which is what marks the session as idle.
    test_support::write_file(dir / (id + ".lock"), "");
    test_support::write_file(dir / (id + ".json"), document);
    return id;
  }
  // The stored form of a snapshot. Another version number makes a copy that looks as if another
  // version of the app had written it.
  static std::string document(uint64_t revision, uint64_t updated, const json& items, int version = 1) {
    return json{{"version", version}, {"revision", revision}, {"updated", updated}, {"items", items}}.dump();
  }

  fs::path dir;

 private:
  std::string saved_;
};

}  // namespace

TEST_F(Drafts, OnlyTheMainWindowMayUseRecovery) {
  // The arguments are well formed, so the window label is the one reason for the refusal.
  std::vector<std::pair<std::string, json>> calls = {
      {"drafts_begin", json::object()},
      {"drafts_write", {{"session", ulid::generate()}, {"revision", 1}, {"json", "[]"}}},
      {"drafts_list", json::object()},
      {"drafts_read", {{"session", ulid::generate()}, {"revision", 1}, {"index", 0}}},
      {"drafts_discard", {{"session", ulid::generate()}, {"revision", 1}}},
      {"drafts_export", {{"session", ulid::generate()}, {"revision", 1}, {"index", 0}, {"destination", "/tmp/x"}}},
  };
  for (auto& [name, args] : calls) {
    auto r = test_support::call(name, args, "settings");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Recovery is available only to the main window") << name;
  }
  // The window is checked before anything touches the disk, so not even the folder exists.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Drafts, WritesNeedTheLiveSessionAndRisingRevisions) {
  // Revision and items would be fine; what is missing is a call to drafts_begin.
  auto before = write(ulid::generate(), 1, json::array());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Recovery is not initialized");

  auto first = begin();
  EXPECT_TRUE(ulid::is_canonical(first));
  EXPECT_EQ(mode_of(dir), "700");
  EXPECT_EQ(mode_of(dir / (first + ".lock")), "600");
  // Another process cannot take the live session's lock.
  auto lock_path = (dir / (first + ".lock")).string();
  // -n makes flock give up at once, and -E sets the exit code for a lock that is taken. The 9
  // tells this case apart from other failures of the command.
  EXPECT_EQ(test_support::run({"flock", "-n", "-E", "9", lock_path, "true"}).exit_code, 9);
  auto items = json::array({file_item("/p/a.txt", "unsaved"), note_item(ulid::generate(), "Plan")});
  // A new session counts from 0, so the first accepted revision has to be at least 1. Repeating a
  // number is refused as well, which keeps a late write from replacing a newer one.
  EXPECT_EQ(write(first, 0, items).error(), "Stale recovery revision refused");
  ASSERT_TRUE(write(first, 1, items));
  EXPECT_EQ(write(first, 1, items).error(), "Stale recovery revision refused");

  auto text = test_support::read_file(dir / (first + ".json"));
  EXPECT_EQ(mode_of(dir / (first + ".json")), "600");
  // The header fields come first and in a fixed order, although the input objects had their keys
  // sorted by name.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"revision":1,"updated":)")) << text;
  EXPECT_NE(text.find(R"("items":[{"kind":"file","path":"/p/a.txt","contents":"unsaved"},{"kind":"note","id":")"),
            std::string::npos)
      << text;

  // The interface's own live session is never offered for recovery.
  EXPECT_EQ(*list(), json::array());

  // The new session releases the lock of the first one, whose drafts thereby become available for
  // recovery.
  auto second = begin();
  EXPECT_EQ(test_support::run({"flock", "-n", "-E", "9", lock_path, "true"}).exit_code, 0);  // now idle
  // Revision 2 would be the right next number, so the refusal is about the session and not the
  // count.
  auto stale = write(first, 2, json::array());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Previous frontend recovery session ended");
  EXPECT_EQ(test_support::read_file(dir / (first + ".json")), text);
  ASSERT_TRUE(write(second, 1, json::array()));  // an empty list is written, never listed
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  // Two files exist, but the second session is both live and empty, so the first is the one
  // offered.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["session"], first);
  EXPECT_EQ((*listed)[0]["revision"], 1);
  // The labels hold a middle dot, written as its two UTF-8 bytes; the space after it also ends the
  // hex escape.
  EXPECT_EQ((*listed)[0]["items"], json::array({"File \xc2\xb7 /p/a.txt", "Note \xc2\xb7 Plan"}));
  EXPECT_TRUE((*listed)[0]["error"].is_null());
}

TEST_F(Drafts, ItemsAreValidatedBeforeAnythingIsWritten) {
  auto id = begin();
  auto note = ulid::generate();
  // A good snapshot to start from. After each refusal the file is compared with the last accepted
  // text, so a check that came too late would show.
  ASSERT_TRUE(write(id, 1, json::array({file_item("/kept", "x")})));
  auto kept = test_support::read_file(dir / (id + ".json"));

  json many = json::array();
  // Each item has a path of its own, so the list breaks the limit on the count and not the rule
  // against duplicates.
  for (int i = 0; i < 129; ++i) many.push_back(file_item("/f" + std::to_string(i), ""));
  json extra_key = file_item("/a", "x");
  extra_key["mtime"] = "1";
  json number_value = file_item("/a", "x");
  number_value["contents"] = 5;
  auto with_base = [](json item, json base) {
    item["base"] = std::move(base);
    return item;
  };
  std::string lower = note;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    // Text instead of a JSON value, because some cases hold what no JSON value can express, such
    // as a repeated key or bytes after the end.
    std::string text;
    const char* error;  // nullptr: accepted
  };
  auto items = [](json list) { return list.dump(); };
  // Limits are tried on both sides: "/" and 4095 letters make 4096 bytes and pass, one letter more
  // is refused. A file and a note may share the same text as path and id, since duplicates are
  // looked for within one kind.
  std::vector<Case> cases = {
      {"129 items", items(many), "Recovery supports at most 128 dirty notes/files"},
      {"128 items", items(json(std::vector<json>(many.begin(), many.begin() + 128))), nullptr},
      {"path of 4096 bytes", items({file_item("/" + std::string(4095, 'p'), "")}), nullptr},
      {"path of 4097 bytes", items({file_item("/" + std::string(4096, 'p'), "")}),
       "File recovery exceeds its path or 4 MiB content limit"},
      {"empty path", items({file_item("", "x")}), "File recovery exceeds its path or 4 MiB content limit"},
      {"contents over 4 MiB", items({file_item("/a", std::string(4 * 1024 * 1024 + 1, 'x'))}),
       "\"/a\" is too large for a recovery copy (4 MiB)"},
      {"note over 4 MiB", items({note_item(note, "Pasted", "[]", "note", std::string(4 * 1024 * 1024 + 1, 'x'))}),
       "The note \"Pasted\" is too large for a recovery copy (4 MiB)"},
      {"note kind in capitals", items({note_item(note, "t", "[]", "Note")}), "Invalid or oversized note recovery"},
      {"blocks not a list", items({note_item(note, "t", "{}")}), "Invalid note recovery body"},
      {"blocks not JSON", items({note_item(note, "t", "[")}), "Invalid note recovery body"},
      {"journal note", items({note_item(note, "t", "[1, {\"a\": 2}]", "journal")}), nullptr},
      {"lower-case note id", items({note_item(lower, "t")}), "Invalid recovery identity"},
      {"same path twice", items({file_item("/a", "1"), file_item("/a", "2")}), "Duplicate recovery item"},
      {"same note twice", items({note_item(note, "a"), note_item(note, "b")}), "Duplicate recovery item"},
      {"file and note never collide", items({file_item(note, "1"), note_item(note, "b")}), nullptr},
      {"extra key", items({extra_key}), "Invalid recovery snapshot"},
      {"file with its base", items({with_base(file_item("/a", "x"), "3:00ff")}), nullptr},
      {"base not text", items({with_base(file_item("/a", "x"), 3)}), "Invalid recovery snapshot"},
      {"base of a note", items({with_base(note_item(note, "t"), "3:00ff")}), "Invalid recovery snapshot"},
      {"base over 256 bytes", items({with_base(file_item("/a", "x"), std::string(257, 'f'))}),
       "Invalid file recovery base"},
      {"kind folder", items({json{{"kind", "folder"}, {"path", "/a"}, {"contents", ""}}}), "Invalid recovery snapshot"},
      {"value not text", items({number_value}), "Invalid recovery snapshot"},
      {"duplicate key", R"([{"kind":"file","path":"/a","path":"/b","contents":""}])", "Invalid recovery snapshot"},
      {"not a list", R"({"kind":"file"})", "Invalid recovery snapshot"},
      {"text after the list", items({file_item("/a", "x")}) + " x", "Invalid recovery snapshot"},
      {"NUL after the list", items({file_item("/a", "x")}) + std::string("\0x", 2), "Invalid recovery snapshot"},
      {"text after the blocks", items({note_item(note, "t", "[] x")}), "Invalid note recovery body"},
      {"NUL after the blocks", items({note_item(note, "t", std::string("[]\0x", 4))}), "Invalid note recovery body"},
      {"over 16 MiB", std::string(16 * 1024 * 1024 + 1, ' '), "Recovery snapshot exceeds 16 MiB"},
  };
  uint64_t revision = 1;
  for (auto& c : cases) {
    // The number rises before each call, so the first case uses 2. Refused calls use up numbers
    // too: the second case is accepted with 3 although 1 was the last one stored, so revisions
    // must rise but need not be consecutive.
    auto r = test_support::call("drafts_write", {{"session", id}, {"revision", ++revision}, {"json", c.text}});
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      // An accepted case replaces the file and becomes the text the following refusals are
      // compared with.
      kept = test_support::read_file(dir / (id + ".json"));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(test_support::read_file(dir / (id + ".json")), kept) << c.name;
    }
  }
}

TEST_F(Drafts, OneBrokenSessionDoesNotHideTheOthers) {
  // The time of the last update decides the order, so this one with 1000 has to come after the
  // next one with 2000.
  auto good_old = idle_session(document(3, 1000, json::array({file_item("/a", "A")})));
  auto good_new = idle_session(document(7, 2000, json::array({note_item(ulid::generate(), "N")})));
  auto future = idle_session(document(1, 5000, json::array({file_item("/a", "A")}), 2));
  // A session without items has nothing to recover and is left out of the list.
  auto empty = idle_session(document(2, 3000, json::array()));
  auto no_lock = ulid::generate();
  test_support::write_file(dir / (no_lock + ".json"), document(1, 1, json::array({file_item("/a", "A")})));
  // The name is not a ULID, so the file is reported as an error entry under its stem; the text
  // file beside it is ignored.
  test_support::write_file(dir / "notes.json", "{}");
  test_support::write_file(dir / "readme.txt", "ignored");
  // Stored text after the document, a NUL included, makes the copy unreadable, not shorter.
  auto trailing = idle_session(document(1, 6000, json::array()) + " x");
  auto nul = idle_session(document(1, 6000, json::array()) + std::string("\0x", 2));
  auto held = idle_session(document(1, 4000, json::array({file_item("/h", "H")})));
  int fd = ::open((dir / (held + ".lock")).c_str(), O_RDWR);
  // The lock belongs to this open file, so the store is refused when it opens the lock file
  // itself, just as with a second process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // a running instance owns it

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  std::map<std::string, json> by_session;
  for (auto& s : *listed) {
    order.push_back(s["session"]);
    by_session[s["session"]] = s;
  }
  // Ten session files or strays are in the folder. The empty session, the held one and the text
  // file are left out, which leaves seven.
  ASSERT_EQ(order.size(), 7u) << listed->dump();
  EXPECT_EQ(order[0], good_new);
  EXPECT_EQ(order[1], good_old);
  // The order after the two dated sessions is not fixed by this test, so the rest is compared as a
  // set.
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()),
            (std::set<std::string>{future, no_lock, "notes", trailing, nul}));
  for (const auto& broken : {trailing, nul})
    EXPECT_EQ(by_session[broken]["error"], "Unreadable or unsupported recovery copy; preserve the original file");
  EXPECT_EQ(by_session[good_new]["items"], json::array({"Note \xc2\xb7 N"}));
  EXPECT_EQ(by_session[good_new]["updated"], 2000);
  // The file says revision 1 and time 5000, but fields of an unknown format are not relied on and
  // are given as 0.
  EXPECT_EQ(by_session[future],
            (json{{"session", future}, {"revision", 0}, {"updated", 0}, {"items", json::array()},
                  {"error", "Recovery copy requires another app version; it has not been changed"}}));
  // A copy whose lock file is gone belongs to no running session: it is listed, and can be read.
  EXPECT_TRUE(by_session[no_lock]["error"].is_null()) << by_session[no_lock].dump();
  EXPECT_EQ(by_session[no_lock]["updated"], 1);
  // Taking the lock for reading creates the missing lock file.
  EXPECT_TRUE(fs::exists(dir / (no_lock + ".lock")));
  EXPECT_EQ(by_session["notes"]["error"], "Invalid recovery identity");

  // A damaged session can be discarded as listed (revision 0); one of another app version is kept.
  ASSERT_TRUE(test_support::call("drafts_discard", {{"session", trailing}, {"revision", 0}}));
  EXPECT_FALSE(fs::exists(dir / (trailing + ".json")));
  EXPECT_EQ(test_support::call("drafts_discard", {{"session", future}, {"revision", 0}}).error(),
            "Recovery copy requires another app version; it has not been changed");
  EXPECT_TRUE(fs::exists(dir / (future + ".json")));

  auto busy = test_support::call("drafts_read", {{"session", held}, {"revision", 1}, {"index", 0}});
  EXPECT_EQ(busy.error(), "Recovery copy belongs to a running session or is busy");
  ::close(fd);
  // The same call succeeds once the descriptor is closed, so the lock was the one obstacle.
  EXPECT_TRUE(test_support::call("drafts_read", {{"session", held}, {"revision", 1}, {"index", 0}}));
  // Neither listing nor the refused discard may alter a copy that another version could still
  // read.
  EXPECT_EQ(test_support::read_file(dir / (future + ".json")), document(1, 5000, json::array({file_item("/a", "A")}), 2));
  EXPECT_TRUE(fs::exists(dir / (empty + ".json")));
}

TEST_F(Drafts, SymlinkedStoreAndSnapshotAreRefused) {
  auto session = idle_session(document(1, 1, json::array({file_item("/a", "A")})));
  // The target holds a valid snapshot, so the link is the one thing wrong with it.
  fs::rename(dir / (session + ".json"), dir / "elsewhere.txt");
  fs::create_symlink(dir / "elsewhere.txt", dir / (session + ".json"));
  auto read = test_support::call("drafts_read", {{"session", session}, {"revision", 1}, {"index", 0}});
  EXPECT_EQ(read.error(), "Recovery file is not a regular bounded file");

  // Now the folder itself is a link to a real store. Both starting a session and listing must
  // refuse it, or drafts would be written or read somewhere else.
  fs::rename(dir, app_paths::config_dir() / "real");
  fs::create_directory_symlink(app_paths::config_dir() / "real", dir);
  for (auto name : {"drafts_begin", "drafts_list"}) {
    auto r = test_support::call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Recovery directory must not be a symlink") << name;
  }
}

TEST_F(Drafts, ReadExportAndDiscardActOnWhatWasListed) {
  auto note = ulid::generate();
  auto based = file_item("/src/b.ts", "b");
  // The second file carries a base and the first does not; both have to come back exactly as they
  // were stored.
  based["base"] = "1:0a";
  auto session = idle_session(
      document(4, 10, json::array({file_item("/src/a.ts", "let a = 1;\n"), note_item(note, "Plan"), based})));
  // Fills in the session, so each call below shows just what it varies.
  auto call = [&](const char* name, json args) {
    args["session"] = session;
    return test_support::call(name, args);
  };

  // The list showed revision 4. A request made for another one is refused, because the index could
  // now point at a different item.
  EXPECT_EQ(call("drafts_read", {{"revision", 3}, {"index", 0}}).error(), "Recovery copy changed; reload the list");
  // The three items have the indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(call("drafts_read", {{"revision", 4}, {"index", 3}}).error(), "Recovery item no longer exists");
  // A copy written without the version it was made from reads back without one.
  EXPECT_EQ(*call("drafts_read", {{"revision", 4}, {"index", 0}}), file_item("/src/a.ts", "let a = 1;\n"));
  EXPECT_EQ(*call("drafts_read", {{"revision", 4}, {"index", 2}}), based);
  // As the page receives them, fields in their declared order.
  EXPECT_EQ(test_support::call_text("drafts_list").value(),
            R"([{"session":")" + session + R"(","revision":4,"updated":10,"items":["File · /src/a.ts","Note · Plan","File · /src/b.ts"],"error":null}])");
  EXPECT_EQ(test_support::call_text("drafts_read", {{"session", session}, {"revision", 4}, {"index", 1}}).value(),
            R"({"kind":"note","id":")" + note + R"(","title":"Plan","blocksJson":"[]","plaintext":"text","noteKind":"note"})");
  auto lower = session;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(test_support::call("drafts_read", {{"session", lower}, {"revision", 4}, {"index", 0}}).error(),
            "Invalid recovery identity");

  auto out = test_support::fresh_dir("export");
  // A file draft is exported as its bare contents, ready for use, while the note below is written
  // as indented JSON with all its fields.
  ASSERT_TRUE(call("drafts_export", {{"revision", 4}, {"index", 0}, {"destination", (out / "a.ts").string()}}));
  EXPECT_EQ(test_support::read_file(out / "a.ts"), "let a = 1;\n");
  EXPECT_EQ(mode_of(out / "a.ts"), "600");
  ASSERT_TRUE(call("drafts_export", {{"revision", 4}, {"index", 1}, {"destination", (out / "plan.json").string()}}));
  EXPECT_EQ(test_support::read_file(out / "plan.json"),
            "{\n  \"kind\": \"note\",\n  \"id\": \"" + note +
                "\",\n  \"title\": \"Plan\",\n  \"blocksJson\": \"[]\",\n  \"plaintext\": \"text\",\n  \"noteKind\": \"note\"\n}");
  // An export creates a new file and does not overwrite: the call fails and the old contents stay.
  test_support::write_file(out / "taken.txt", "mine");
  auto taken = call("drafts_export", {{"revision", 4}, {"index", 0}, {"destination", (out / "taken.txt").string()}});
  EXPECT_EQ(taken.error(), "File exists");
  EXPECT_EQ(test_support::read_file(out / "taken.txt"), "mine");
  // A bare name has no folder part, and the export does not fall back on the current directory.
  EXPECT_EQ(call("drafts_export", {{"revision", 4}, {"index", 0}, {"destination", "bare.txt"}}).error(),
            "Missing export directory");
  // The exact listing also shows that the refused exports left no partial or temporary file.
  EXPECT_EQ(names_in(out), (std::set<std::string>{"a.ts", "plan.json", "taken.txt"}));

  EXPECT_EQ(call("drafts_discard", {{"revision", 5}}).error(), "Recovery copy changed; reload before discarding");
  ASSERT_TRUE(call("drafts_discard", {{"revision", 4}}));
  EXPECT_FALSE(fs::exists(dir / (session + ".json")));
  // The lock file outlives the snapshot. If it were unlinked while one process held it, another
  // could lock a new file of the same name and both would believe they were alone.
  EXPECT_TRUE(fs::exists(dir / (session + ".lock")));
  EXPECT_EQ(*list(), json::array());
}

TEST_F(Drafts, AKilledWriterLeavesItsLastCompleteDraft) {
  // The pipe carries the session id from the child, which picks it, to the parent, which has to
  // find the snapshot.
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: big snapshots, one after another, until it is killed.
    ::close(ids[0]);
    auto id = draft_recovery::begin();
    // _exit ends the child without running the test framework's cleanup a second time. Each
    // failure has its own code, which the parent would see as a normal exit and not as a kill.
    if (!id) ::_exit(2);
    if (::write(ids[1], id->data(), id->size()) != static_cast<ssize_t>(id->size())) ::_exit(3);
    ::close(ids[1]);
    for (uint64_t revision = 1;; ++revision) {
      // Number and letter both follow from the revision: 3 gives "3:" and a mebibyte of "d". Parts
      // of two snapshots mixed in one file would therefore not match.
      std::string body(1 << 20, static_cast<char>('a' + revision % 26));
      auto text = json::array({file_item("/big", std::to_string(revision) + ":" + body)}).dump();
      if (!draft_recovery::write(*id, revision, text)) ::_exit(4);
    }
  }
  ::close(ids[1]);
  char buffer[64];
  // Blocks until the child has started its session. If the child ends early, the read returns 0,
  // because the parent has closed its own writing end.
  ssize_t n = ::read(ids[0], buffer, sizeof buffer);
  ::close(ids[0]);
  ASSERT_EQ(n, 26);
  std::string id(buffer, 26);
  // Let a few snapshots land, then kill the writer in the middle of whatever it is doing.
  for (int i = 0; i < 2000; ++i) {
    // Reads the snapshot directly from the folder, since the writer still holds the session. 2000
    // rounds of 5 ms bound the wait at ten seconds of sleep.
    auto snap = draft_recovery::open_snapshot(dir, id);
    if (snap && snap->revision >= 3) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal shows the writer was still running, so none of its writes had failed.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  // The system drops the lock of a dead process, so the session is idle and listed without any
  // cleanup.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0]["error"].is_null()) << (*listed)[0].dump();
  uint64_t revision = (*listed)[0]["revision"];
  EXPECT_GE(revision, 3u);
  auto item = test_support::call("drafts_read", {{"session", id}, {"revision", revision}, {"index", 0}});
  ASSERT_TRUE(item) << item.error();
  std::string contents = (*item)["contents"];
  // Rebuilt from the listed revision alone: the number in the header and the whole body have to
  // come from the same write.
  EXPECT_EQ(contents, std::to_string(revision) + ":" + std::string(1 << 20, static_cast<char>('a' + revision % 26)));
}
