// Opening journals: schema creation, migrations, too-new files, and files
// that are broken or cannot be written. Every failure is a StoreError with
// its text and leaves the file's bytes as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_base::Result;
using kelvro_core::Migration;
using kelvro_core::Store;
using kelvro_core::StoreError;
using namespace store_testing;

// Returns each schema object as "type:name". Names starting with sqlite_ are left out because
// SQLite makes those for itself. The sort is by name alone, so the type prefix plays no part in
// the order and indexes can stand between tables.
std::vector<std::string> schema_objects(const fs::path& file) {
  std::vector<std::string> names;
  for (auto& row : raw_query(file,
                             "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE "
                             "'sqlite_%' ORDER BY name")) {
    names.push_back(row[0]);
  }
  return names;
}

// Copies the leading n built-in migrations, so that a test can make a file that stopped at an
// older schema. n must not exceed the size of the built-in list, because the iterator arithmetic
// is not checked.
std::vector<Migration> first_n_builtin(std::size_t n) {
  const auto& all = kelvro_core::builtin_migrations();
  return std::vector<Migration>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(StoreOpen, NewFileGetsVersion5AndEveryTable) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  {
    // The store lives in its own block, so it is closed before the file is read directly below.
    // The version is then checked twice: as the store reports it and as row 1 of schema_meta holds
    // it.
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(store->schema_version().value(), 5);
  }
  EXPECT_EQ(raw_scalar(file, "SELECT version FROM schema_meta WHERE id = 1"), "5");
  // This is the full list, so a new table or index in a migration must be added here at its place
  // by name. For example, idx_intent_hash follows chain_anchor and precedes intent_abort.
  EXPECT_EQ(schema_objects(file),
            (std::vector<std::string>{"table:account_masked", "table:chain_anchor",
                                      "index:idx_intent_hash", "index:idx_run_order_client",
                                      "index:idx_run_order_run", "table:intent_abort",
                                      "table:intent_log", "table:rebalance_meta",
                                      "table:run_history", "table:run_order",
                                      "table:schema_meta", "table:strategy_chain_anchor"}));
}

TEST(StoreOpen, VersionTwoFileGetsOnlyTheLaterMigrations) {
  TempDir dir;
  auto file = dir / "j.db";
  // The returned store is a temporary that ends with this statement, so the version 2 file is
  // closed again before rows are put into it.
  ASSERT_TRUE(Store::open_with_migrations(file, first_n_builtin(2)));
  // raw_exec gives back the error text, so "" means success. The two rows go in before the
  // upgrade, and the checks below find them again, which shows that the later migrations keep
  // existing data.
  ASSERT_EQ(raw_exec(file,
                     "INSERT INTO account_masked VALUES ('a1','okx','a***1','okx-api-key');"
                     "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json,"
                     " committed_at) VALUES ('h','2026-05-01','INTENT','[]','t');"),
            "");
  // Entries 1 and 2 would fail if they ran again (plain CREATE without
  // IF NOT EXISTS), so success shows they were skipped.
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->schema_version().value(), kelvro_core::kSchemaVersion);
  EXPECT_EQ(store->list_accounts().value().size(), 1u);
  EXPECT_EQ(store->intent_log_rows().value().size(), 1u);
  EXPECT_EQ(raw_scalar(file,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('intent_abort','strategy_chain_anchor')"),
            "2");
}

TEST(StoreOpen, LowerVersionsAreSkippedWhereverTheyStandInTheList) {
  TempDir dir;
  auto file = dir / "j.db";
  ASSERT_TRUE(Store::open_with_migrations(file, first_n_builtin(2)));
  // The file stands at version 2. Entry 1 is skipped, entry 3 runs, and entry 2 is skipped
  // although it comes after 3. Either text that is not SQL would make the open fail if it were
  // run.
  std::vector<Migration> list = {
      {1, "THIS IS NOT SQL"}, {3, "CREATE TABLE three (a)"}, {2, "ALSO NOT SQL"}};
  auto store = Store::open_with_migrations(file, list);
  ASSERT_TRUE(store) << store.error().display();
  // The version stays at 3. The trailing entry 2 neither runs nor sets the recorded number back.
  EXPECT_EQ(store->schema_version().value(), 3);
}

