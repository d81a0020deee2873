// Start-up backups, rotation and the restore-copy mode, checked with the sqlite3 shell and
// the real executable.
#include "store/db_backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/app_paths.hpp"
#include "store/migrations.hpp"
#include "store/sql_access.hpp"
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The SQL goes to the sqlite3 program on its standard input, since the command line names just the
// file. A nonzero exit is recorded as a failure together with the SQL, but the test goes on. The
// answer is the raw output, so expected values end in a newline, as in "2000\n".
std::string shell(const fs::path& file, const std::string& sql) {
  auto r = test_support::run({"sqlite3", "-batch", file.string()}, sql);
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
  return r.out;
}

// A migrated database with some rows, made once and copied.
const fs::path& pristine() {
  // The lambda runs on the first call and its path is reused after that. Every other database here
  // starts as a copy of this file, so a test must change its copy and leave this one alone.
  static fs::path file = [] {
    auto f = test_support::fresh_dir("pristine") / "vorne.db";
    auto conn = db::open(f, db::OpenMode::CreateOrOpen);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(migrations::apply(*conn));
    // Each note carries 100 random bytes as 200 hex digits, so 2000 rows give about 400 KB of
    // text. The damage cases need that size: one writes at offset 40960, others cut the file in
    // half.
    EXPECT_TRUE(db::exec_script(*conn,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) "
                                "SELECT 'N' || i, 'note ' || i, '[]', i, i, hex(randomblob(100)) FROM n;"));
    // The connection is a local of the lambda, so it is gone before the first copy is taken.
    return f;
  }();
  return file;
}

// copy_file throws when the target exists or its folder is missing, so callers need a new name in
// a folder already made. The main file alone is copied, without any journal beside it.
fs::path copy_of_pristine(const fs::path& target) {
  fs::copy_file(pristine(), target);
  return target;
}

// lstat reports on a link itself instead of its target. The mask drops everything but the nine
// permission bits, so a private file gives "600"; a path that does not exist leaves the zeroed
// struct and gives "0".
std::string mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  char out[8];
  std::snprintf(out, sizeof out, "%o", st.st_mode & 0777);
  return out;
}

// Lists one level, dot files included. As a sorted set the result can be compared whole, which
// also catches files a test did not expect.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Taken once at program start, for validations that must not run out of time.
const db_backup::Deadline far = std::chrono::steady_clock::now() + 1h;

