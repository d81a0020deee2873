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
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string shell(const fs::path& file, const std::string& sql) {
  auto r = test_support::run({"sqlite3", "-batch", file.string()}, sql);
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
  return r.out;
}

// A migrated database with some rows, made once and copied.
const fs::path& pristine() {
  static fs::path file = [] {
    auto f = test_support::fresh_dir("pristine") / "vorne.db";
    auto conn = db::open(f, db::OpenMode::CreateOrOpen);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(migrations::apply(*conn));
    EXPECT_TRUE(db::exec_script(*conn,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                "INSERT INTO notes(id, title, blocks_json, created_at, updated_at, plaintext) "
                                "SELECT 'N' || i, 'note ' || i, '[]', i, i, hex(randomblob(100)) FROM n;"));
    return f;
  }();
  return file;
}

fs::path copy_of_pristine(const fs::path& target) {
  fs::copy_file(pristine(), target);
  return target;
}

std::string mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  char out[8];
  std::snprintf(out, sizeof out, "%o", st.st_mode & 0777);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

const db_backup::Deadline far = std::chrono::steady_clock::now() + 1h;

// Each test gets an application folder of its own.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", test_support::fresh_dir("xdg").c_str(), 1);
    config = app_paths::config_dir();
    fs::create_directories(config);
  }
  void TearDown() override { ::setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

  // Runs the start-up step; answers what it printed.
  std::string run_backup() {
    ::testing::internal::CaptureStderr();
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
  EXPECT_TRUE(fs::is_empty(config));
  EXPECT_EQ(db_backup::startup_warning(), std::nullopt);
  auto answer = test_support::call("database_backup_warning");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  auto other = test_support::call("database_backup_warning", nlohmann::json::object(), "settings");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Backup status is available only to the main window");
}

TEST_F(Backup, StartLeavesTheFiveNewestVerifiedBackupsAndTouchesNothingElse) {
  auto live = copy_of_pristine(config / "vorne.db");
  shell(live, "PRAGMA journal_mode=WAL; INSERT INTO app_state VALUES ('k', '1');");
  auto backups = config / "backups";
  fs::create_directory(backups);
  std::vector<std::string> old;
  for (int day = 1; day <= 7; ++day) {
    old.push_back("vorne-2020010" + std::to_string(day) + "-000000-" + ulid::generate() + ".db");
    copy_of_pristine(backups / old.back());
  }
  // Kept whatever their age: a side file, a failing history, a foreign name.
  copy_of_pristine(backups / "vorne-20190101-000000.db");
  test_support::write_file(backups / "vorne-20190101-000000.db-wal", "");
  copy_of_pristine(backups / "vorne-20180101-000000.db");
  shell(backups / "vorne-20180101-000000.db", std::string("DELETE FROM ") + migrations::HISTORY_TABLE + " WHERE version = 12;");
  test_support::write_file(backups / "notes.txt", "mine");

  EXPECT_EQ(run_backup(), "");
  EXPECT_EQ(db_backup::startup_warning(), std::nullopt);

  auto names = names_in(backups);
  std::vector<std::string> fresh;
  for (auto& n : names)
    if (n.starts_with("vorne-2") && !n.starts_with("vorne-2020") && !n.starts_with("vorne-201")) fresh.push_back(n);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(db_backup::managed_name(fresh[0]));
  std::set<std::string> expected = {old[3], old[4], old[5], old[6], fresh[0],
                                    "vorne-20190101-000000.db", "vorne-20190101-000000.db-wal",
                                    "vorne-20180101-000000.db", "notes.txt", ".rotation.lock"};
  EXPECT_EQ(names, expected);

  auto copy = backups / fresh[0];
  EXPECT_EQ(mode_of(copy), "600");
  EXPECT_EQ(mode_of(backups), "700");
  EXPECT_EQ(shell(copy, "PRAGMA journal_mode; PRAGMA integrity_check; SELECT value FROM app_state WHERE key = 'k';"),
            "delete\nok\n1\n");
  EXPECT_EQ(shell(live, "PRAGMA journal_mode;"), "wal\n");
}

TEST_F(Backup, FailuresBeforePublishingWarnAndBackUpNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> arrange;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"symlinked backups folder",
       [](const fs::path& c) {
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
         shell(c / "vorne.db", std::string("INSERT INTO ") + migrations::HISTORY_TABLE +
                                   " VALUES (31, 'x', CURRENT_TIMESTAMP, 1, zeroblob(48), 0);");
       },
       "Database belongs to a newer Vorne version"},
      {"lock file replaced by a folder",
       [](const fs::path& c) {
         copy_of_pristine(c / "vorne.db");
         fs::create_directories(c / "backups" / ".rotation.lock");
       },
       "Backup coordination file is not a regular file"},
  };
  for (auto& c : cases) {
    SetUp();
    c.arrange(config);
    auto before = test_support::read_file(config / "vorne.db");
    EXPECT_EQ(run_backup(), "[db_backup] " + c.reason + "\n") << c.name;
    EXPECT_EQ(db_backup::startup_warning(), db_backup::BACKUP_FAILED_WARNING) << c.name;
    EXPECT_EQ(test_support::call("database_backup_warning").value(), db_backup::BACKUP_FAILED_WARNING);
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
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run_backup(), "[db_backup] Another backup operation is running or the backup lock is unavailable\n");
  EXPECT_EQ(db_backup::startup_warning(), db_backup::BACKUP_FAILED_WARNING);
  EXPECT_EQ(names_in(config / "backups"), std::set<std::string>{".rotation.lock"});
  ::close(fd);
  EXPECT_EQ(run_backup(), "");
  EXPECT_EQ(names_in(config / "backups").size(), 2u);
}