TEST(StoreOpen, SchemaTooNewIsRefusedAndTheFileIsUntouched) {
  TempDir dir;
  auto file = dir / "j.db";
  ASSERT_TRUE(Store::open(file));
  // 6 is one above the highest version the built-in list knows, so this is the smallest step that
  // must be refused.
  ASSERT_EQ(raw_exec(file, "UPDATE schema_meta SET version = 6 WHERE id = 1"), "");
  const std::string before = read_bytes(file);

  auto store = Store::open(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::SchemaTooNew);
  EXPECT_EQ(store.error().found, 6);
  EXPECT_EQ(store.error().supported, 5);
  EXPECT_EQ(store.error().display(),
            "스키마 버전 6이 지원 범위(5)보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)");
  EXPECT_EQ(read_bytes(file), before);
  // SQLite names its rollback journal by adding "-journal" to the file name. A leftover here would
  // mean that a write had been started on a file that must only be looked at.
  EXPECT_FALSE(fs::exists(dir / "j.db-journal"));

  // An empty list supports version 0 only.
  auto empty = Store::open_with_migrations(dir / "fresh.db", {});
  // With no migrations to run, a fresh file is still opened and reports version 0 instead of an
  // error.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version().value(), 0);
  auto refused = Store::open_with_migrations(file, {});
  ASSERT_FALSE(refused);
  // The supported version follows from the list that was passed in, so the same file is now
  // reported against 0 and no longer against 5.
  EXPECT_EQ(refused.error().display(),
            "스키마 버전 6이 지원 범위(0)보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)");
}