// Each test gets an application folder of its own.
class Backup : public ::testing::Test {
 protected:
  // Loops over cases call this again by hand, which gives every case an empty folder and points
  // config at it.
  void SetUp() override {
    saved_ = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", test_support::fresh_dir("xdg").c_str(), 1);
    // Asked for after the variable is set, so that the path lies in the new folder.
    config = app_paths::config_dir();
    fs::create_directories(config);
  }
  void TearDown() override { ::setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

  // Runs the start-up step; answers what it printed.
  std::string run_backup() {
    ::testing::internal::CaptureStderr();
    // The outcome is read elsewhere: the printed text here, and the state behind startup() and
    // startup_warning(), which the next run replaces.
    db_backup::run();
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path config;

 private:
  std::string saved_;
};

}  // namespace

TEST_F(Backup, WithoutADatabaseNothingHappens) {
  EXPECT_EQ(run_backup(), "");
  // Not even the backups folder or its lock file may appear when there is nothing to back up.
  EXPECT_TRUE(fs::is_empty(config));
  EXPECT_EQ(db_backup::startup_warning(), std::nullopt);
  auto answer = test_support::call("database_backup_warning");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The third argument is the label of the calling window; the call above leaves it out and is
  // accepted as the main window.
  auto other = test_support::call("database_backup_warning", nlohmann::json::object(), "settings");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Backup status is available only to the main window");
}

// Seven dated copies and the new one make eight that count. The five newest are the new one and
// days 7, 6, 5 and 4, so days 1 to 3 go.
TEST_F(Backup, StartLeavesTheFiveNewestVerifiedBackupsAndTouchesNothingElse) {
  auto live = copy_of_pristine(config / "vorne.db");
  // WAL mode is stored in the database file, so the live database keeps it after the shell exits.
  // The row 'k' is not in the pristine file and shows later that the backup holds the current
  // data.
  shell(live, "PRAGMA journal_mode=WAL; INSERT INTO app_state VALUES ('k', '1');");
  auto backups = config / "backups";
  fs::create_directory(backups);
  std::vector<std::string> old;
  // A single digit completes the eight-digit date, so this form of the name works up to day 9. The
  // vector runs from oldest to newest.
  for (int day = 1; day <= 7; ++day) {
    old.push_back("vorne-2020010" + std::to_string(day) + "-000000-" + ulid::generate() + ".db");
    copy_of_pristine(backups / old.back());
  }
  // Kept whatever their age: a side file, a failing history, a foreign name.
  copy_of_pristine(backups / "vorne-20190101-000000.db");
  test_support::write_file(backups / "vorne-20190101-000000.db-wal", "");
  copy_of_pristine(backups / "vorne-20180101-000000.db");
  // Removing a version from the middle leaves a gap in the migration history, which validation
  // refuses although the file itself is sound.
  shell(backups / "vorne-20180101-000000.db", std::string("DELETE FROM ") + migrations::HISTORY_TABLE + " WHERE version = 12;");
  test_support::write_file(backups / "notes.txt", "mine");
  // Overwritten with garbage: not a copy to count, nor one to delete.
  test_support::write_file(backups / "vorne-20170101-000000.db", std::string(8192, 'g'));

  // Backups that fail verification do not reach the error output; they are reported through the
  // warning below. That warning leaves out the 2019 copy, which is kept because of its side file.
  EXPECT_EQ(run_backup(), "");
  EXPECT_EQ(db_backup::startup_warning(),
            "Backups could not be verified: vorne-20170101-000000.db, vorne-20180101-000000.db. They are not counted "
            "among the 5 backups kept, and never deleted by the app; check or remove them yourself.");

  auto names = names_in(backups);
  std::vector<std::string> fresh;
  // What remains after dropping the planted names from the 2010s and 2020 is the backup of this
  // run, whose exact stamp the test cannot know.
  for (auto& n : names)
    if (n.starts_with("vorne-2") && !n.starts_with("vorne-2020") && !n.starts_with("vorne-201")) fresh.push_back(n);
  ASSERT_EQ(fresh.size(), 1u);
  // The new name has to pass the same check that rotation relies on; otherwise later starts would
  // not recognise their own backup.
  EXPECT_TRUE(db_backup::managed_name(fresh[0]));
  // old[3] is day 4, the oldest of the dated copies that still fits among the five.
  std::set<std::string> expected = {old[3], old[4], old[5], old[6], fresh[0],
                                    "vorne-20190101-000000.db", "vorne-20190101-000000.db-wal",
                                    "vorne-20180101-000000.db", "vorne-20170101-000000.db", "notes.txt", ".rotation.lock"};
  EXPECT_EQ(names, expected);

  auto copy = backups / fresh[0];
  EXPECT_EQ(mode_of(copy), "600");
  EXPECT_EQ(mode_of(backups), "700");
  // The copy is in delete mode although its source is in WAL mode, so it stands alone as one file.
  // The last value is the row added to the live database above.
  EXPECT_EQ(shell(copy, "PRAGMA journal_mode; PRAGMA integrity_check; SELECT value FROM app_state WHERE key = 'k';"),
            "delete\nok\n1\n");
  // Making the backup must not switch the journal mode of the source.
  EXPECT_EQ(shell(live, "PRAGMA journal_mode;"), "wal\n");
}

// In each case the exact reason goes to the error output, while the user gets one fixed warning
// whatever went wrong.
TEST_F(Backup, FailuresBeforePublishingWarnAndBackUpNothing) {
  struct Case {
    const char* name;
    // The folder comes in as a parameter because each case gets a new one after this table is
    // built.
    std::function<void(const fs::path& config)> arrange;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"symlinked backups folder",
       [](const fs::path& c) {
         // Database and link target are both usable, so the link itself is the one ground for
         // refusal.
         copy_of_pristine(c / "vorne.db");
         fs::create_directory(c / "elsewhere");
         fs::create_directory_symlink(c / "elsewhere", c / "backups");
       },
       "Backup directory must not be a symlink"},
      {"empty database", [](const fs::path& c) { test_support::write_file(c / "vorne.db", ""); },
       "Database must be a nonempty regular file of at most 2 GiB; symlinks are refused"},
      {"symlinked database",
       [](const fs::path& c) {
         copy_of_pristine(c / "real.db");
         fs::create_symlink(c / "real.db", c / "vorne.db");
       },
       "Database must be a nonempty regular file of at most 2 GiB; symlinks are refused"},
      {"database from a newer version",
       [](const fs::path& c) {
         copy_of_pristine(c / "vorne.db");
         // The pristine history ends at version 30, so a row for 31 stands for a schema this
         // program does not know.
         shell(c / "vorne.db", std::string("INSERT INTO ") + migrations::HISTORY_TABLE +
                                   " VALUES (31, 'x', CURRENT_TIMESTAMP, 1, zeroblob(48), 0);");
       },
       "Database belongs to a newer Vorne version"},
      {"lock file replaced by a folder",
       [](const fs::path& c) {
         copy_of_pristine(c / "vorne.db");
         // A folder under the lock's name cannot serve as the lock, and the run has to stop before
         // it copies anything.
         fs::create_directories(c / "backups" / ".rotation.lock");
       },
       "Backup coordination file is not a regular file"},
  };
  for (auto& c : cases) {
    SetUp();
    c.arrange(config);
    // Read after the arrangement and compared at the end. For the symlinked database both reads
    // follow the link, so they compare the real file.
    auto before = test_support::read_file(config / "vorne.db");
    // The whole output is compared, so a second message would fail the case as well.
    EXPECT_EQ(run_backup(), "[db_backup] " + c.reason + "\n") << c.name;
    EXPECT_EQ(db_backup::startup_warning(), db_backup::BACKUP_FAILED_WARNING) << c.name;
    EXPECT_EQ(test_support::call("database_backup_warning").value(), db_backup::BACKUP_FAILED_WARNING);
    // Some cases may leave no backups folder, hence the test. is_directory follows links, so in
    // the first case this looks inside "elsewhere" and proves that nothing was written through the
    // link.
    if (fs::is_directory(config / "backups")) {
      for (auto& n : names_in(config / "backups")) EXPECT_FALSE(n.starts_with("vorne-")) << c.name << ": " << n;
    }
    EXPECT_EQ(test_support::read_file(config / "vorne.db"), before) << c.name;
  }
}