TEST_F(Backup, TooManyCandidatesKeepTheNewBackupAndWarnAboutRetention) {
  copy_of_pristine(config / "vorne.db");
  fs::create_directory(config / "backups");
  for (int i = 0; i < 129; ++i)
    test_support::write_file(config / "backups" / ("vorne-20200101-000000-" + ulid::generate() + ".db"), "x");
  EXPECT_EQ(run_backup(), "[db_backup] retention incomplete: Too many backup candidates; retention needs manual review\n");
  EXPECT_EQ(db_backup::startup_warning(), db_backup::RETENTION_FAILED_WARNING);
  EXPECT_EQ(names_in(config / "backups").size(), 129u + 2u);
}

TEST(BackupValidation, CopiesAreCheckedForIntegrityHistoryAndTables) {
  const std::string h = migrations::HISTORY_TABLE;
  struct Case {
    const char* name;
    std::string forge;
    const char* error;  // nullptr: accepted
  };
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
  auto late = db_backup::validate(*conn, std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Database recovery operation timed out");
}

TEST(BackupNames, OnlyExactStampsAndCanonicalUlidsAreManaged) {
  auto id = ulid::generate();
  std::string lower = id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    bool managed;
  };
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
  EXPECT_EQ(db_backup::stamp_utc(951782400), "20000229-000000");
  EXPECT_EQ(db_backup::stamp_utc(1709251199), "20240229-235959");
  EXPECT_EQ(db_backup::stamp_utc(253402300799), "99991231-235959");
}

TEST(RestoreCopy, MakesAVerifiedPrivateCopyInANewDirectory) {
  auto dir = test_support::fresh_dir("restore");
  auto backup = copy_of_pristine(dir / "backup.db");
  shell(backup, "PRAGMA journal_mode=WAL;");
  auto bytes = test_support::read_file(backup);
  auto r = test_support::run({test_paths::EXE, "--restore-db-copy", backup.string(), (dir / "new").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Verified database-only copy created. No live profile was replaced. Files outside SQLite were not copied.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(dir / "new"), std::set<std::string>{"vorne.db"});
  EXPECT_EQ(mode_of(dir / "new"), "700");
  EXPECT_EQ(mode_of(dir / "new" / "vorne.db"), "600");
  EXPECT_EQ(shell(dir / "new" / "vorne.db", "PRAGMA journal_mode; PRAGMA integrity_check; SELECT count(*) FROM notes;"),
            "delete\nok\n2000\n");
  EXPECT_EQ(test_support::read_file(backup), bytes);
}

TEST(RestoreCopy, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<std::pair<fs::path, fs::path>(const fs::path& dir)> arrange;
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
         fs::create_directory(d / "new");
         return std::pair{copy_of_pristine(d / "b.db"), d / "new"};
       },
       "File exists", true},
      {"missing parent",
       [](const fs::path& d) { return std::pair{copy_of_pristine(d / "b.db"), d / "absent" / "new"}; },
       "No such file or directory", false},
      {"not a database",
       [](const fs::path& d) {
         test_support::write_file(d / "b.db", std::string(8192, 'x'));
         return std::pair{d / "b.db", d / "new"};
       },
       "file is not a database", false},
  };
  for (auto& c : cases) {
    auto dir = test_support::fresh_dir("restore");
    auto [backup, target] = c.arrange(dir);
    auto before = names_in(dir);
    auto r = test_support::run({test_paths::EXE, "--restore-db-copy", backup.string(), target.string()});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("Database copy refused: ")) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(names_in(dir), before) << c.name;
    if (c.directory_stays) {
      EXPECT_TRUE(fs::is_empty(target)) << c.name;
    }
  }
}