TEST(StoreOpen, FailingMigrationRollsBackAndKeepsTheEarlierOnes) {
  TempDir dir;
  auto file = dir / "j.db";
  auto list = first_n_builtin(2);
  // The first statement succeeds, the second fails: neither may remain.
  list.push_back({3, "CREATE TABLE partial (a); CREATE TABLE broken ("});
  // A valid entry follows the broken one. The version read back below is still 2, which shows that
  // the run stops at the first failure and does not go on to this entry.
  list.push_back(kelvro_core::builtin_migrations()[3]);

  auto store = Store::open_with_migrations(file, list);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::Migration);
  EXPECT_EQ(store.error().version, 3);
  // The message field holds SQLite's own text, here for a CREATE TABLE that ends right after its
  // opening parenthesis. display() puts the version and the Korean wording around it.
  EXPECT_EQ(store.error().message, "incomplete input");
  EXPECT_EQ(store.error().display(),
            "마이그레이션 v3 실패 — 롤백 후 기동 중단 (데이터 보존): incomplete input");
  EXPECT_EQ(raw_scalar(file, "SELECT version FROM schema_meta"), "2");
  // In SQLite a CREATE TABLE belongs to the transaction like any other write. The table made by
  // the first statement of entry 3 therefore disappears with the rollback, while account_masked
  // from the committed entries stays.
  EXPECT_EQ(raw_scalar(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'partial'"), "0");
  EXPECT_EQ(raw_scalar(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'account_masked'"),
            "1");

  // The same failure again changes nothing further.
  const std::string before = read_bytes(file);
  ASSERT_FALSE(Store::open_with_migrations(file, list));
  EXPECT_EQ(read_bytes(file), before);

  // The built-in list then brings the file up to date.
  auto fixed = Store::open(file);
  // Version 2 is still a valid starting point after two failed attempts, so the built-in entries
  // from 3 on can run. A leftover table or a wrongly raised version would show here or in the
  // checks above.
  ASSERT_TRUE(fixed) << fixed.error().display();
  EXPECT_EQ(fixed->schema_version().value(), kelvro_core::kSchemaVersion);
}

TEST(StoreOpen, OpeningTwiceChangesNothingTheSecondTime) {
  TempDir dir;
  auto file = dir / "j.db";
  {
    auto s = Store::open(file);
    ASSERT_TRUE(s);
    ASSERT_TRUE(
        s->commit_intent(hash_of(1), date(2026, 5, 1), {intent("AAPL", "0.5")}, at(2026, 5, 1, 9)));
  }
  // The bytes are taken only after the first store has closed, so they are the settled state of
  // the file.
  const std::string before = read_bytes(file);
  {
    auto s = Store::open(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->intent_log_rows().value().size(), 1u);
  }
  // With a rollback journal, each committed write changes at least the change counter in the file
  // header. Equal bytes therefore mean that the second open committed nothing, not even a rewrite
  // of the same version number.
  EXPECT_EQ(read_bytes(file), before);
}

// Journal paths are plain paths. A name that SQLite would take as a URI
// ("file:..." with options such as nolock=1 or mode=memory) or as no file at
// all (":memory:") is a file of exactly that name in the working directory,
// also when URI names are switched on for the whole library.
TEST(StoreOpen, PathsAreNeverSqliteUris) {
  TempDir dir;
  // This file lies outside the working directory of the child. It could only come into being if
  // "file:" plus the absolute path were read as a URI.
  const auto elsewhere = dir / "elsewhere.db";
  struct Case {
    std::string path;
    std::string created;  // "" when the open must fail
  };
  const std::vector<Case> cases = {
      {"file:j.db", "file:j.db"},
      {"file:k.db?nolock=1", "file:k.db?nolock=1"},
      {"file:m.db?mode=memory&cache=shared", "file:m.db?mode=memory&cache=shared"},
      {":memory:", ":memory:"},
      // "file:" + an absolute path is a relative path below a directory
      // "file:" that does not exist.
      {"file:" + elsewhere.string(), ""},
  };
  for (bool uri_on : {false, true}) {
    SCOPED_TRACE(uri_on ? "URI names switched on" : "library defaults");
    // Each pass gets a fresh working directory, so files from the pass with library defaults
    // cannot satisfy the checks of the pass with URI names on.
    TempDir cwd;
    // The working directory and the SQLite configuration belong to the whole process. Both are
    // changed in a child so that the other tests keep their own. The child reports by text, where
    // "" means that no problem was found.
    std::string problems = in_child(
        [&]() -> std::string {
          if (uri_on) {
            // sqlite3_config is refused once the library is initialized, so the library is shut
            // down first and initialized again after the option is set.
            sqlite3_shutdown();
            if (sqlite3_config(SQLITE_CONFIG_URI, 1) != SQLITE_OK) return "config failed";
            sqlite3_initialize();
          }
          if (::chdir(cwd.path().c_str()) != 0) return "chdir failed";
          std::string out;
          for (const auto& c : cases) {
            auto s = Store::open(c.path);
            // Both sides are true when a failure was expected and happened, and both are false
            // when a file was expected and opened. Only a mismatch is reported, so an unexpected
            // success counts as much as an unexpected failure.
            if (c.created.empty() != !s) {
              out += c.path + ": " + (s ? "opened" : s.error().display()) + "; ";
            }
            // One row is written so that the parent can look for it in the file of exactly that
            // name. A journal that lived only in memory would open and accept the write, yet leave
            // nothing to find.
            if (s && !s->commit_intent(hash_of(1), date(2026, 5, 1), {}, at(2026, 5, 1))) {
              out += c.path + ": write failed; ";
            }
          }
          return out;
        },
        /*unprivileged=*/false);
    EXPECT_EQ(problems, "");
    std::vector<std::string> names;
    // The order of a directory listing is not specified, hence the sorting of both lists. The
    // whole listing is compared, so a stray "j.db" or a leftover journal file fails the test as
    // well.
    for (auto& e : fs::directory_iterator(cwd.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      if (c.created.empty()) continue;
      expected.push_back(c.created);
      if (!fs::exists(cwd / c.created)) continue;  // shown by the names below
      EXPECT_EQ(raw_scalar(cwd / c.created, "SELECT COUNT(*) FROM intent_log"), "1") << c.created;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // With URI names on, SQLite itself would have created this file for the last case. Its absence
    // shows that the name was taken as a relative path.
    EXPECT_FALSE(fs::exists(elsewhere));
  }
}

// ---------------------------------------------------------------------------
// Files that cannot serve as a journal

void expect_sqlite_error(const Result<Store, StoreError>& r, const std::string& text) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. Here it keeps error()
  // from being asked of a result that holds a store.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(r.error().display(), "SQLite 오류: " + text);
}

TEST(StoreOpen, FileThatIsNotSqliteIsRefusedUnchanged) {
  TempDir dir;
  auto file = dir / "notes.db";
  std::string text(3000, 'x');
  // The new text is 24 characters long and replaces 24, so the file stays at 3000 bytes. A SQLite
  // file must begin with a fixed 16-byte signature, which this text does not match.
  text.replace(0, 24, "these are my own notes\n\n");
  write_bytes(file, text);

  expect_sqlite_error(Store::open(file), "file is not a database");
  EXPECT_EQ(read_bytes(file), text);
}

TEST(StoreOpen, TruncatedJournalIsRefusedUnchanged) {
  TempDir dir;
  auto good = dir / "good.db";
  {
    auto s = Store::open(good);
    ASSERT_TRUE(s);
    // Forty intents, each with a symbol of 300 characters, make the file large enough to spread
    // over several pages, so that a cut in the middle really loses data.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(s->commit_intent(hash_of(i), date(2026, 5, 1),
                                   {intent("AAPL", "0.5"), intent(std::string(300, 'M'), "0.5")},
                                   at(2026, 5, 1, 9)));
    }
  }
  const std::string whole = read_bytes(good);
  // Above 8192 bytes the half is at least 4096, so the three cuts at 60, 2000 and half are
  // different cases. The first one ends inside the 100-byte database header.
  ASSERT_GT(whole.size(), 8192u);

  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case c :
       {Case{"header-only", 60}, Case{"first-page", 2000}, Case{"half", whole.size() / 2}}) {
    SCOPED_TRACE(c.name);
    auto file = dir / (std::string(c.name) + ".db");
    const std::string cut = whole.substr(0, c.size);
    write_bytes(file, cut);
    auto r = Store::open(file);
    if (r) {
      // Some truncations leave the schema readable; the damage then shows as
      // an error of the first read that reaches the missing pages.
      auto rows = r->intent_log_rows();
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().kind, StoreError::Kind::Sqlite);
      // rfind with position 0 is a test for the beginning of the text. The part after the prefix
      // is left open, since it depends on which page the read misses first.
      EXPECT_EQ(rows.error().display().rfind("SQLite 오류: ", 0), 0u);
    } else {
      // The damage may be met while opening or while a migration runs, so both kinds are accepted.
      // Any other kind, such as a version that is too new, would be a wrong reading of the file.
      EXPECT_TRUE(r.error().kind == StoreError::Kind::Sqlite ||
                  r.error().kind == StoreError::Kind::Migration)
          << r.error().display();
    }
    // This holds for both branches: neither a refused open nor a failed read may try to repair or
    // extend the cut file.
    EXPECT_EQ(read_bytes(file), cut);
  }
}