TEST_F(Backup, AHeldRotationLockRefusesTheRun) {
  copy_of_pristine(config / "vorne.db");
  fs::create_directory(config / "backups");
  // Another process (here: another open file) holds the lock.
  int fd = ::open((config / "backups" / ".rotation.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not to the process. The run opens the lock file for itself
  // and is therefore refused even though the holder is the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run_backup(), "[db_backup] Another backup operation is running or the backup lock is unavailable\n");
  EXPECT_EQ(db_backup::startup_warning(), db_backup::BACKUP_FAILED_WARNING);
  // The refusal comes before any copy is made, so no partial or unrotated backup is left.
  EXPECT_EQ(names_in(config / "backups"), std::set<std::string>{".rotation.lock"});
  ::close(fd);
  // Closing the descriptor releases the lock while its file stays. A leftover lock file must not
  // block the next run.
  EXPECT_EQ(run_backup(), "");
  // The lock file and one backup.
  EXPECT_EQ(names_in(config / "backups").size(), 2u);
}

// The backup is published before old ones are looked at, so a failure in that second step costs no
// backup and has a warning of its own.
TEST_F(Backup, TooManyCandidatesKeepTheNewBackupAndWarnAboutRetention) {
  copy_of_pristine(config / "vorne.db");
  fs::create_directory(config / "backups");
  // All share one second and differ by their ULID. One byte of content is enough, because the
  // number of names already stops the retention step.
  for (int i = 0; i < 129; ++i)
    test_support::write_file(config / "backups" / ("vorne-20200101-000000-" + ulid::generate() + ".db"), "x");
  EXPECT_EQ(run_backup(), "[db_backup] retention incomplete: Too many backup candidates; retention needs manual review\n");
  EXPECT_EQ(db_backup::startup_warning(), db_backup::RETENTION_FAILED_WARNING);
  // The 129 planted files are all still there, joined by the new backup and the lock file: 131
  // names.
  EXPECT_EQ(names_in(config / "backups").size(), 129u + 2u);
}

namespace {

// Five verified backups holding the notes, oldest first.
std::vector<std::string> five_backups(const fs::path& config) {
  // Five is also the number the app keeps, so a folder filled here is full: one more counted
  // backup forces a choice about which to delete. back() of the result is the newest.
  fs::create_directory(config / "backups");
  std::vector<std::string> names;
  for (int day = 1; day <= 5; ++day) {
    names.push_back("vorne-2020010" + std::to_string(day) + "-000000-" + ulid::generate() + ".db");
    copy_of_pristine(config / "backups" / names.back());
  }
  return names;
}

std::string notes_in(const fs::path& file) { return shell(file, "SELECT count(*) FROM notes;"); }

// The folder becomes read-only for everyone, root included; false where mounts are not allowed.
bool mount_read_only(const fs::path& dir) {
  // Binding the folder onto itself makes it a mount point of its own, so the next command can make
  // it read-only without touching the rest of the file system.
  if (test_support::run({"mount", "--bind", dir.string(), dir.string()}).exit_code != 0) return false;
  if (test_support::run({"mount", "-o", "remount,bind,ro", dir.string()}).exit_code == 0) return true;
  // When the second step fails the bind mount is already in place and has to be taken away again.
  test_support::run({"umount", dir.string()});
  return false;
}

}  // namespace

// With backups at hand, a database that is gone, empty, damaged or not writable is put to the user
// as a question. The start itself must change nothing, since rotation or a newly created file
// could destroy what is needed for the answer.
TEST_F(Backup, StartUpCasesAreToldKeptAsTheyAreAndDeleteNoBackup) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> arrange;
    db_backup::Found found;
  };
  // Builds the arrange step for a damaged file. The inner lambda copies its parameters because it
  // runs long after this call has returned. With truncate set, offset and length are not used.
  auto damaged = [](long offset, long length, bool truncate) {
    return [=](const fs::path& c) {
      auto file = copy_of_pristine(c / "vorne.db");
      if (truncate) {
        // The header survives but describes more pages than the file now holds.
        fs::resize_file(file, fs::file_size(file) / 2);
        return;
      }
      std::string noise(length, '\0');
      for (auto& ch : noise) ch = static_cast<char>(std::rand());
      // Opened without O_TRUNC and written with pwrite, so the bytes are replaced in place and the
      // size stays. Offset 40960 is 10 times 4096; with pages of 4096 bytes the noise covers
      // exactly the eleventh.
      int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), offset), static_cast<ssize_t>(noise.size()));
      ::close(fd);
    };
  };
  std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, db_backup::Found::Missing},
      {"empty", [](const fs::path& c) { test_support::write_file(c / "vorne.db", ""); }, db_backup::Found::Empty},
      {"truncated to half", damaged(0, 0, true), db_backup::Found::Damaged},
      {"4 KB of random bytes in one page", damaged(40960, 4096, false), db_backup::Found::Damaged},
      {"read-only data folder", [](const fs::path& c) { copy_of_pristine(c / "vorne.db"); }, db_backup::Found::ReadOnly},
  };
  for (auto& c : cases) {
    SetUp();
    // Backups and database must be in place before the mount, after which nothing can be written
    // to the folder.
    auto backups = five_backups(config);
    c.arrange(config);
    bool read_only = c.found == db_backup::Found::ReadOnly;
    if (read_only && !mount_read_only(config)) {
      std::fprintf(stderr, "skipped: %s (no permission to mount)\n", c.name);
      continue;
    }
    // The state before the run is recorded here and compared at the end of the loop. A missing
    // database has to stay missing, so its absence is recorded too.
    bool had_database = fs::exists(config / "vorne.db");
    auto before = had_database ? test_support::read_file(config / "vorne.db") : "";
    auto listing = names_in(config);
    auto folder = names_in(config / "backups");

    // The printed text is ignored because it is not what this test is about; the finding is read
    // from startup().
    run_backup();
    auto found = db_backup::startup();
    EXPECT_EQ(found.found, c.found) << c.name;
    EXPECT_EQ(found.folder, config) << c.name;
    if (!read_only) {
      EXPECT_EQ(found.newest, backups.back()) << c.name;
    }
    // SQLite's integrity check can begin its report with a heading such as "*** in database main
    // ***". The detail has to start with an actual finding, so that heading must not come first.
    if (c.found == db_backup::Found::Damaged) {
      EXPECT_FALSE(found.detail.empty()) << c.name;
      EXPECT_FALSE(found.detail.starts_with("***")) << c.name << ": " << found.detail;
    }
    // What the user sees is the start-up screen, not a backup toast on an empty desktop.
    EXPECT_EQ(db_backup::startup_warning(), std::nullopt) << c.name;

    // Until the user has chosen, the page cannot open (or create) the database.
    auto load = sql_access::load(sql_access::APP_DATABASE);
    EXPECT_FALSE(load) << c.name;
    // Drops the connection in case the load did succeed, so the next case does not inherit it.
    sql_access::close(sql_access::APP_DATABASE);

    // Nothing was created, changed or deleted: the database, the folder and every backup.
    EXPECT_EQ(fs::exists(config / "vorne.db"), had_database) << c.name;
    if (had_database) {
      EXPECT_EQ(test_support::read_file(config / "vorne.db"), before) << c.name;
    }
    EXPECT_EQ(names_in(config), listing) << c.name;
    auto after = names_in(config / "backups");
    after.erase(".rotation.lock");  // the rotation's lock file, kept between starts
    EXPECT_EQ(after, folder) << c.name;
    // Undone before the next case, so no mount is left behind by the test.
    if (read_only) test_support::run({"umount", config.string()});
  }
  // The finding is shared by the whole process. A last run on a new, empty folder replaces the one
  // from the final case, so later tests do not start with it.
  SetUp();
  run_backup();
}

