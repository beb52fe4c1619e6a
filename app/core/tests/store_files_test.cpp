// Who may read the journal's files: the journal, the files SQLite keeps
// beside it and the engine's lock file are the owner's alone, and so is a
// data directory that Kelvro creates, whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_core::Store;
using namespace store_testing;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;  // never a real answer here
  return st.st_mode & 07777;
}

// The checks run with umask 0, so nothing comes out owner-only by accident.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir;
  fs::path file = dir / "kelvro.db";

 private:
  mode_t old_umask_ = 0;
};

TEST_F(StoreFiles, NewJournalAndItsRollbackJournalAreOwnerOnly) {
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(file), 0600u);
  // The rollback journal exists while a write transaction is open.
  WriteLockHolder writer(file, "INSERT INTO chain_anchor (id, artifact_hash) VALUES (1, 'h')",
                         std::chrono::milliseconds(200));
  ASSERT_TRUE(fs::exists(dir / "kelvro.db-journal"));
  EXPECT_EQ(mode_of(dir / "kelvro.db-journal"), 0600u);
  EXPECT_EQ(writer.error(), "");

  ASSERT_TRUE(s->lock_for_engine());
  EXPECT_EQ(mode_of(Store::engine_lock_path(file)), 0600u);
}

TEST_F(StoreFiles, WalFilesOfANewJournalAreOwnerOnly) {
  ASSERT_TRUE(Store::open(file));
  ASSERT_EQ(raw_exec(file, "PRAGMA journal_mode = WAL"), "");
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->append_reconciled(hash_of(1), at(2026, 5, 1)));
  ASSERT_TRUE(fs::exists(dir / "kelvro.db-wal"));
  EXPECT_EQ(mode_of(dir / "kelvro.db-wal"), 0600u);
  EXPECT_EQ(mode_of(dir / "kelvro.db-shm"), 0600u);
}

// Files made by an earlier version (or by hand) with wider modes are
// narrowed when the journal is opened; owner bits stay as they were.
TEST_F(StoreFiles, ExistingFilesAreNarrowedOnOpen) {
  ASSERT_TRUE(Store::open(file));
  ASSERT_EQ(raw_exec(file, "PRAGMA journal_mode = WAL"), "");
  // A connection that stays open keeps the -wal and -shm files in place.
  sqlite3* keep = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &keep), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(keep, "INSERT INTO chain_anchor VALUES (1, 'h')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  const auto lock = Store::engine_lock_path(file);
  write_bytes(lock, "");
  for (const auto& p : {file, dir / "kelvro.db-wal", dir / "kelvro.db-shm", lock}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::group_write | fs::perms::others_read);
  }
  {
    auto s = Store::open(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->chain_anchor().value(), "h");
    ASSERT_TRUE(s->lock_for_engine());
  }
  for (const auto& p : {file, dir / "kelvro.db-wal", dir / "kelvro.db-shm", lock}) {
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  sqlite3_close(keep);

  // A journal its owner made read-only stays read-only for the owner.
  auto ro = dir / "ro.db";
  ASSERT_TRUE(Store::open(ro));
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(Store::open(ro));
  EXPECT_EQ(mode_of(ro), 0400u);
}

TEST_F(StoreFiles, AccountJournalsAreOwnerOnly) {
  auto s = Store::open_for_account(file, {"100", "okx", "1**", "okx-api-key"});
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(Store::account_file_path(file, {"100", "okx", "", ""})), 0600u);
}

TEST_F(StoreFiles, DataDirectoryIsCreatedOwnerOnly) {
  // Every missing level is created 0700.
  const auto data = dir / "support" / "Kelvro";
  EXPECT_FALSE(kelvro_core::create_data_directory(data));
  EXPECT_EQ(mode_of(dir / "support"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  // Again, and with a trailing separator: nothing to do.
  EXPECT_FALSE(kelvro_core::create_data_directory(data));
  EXPECT_FALSE(kelvro_core::create_data_directory(data.string() + "/"));

  // A directory that already exists keeps the mode its owner gave it.
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  EXPECT_FALSE(kelvro_core::create_data_directory(dir / "shared" / "Kelvro"));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared" / "Kelvro"), 0700u);

  // A file where a directory should be is an error.
  write_bytes(dir / "plain", "x");
  auto ec = kelvro_core::create_data_directory(dir / "plain" / "Kelvro");
  EXPECT_EQ(ec, std::make_error_code(std::errc::not_a_directory));
  ec = kelvro_core::create_data_directory(dir / "plain");
  EXPECT_EQ(ec, std::make_error_code(std::errc::not_a_directory));
}

}  // namespace