TEST(StoreOpen, DirectoryWhereTheFileShouldBe) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  fs::create_directory(file);
  expect_sqlite_error(Store::open(file), "unable to open database file");
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));
}

TEST(StoreOpen, MissingDirectoryIsAnError) {
  TempDir dir;
  expect_sqlite_error(Store::open(dir / "no-such-dir" / "kelvro.db"),
                      "unable to open database file");
  // SQLite creates a missing database file but not its parent directory. This check shows that the
  // store does not create the directory on its own either.
  EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
}

// Permission cases run in a child that is not root, so that permissions
// apply even when the tests run as root.
TEST(StoreOpen, ReadOnlyFileAndDirectory) {
  TempDir dir;
  // The child runs as another user and must be able to enter this directory and write in it.
  // Otherwise the cases about single files would fail because of the directory.
  fs::permissions(dir.path(), fs::perms::all);
  auto ro_file = dir / "ro.db";
  auto old_file = dir / "old.db";
  auto ro_dir = dir / "rodir";
  fs::create_directory(ro_dir);
  auto inside = ro_dir / "inside.db";
  {
    auto s = Store::open(ro_file);
    ASSERT_TRUE(s);
    ASSERT_TRUE(
        s->commit_intent(hash_of(1), date(2026, 5, 1), {intent("AAPL", "1")}, at(2026, 5, 1)));
    // This file stops at version 2, so a later plain open has to write to it before it can be
    // used.
    ASSERT_TRUE(Store::open_with_migrations(old_file, first_n_builtin(2)));
    ASSERT_TRUE(Store::open(inside));
  }
  // Permissions are taken away only after the stores above have created and closed their files.
  // Done earlier, the setup itself would fail.
  for (auto& f : {ro_file, old_file})
    fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The file itself is open to everyone, so a failing write on it can only come from the directory
  // around it.
  fs::permissions(inside, fs::perms::all);
  // Read and execute without write lets the child list the directory and open what is in it, but
  // not create a new file there.
  fs::permissions(ro_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const std::string ro_before = read_bytes(ro_file);
  const std::string old_before = read_bytes(old_file);
  const std::string inside_before = read_bytes(inside);

  std::string problems = in_child(
      [&]() -> std::string {
        std::string out;
        // A directory further up may still be closed to the child's user. The result then starts
        // with "skip:", which the parent turns into a skipped test instead of a row of misleading
        // failures.
        if (::access(dir.path().c_str(), R_OK | W_OK | X_OK) != 0) {
          return "skip: the temporary directory is out of reach of an unprivileged user";
        }
        // Collects every problem as text instead of using EXPECT, because a failure recorded in a
        // child process does not reach the test result of the parent.
        auto check = [&](bool ok, const std::string& what) {
          if (!ok) out += what + "; ";
        };
        // A read-only file can still be read, but every write fails cleanly
        // and an engine refuses to start on it.
        {
          auto s = Store::open(ro_file);
          check(bool(s), "read-only file: open failed");
          if (s) {
            check(s->intent_log_rows().value().size() == 1, "read-only file: rows");
            auto w = s->append_reconciled(hash_of(1), at(2026, 5, 2));
            check(!w && w.error().display() == "SQLite 오류: attempt to write a readonly database",
                  "read-only file: write error was " + (w ? "none" : w.error().display()));
            auto l = s->lock_for_engine();
            // The directory is writable here, so a lock file could be created. The refusal has the
            // kind Sqlite, not EngineLock, so it comes from the database that cannot be written.
            check(!l && l.error().kind == StoreError::Kind::Sqlite,
                  "read-only file: engine lock not refused");
          }
        }
        // A read-only file that needs a migration: the migration fails.
        {
          auto s = Store::open(old_file);
          // The version is 3 because that is the first entry this file lacks. Entries 1 and 2 are
          // skipped without a write and so cannot fail.
          check(!s && s.error().kind == StoreError::Kind::Migration && s.error().version == 3 &&
                    s.error().message == "attempt to write a readonly database",
                "read-only old file: " + (s ? std::string("opened") : s.error().display()));
        }
        // A new file in a read-only directory cannot be created.
        {
          auto s = Store::open(ro_dir / "new.db");
          check(!s && s.error().display() == "SQLite 오류: unable to open database file",
                "read-only dir new file: " + (s ? std::string("opened") : s.error().display()));
        }
        // A writable file in a read-only directory: reads work, a write
        // fails because the rollback journal cannot be created.
        {
          auto s = Store::open(inside);
          check(bool(s), "read-only dir existing file: open failed");
          if (s) {
            auto w = s->commit_intent(hash_of(2), date(2026, 5, 1), {}, at(2026, 5, 1));
            check(!w && w.error().kind == StoreError::Kind::Sqlite,
                  "read-only dir existing file: write did not fail");
            auto l = s->lock_for_engine();
            // Two things stand in the way here: the lock file cannot be created and the database
            // cannot be written. The test accepts either error and fixes only that no engine
            // starts.
            check(!l && (l.error().kind == StoreError::Kind::EngineLock ||
                         l.error().kind == StoreError::Kind::Sqlite),
                  "read-only dir: engine lock not refused");
          }
        }
        return out;
      },
      /*unprivileged=*/true);
  if (problems.rfind("skip:", 0) == 0) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "");
  EXPECT_EQ(read_bytes(ro_file), ro_before);
  EXPECT_EQ(read_bytes(old_file), old_before);
  EXPECT_EQ(read_bytes(inside), inside_before);
  EXPECT_FALSE(fs::exists(ro_dir / "new.db"));
}