TEST_F(Backup, RestoreFromTheAppKeepsTheDamagedFileAsideAndMakesTheNewestBackupLive) {
  auto backups = five_backups(config);
  // With one note fewer the newest backup can be told from the other four: 1999 rows mean it was
  // the one restored, 2000 would mean an older one.
  shell(config / "backups" / backups.back(), "DELETE FROM notes WHERE id = 'N1';");
  auto live = copy_of_pristine(config / "vorne.db");
  fs::resize_file(live, fs::file_size(live) / 2);
  // A journal belongs to the database it was written for. It must move aside with the damaged
  // file, as SQLite could otherwise apply it to the restored one.
  test_support::write_file(config / "vorne.db-journal", "");
  auto damaged = test_support::read_file(live);

  run_backup();
  ASSERT_EQ(db_backup::startup().found, db_backup::Found::Damaged);
  auto done = db_backup::choose("restore");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->found, db_backup::Found::Ready);
  ASSERT_TRUE(done->kept);
  // The file set aside is the damaged one byte for byte, so the user can still try to rescue data
  // from it.
  EXPECT_EQ(test_support::read_file(*done->kept), damaged);
  EXPECT_TRUE(fs::exists(*done->kept + "-journal"));
  EXPECT_FALSE(fs::exists(config / "vorne.db-journal"));
  // The live database is a verified copy of the newest backup, and the page may open it.
  EXPECT_EQ(notes_in(live), "1999\n");
  // Restoring copies the backup and leaves the original in its place.
  EXPECT_EQ(names_in(config / "backups").size(), 5u + 1u);  // and the lock file
  ASSERT_TRUE(sql_access::load(sql_access::APP_DATABASE));
  sql_access::close(sql_access::APP_DATABASE);
  // The first answer turned the finding into Ready, and a choice is accepted just while a question
  // is open.
  EXPECT_FALSE(db_backup::choose("restore")) << "a second answer has nothing to act on";
}

// Five starts can add five backups without notes. By age alone they would push out every earlier
// one, so the newest backup with the notes needs protection beyond the count.
TEST_F(Backup, FiveStartsOnAnEmptiedDatabaseKeepTheBackupWithTheNotes) {
  auto backups = five_backups(config);
  test_support::write_file(config / "vorne.db", "");

  run_backup();
  ASSERT_EQ(db_backup::startup().found, db_backup::Found::Empty);
  // The other answer to the question: go on with a new database instead of a backup.
  auto chosen = db_backup::choose("empty");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->found, db_backup::Found::Ready);
  // The page opens it: an empty database with the schema.
  ASSERT_TRUE(sql_access::load(sql_access::APP_DATABASE));
  sql_access::close(sql_access::APP_DATABASE);

  for (int start = 1; start <= 5; ++start) {
    EXPECT_EQ(run_backup(), "") << start;
    EXPECT_EQ(db_backup::startup().found, db_backup::Found::Ready) << start;
  }
  auto names = names_in(config / "backups");
  EXPECT_TRUE(names.contains(backups.back()));
  EXPECT_EQ(notes_in(config / "backups" / backups.back()), "2000\n");
  // The total is still the limit, so rotation did delete old copies; it passed over the one with
  // the notes instead of stopping altogether.
  size_t verified = 0;
  for (auto& n : names) verified += n.starts_with("vorne-");
  EXPECT_EQ(verified, db_backup::KEEP);
}