TEST(StoreError, DisplayTexts) {
  struct Case {
    StoreError error;
    const char* text;
  };
  // Each text is compared in full, so any change of wording, spacing or argument order in
  // display() has to be made here too. For schema_too_new(7, 4) the first number is the version
  // found and the second the one supported.
  const Case cases[] = {
      {StoreError::sqlite(1, "near \"x\": syntax error"), "SQLite 오류: near \"x\": syntax error"},
      {StoreError::no_rows(), "SQLite 오류: Query returned no rows"},
      {StoreError::schema_too_new(7, 4),
       "스키마 버전 7이 지원 범위(4)보다 높음 — 다운그레이드/재생성 금지, 기동 중단 (D1)"},
      {StoreError::migration(2, "boom"),
       "마이그레이션 v2 실패 — 롤백 후 기동 중단 (데이터 보존): boom"},
      {StoreError::duplicate_intent("sha256:ab"),
       "같은 아티팩트 해시(sha256:ab)의 실행 의도가 이미 존재함 — append-only (D4·S5)"},
      {StoreError::corrupt(kelvro_core::corrupt_date_detail("2026-13-01")),
       "저장소 레코드 손상: 날짜 형식 오류: 2026-13-01"},
      {StoreError::corrupt(kelvro_core::kEmptyAccountDetail),
       "저장소 레코드 손상: 검증된 계좌 식별자가 비어 있습니다"},
      {StoreError::account_unresolved(),
       "기존 실행 기록의 계좌를 확정할 수 없습니다 — 데이터 보존 후 계좌 기록 확인이 필요합니다"},
      {StoreError::intent_json("missing field `symbol`"),
       "의도 로그 JSON 파싱 실패: missing field `symbol`"},
      {StoreError::engine_busy("/d/kelvro.db"),
       "다른 실행 엔진이 이미 이 실행 기록을 사용 중입니다 — 동시 실행 거부 (데이터 보존): "
       "/d/kelvro.db"},
      {StoreError::engine_lock("/d/kelvro.db.lock", "Permission denied"),
       "실행 기록 잠금 실패(/d/kelvro.db.lock): Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