TEST_F(Backup, AWriteKilledMidwayIsRolledBackNotCalledDamage) {
  // The kill comes from a command started by the sqlite3 shell itself, whose parent process,
  // $PPID, is that shell.
  auto file = copy_of_pristine(config / "vorne.db");
  // The shell spills the uncommitted delete into the file, then is killed before its commit,
  // leaving a hot journal as a crash does.
  test_support::run({"sqlite3", "-batch", file.string()},
                    "PRAGMA cache_size=1; BEGIN; DELETE FROM notes; UPDATE notes SET title = 'x';\n"
                    ".system kill -9 $PPID\n");
  // SQLite names the journal by adding a suffix to the database name. On a path, += appends text,
  // while / would make it a file inside a folder.
  auto journal = file;
  journal += "-journal";
  ASSERT_TRUE(fs::exists(journal)) << "the kill left no journal, so this test shows nothing";

  run_backup();
  auto found = db_backup::startup();
  // The file alone holds half of an unfinished change; its original pages are in the journal.
  // Judging it without the journal would report damage, so the rollback must come first.
  EXPECT_EQ(found.found, db_backup::Found::Ready) << found.detail;
  EXPECT_EQ(db_backup::startup_warning(), std::nullopt);
  EXPECT_EQ(notes_in(file), "2000\n");
  size_t verified = 0;
  for (auto& n : names_in(config / "backups")) verified += n.starts_with("vorne-");
  // The start counts as a normal one and makes its backup.
  EXPECT_EQ(verified, 1u);
}

// Each case changes one thing in a sound copy, so the error names the rule that was broken. A
// gapless history that stops early is an older version and passes; a hole, a changed checksum or a
// failed step does not.
TEST(BackupValidation, CopiesAreCheckedForIntegrityHistoryAndTables) {
  const std::string h = migrations::HISTORY_TABLE;
  struct Case {
    const char* name;
    std::string forge;
    const char* error;  // nullptr: accepted
  };
  // Version 30 is the last. Deleting its row leaves 1 to 29 and is accepted, while marking the
  // same row as failed is refused; deleting version 12 leaves a hole.
  std::vector<Case> cases = {
      {"untouched", "", nullptr},
      {"an older version", "DELETE FROM " + h + " WHERE version = 30;", nullptr},
      {"a newer version", "INSERT INTO " + h + " VALUES (31, 'x', CURRENT_TIMESTAMP, 1, zeroblob(48), 0);",
       "Database belongs to a newer Vorne version"},
      {"a missing middle row", "DELETE FROM " + h + " WHERE version = 12;",
       "Database migration history is incomplete, modified or unsupported"},
      {"a changed checksum", "UPDATE " + h + " SET checksum = zeroblob(48) WHERE version = 3;",
       "Database migration history is incomplete, modified or unsupported"},
      {"a failed migration", "UPDATE " + h + " SET success = 0 WHERE version = 30;",
       "Database migration history is incomplete, modified or unsupported"},
      {"no history rows", "DELETE FROM " + h + ";", "Database has no completed Vorne migrations"},
      {"no history table", "DROP TABLE " + h + ";", "Missing or invalid Vorne migration history"},
      {"no notes table", "DROP TABLE note_tags; DROP TABLE notes;", "Required Vorne table is missing"},
      {"projects as a view", "DROP TABLE chats; DROP TABLE projects; CREATE VIEW projects AS SELECT 1;",
       "Required Vorne object is not a table"},
      {"state without values", "DROP TABLE app_state; CREATE TABLE app_state(key TEXT);", "Invalid Vorne state schema"},
  };
  for (auto& c : cases) {
    auto file = copy_of_pristine(test_support::fresh_dir("validate") / "v.db");
    if (!c.forge.empty()) shell(file, c.forge);
    // An immutable open takes no locks and looks for no journal. It needs a file nobody is
    // writing, which holds here because the shell has already exited.
    auto conn = db::open(file, db::OpenMode::ReadOnlyImmutable);
    ASSERT_TRUE(conn) << conn.error();
    auto valid = db_backup::validate(*conn, far);
    if (!c.error) {
      EXPECT_TRUE(valid) << c.name << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), c.error) << c.name;
    }
  }
  auto conn = db::open(pristine(), db::OpenMode::ReadOnlyImmutable);
  // The deadline passed a second ago and the file is sound, so time is the one possible reason for
  // the refusal.
  auto late = db_backup::validate(*conn, std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Database recovery operation timed out");
}

// The name decides whether rotation may treat a file as one of its backups, so anything close but
// not exact has to be turned down.
TEST(BackupNames, OnlyExactStampsAndCanonicalUlidsAreManaged) {
  auto id = ulid::generate();
  std::string lower = id;
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    bool managed;
  };
  // Dates are checked against the calendar: 29 February exists in 2024 but not in 2023, and minute
  // 60 is refused. The last name has a non-ASCII digit; its literal is split because a hex escape
  // would swallow the "101" after it.
  std::vector<Case> cases = {
      {"vorne-20240229-235959-" + id + ".db", true},
      {"vorne-19700101-000000.db", true},
      {"vorne-20230229-000000.db", false},  // not a leap year
      {"vorne-20240230-000000.db", false},
      {"vorne-19691231-235959.db", false},
      {"vorne-20240101-240000.db", false},
      {"vorne-20240101-236000.db", false},
      {"vorne-20241301-000000.db", false},
      {"vorne-20240101-000000-" + lower + ".db", false},
      {"vorne-20240101-000000_" + id + ".db", false},
      {"vorne-20240101-000000.db-wal", false},
      {"vorne-2024010-000000.db", false},
      {"vorne-20240101-000000.sqlite", false},
      {"Vorne-20240101-000000.db", false},
      {"vorne-2024\xd9\xa1" "101-000000.db", false},
  };
  for (auto& c : cases) EXPECT_EQ(db_backup::managed_name(c.name), c.managed) << c.name;

  EXPECT_EQ(db_backup::stamp_utc(0), "19700101-000000");
  // 951782400 is 11016 days of 86400 seconds. 1 January 2000 is day 10957, and 59 days later is 29
  // February, a leap day in a year divisible by 100.
  EXPECT_EQ(db_backup::stamp_utc(951782400), "20000229-000000");
  EXPECT_EQ(db_backup::stamp_utc(1709251199), "20240229-235959");
  // The last second of a four-digit year, and a value that needs more than 32 bits.
  EXPECT_EQ(db_backup::stamp_utc(253402300799), "99991231-235959");
}

TEST(RestoreCopy, MakesAVerifiedPrivateCopyInANewDirectory) {
  auto dir = test_support::fresh_dir("restore");
  auto backup = copy_of_pristine(dir / "backup.db");
  // Puts the backup into WAL mode, so the "delete" expected below shows that the copy is
  // converted.
  shell(backup, "PRAGMA journal_mode=WAL;");
  // Read after the mode change, which itself rewrites the header.
  auto bytes = test_support::read_file(backup);
  auto r = test_support::run({test_paths::EXE, "--restore-db-copy", backup.string(), (dir / "new").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Verified database-only copy created. No live profile was replaced. Files outside SQLite were not copied.\n");
  EXPECT_EQ(r.err, "");
  // Checked before the shell opens the copy, since that could add side files of its own.
  EXPECT_EQ(names_in(dir / "new"), std::set<std::string>{"vorne.db"});
  EXPECT_EQ(mode_of(dir / "new"), "700");
  EXPECT_EQ(mode_of(dir / "new" / "vorne.db"), "600");
  EXPECT_EQ(shell(dir / "new" / "vorne.db", "PRAGMA journal_mode; PRAGMA integrity_check; SELECT count(*) FROM notes;"),
            "delete\nok\n2000\n");
  EXPECT_EQ(test_support::read_file(backup), bytes);
}

// A refusal has to undo the folder it made, but must leave one that was there before.
TEST(RestoreCopy, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<std::pair<fs::path, fs::path>(const fs::path& dir)> arrange;
    // An empty text is found in any message, so the truncated case checks just the common prefix;
    // its exact error is left open.
    const char* error_part;
    bool directory_stays;  // it existed before
  };
  std::vector<Case> cases = {
      {"truncated backup",
       [](const fs::path& d) {
         auto b = copy_of_pristine(d / "b.db");
         EXPECT_EQ(test_support::run({"truncate", "-s", std::to_string(fs::file_size(b) / 2), b.string()}).exit_code, 0);
         return std::pair{b, d / "new"};
       },
       "", false},
      {"empty backup",
       [](const fs::path& d) {
         test_support::write_file(d / "b.db", "");
         return std::pair{d / "b.db", d / "new"};
       },
       "Database must be a nonempty regular file of at most 2 GiB; symlinks are refused", false},
      {"symlinked backup",
       [](const fs::path& d) {
         copy_of_pristine(d / "real.db");
         fs::create_symlink(d / "real.db", d / "b.db");
         return std::pair{d / "b.db", d / "new"};
       },
       "Database must be a nonempty regular file of at most 2 GiB; symlinks are refused", false},
      {"existing directory",
       [](const fs::path& d) {
         // The target exists but is empty. Even that is refused, so a restore cannot land in a
         // folder already in use.
         fs::create_directory(d / "new");
         return std::pair{copy_of_pristine(d / "b.db"), d / "new"};
       },
       "File exists", true},
      {"missing parent",
       [](const fs::path& d) { return std::pair{copy_of_pristine(d / "b.db"), d / "absent" / "new"}; },
       "No such file or directory", false},
      {"not a database",
       [](const fs::path& d) {
         // The size is plausible but the header is not, and the wording is SQLite's own.
         test_support::write_file(d / "b.db", std::string(8192, 'x'));
         return std::pair{d / "b.db", d / "new"};
       },
       "file is not a database", false},
  };
  for (auto& c : cases) {
    auto dir = test_support::fresh_dir("restore");
    auto [backup, target] = c.arrange(dir);
    // Taken after the arrangement, so a target that existed before is part of the expected
    // listing.
    auto before = names_in(dir);
    auto r = test_support::run({test_paths::EXE, "--restore-db-copy", backup.string(), target.string()});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("Database copy refused: ")) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(names_in(dir), before) << c.name;
    if (c.directory_stays) {
      // The folder that stays must not hold a half-made copy.
      EXPECT_TRUE(fs::is_empty(target)) << c.name;
    }
  }
}
