// Choosing and binding the journal file of an exchange account.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_core::AccountMasked;
using kelvro_core::Store;
using kelvro_core::StoreError;
using namespace store_testing;

const AccountMasked kMine{"100200", "okx", "1002**", "okx-api-key"};
const AccountMasked kOther{"555777", "okx", "5557**", "okx-api-key"};
// The 64 hex digits expected for kMine's id and broker, written out so that a change in the
// derivation fails here. With different digits, open_for_account would look for another name and
// miss account files already on disk.
const std::string kMineDigits = "e2fb3b60d7a847c2bcf2cd10c587fa4314fe88353439fd4f8c187782b7379b87";

TEST(AccountFile, NameFromAccountIdZeroByteAndBroker) {
  struct Case {
    fs::path base;
    AccountMasked account;
    fs::path expected;
  };
  // Only the last .db is taken off: a.b.db keeps a.b, and journal, which has no extension, still
  // gets .db. A stem that is not valid UTF-8 (bytes ff fe) is replaced by kelvro, while a valid
  // Korean one is kept.
  const Case cases[] = {
      {"/data/kelvro.db", kMine, "/data/kelvro-" + kMineDigits + ".db"},
      {"/data/journal", kMine, "/data/journal-" + kMineDigits + ".db"},
      {"/data/a.b.db", kMine, "/data/a.b-" + kMineDigits + ".db"},
      {"kelvro.db", kMine, "kelvro-" + kMineDigits + ".db"},
      {"/data/\xff\xfe.db", kMine, "/data/kelvro-" + kMineDigits + ".db"},
      {"/data/저널.db", kMine, "/data/저널-" + kMineDigits + ".db"},
      {"/d/kelvro.db",
       {"계좌-7", "okx", "", ""},
       "/d/kelvro-54e69fc81cf250f8567ed54a3b333348c67b2dc5235669ac3a23642177410723.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::account_file_path(c.base, c.account), c.expected) << c.base;
  }
  // Labels do not take part; the zero byte keeps id and broker apart.
  AccountMasked relabelled = kMine;
  relabelled.masked_label = "other";
  relabelled.keyring_ref = "other";
  EXPECT_EQ(Store::account_file_path("k.db", relabelled), Store::account_file_path("k.db", kMine));
  // Joined without a separator, both pairs would read abc and share one file.
  EXPECT_NE(Store::account_file_path("k.db", {"ab", "c", "", ""}),
            Store::account_file_path("k.db", {"a", "bc", "", ""}));
}

// Gives each test its own directory, with the path of a shared file and of kMine's account file;
// neither file exists until a test creates it. The order of the members matters: base is built
// from dir, and mine_file from base.
class OpenForAccount : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path base = dir / "kelvro.db";
  fs::path mine_file = Store::account_file_path(base, kMine);

  // A shared file as an older program left it: at the given accounts, with
  // optional history.
  void make_shared(const std::vector<AccountMasked>& accounts,
                   const std::string& history_sql = "") {
    // The store closes when this helper returns, so the tests open the file afresh. A failed
    // ASSERT leaves only this helper, not the calling test.
    auto s = Store::open(base);
    ASSERT_TRUE(s);
    for (const auto& a : accounts) ASSERT_TRUE(s->put_account_masked(a));
    if (!history_sql.empty()) {
      ASSERT_EQ(raw_exec(base, history_sql), "");
    }
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to compare with a list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(OpenForAccount, EmptyIdentifiersAreRefused) {
  for (const AccountMasked& a :
       {AccountMasked{"", "okx", "x", "k"}, AccountMasked{"1", "", "x", "k"}}) {
    auto r = Store::open_for_account(base, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().display(), "저장소 레코드 손상: 검증된 계좌 식별자가 비어 있습니다");
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(OpenForAccount, FreshDirectoryCreatesTheAccountFileOnly) {
  auto s = Store::open_for_account(base, kMine);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->path(), mine_file);
  EXPECT_EQ(s->list_accounts().value(), std::vector<AccountMasked>{kMine});
  // Checked while the store is still open, so this also rules out side files next to the journal.
  EXPECT_EQ(files(), std::vector<std::string>{mine_file.filename().string()});
}

TEST_F(OpenForAccount, ExistingAccountFileIsUsedAndItsLabelsRefreshed) {
  // The account file has to exist first. Without it, the same anchor row in the shared file ends
  // in AccountUnresolved, as the single-anchor case below shows.
  ASSERT_TRUE(Store::open_for_account(base, kMine));
  // A shared file with someone's history appearing later does not matter.
  make_shared({}, "INSERT INTO chain_anchor VALUES (1, 'A')");
  AccountMasked relabelled = kMine;
  relabelled.masked_label = "10****";
  relabelled.keyring_ref = "okx-api-key-2";
  auto s = Store::open_for_account(base, relabelled);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->path(), mine_file);
  EXPECT_EQ(s->list_accounts().value(), std::vector<AccountMasked>{relabelled});
}

// Opening a journal bound to exactly this record is a look, not a write: the
// file stays byte for byte as it was; changed labels are written.
TEST_F(OpenForAccount, ReopeningTheSameRecordLeavesTheFileAsItWas) {
  ASSERT_TRUE(Store::open_for_account(base, kMine));
  const auto bytes = [&] {
    std::ifstream in(mine_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();
  // An unreadable file would give an empty string both times, and the comparison below would pass
  // without proving anything.
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(Store::open_for_account(base, kMine));
  EXPECT_EQ(bytes(), before);
  AccountMasked relabelled = kMine;
  relabelled.masked_label = "10****";
  ASSERT_TRUE(Store::open_for_account(base, relabelled));
  EXPECT_NE(bytes(), before);
}

TEST_F(OpenForAccount, SharedFileOfExactlyThisAccountKeepsBeingUsed) {
  make_shared({kMine}, "INSERT INTO chain_anchor VALUES (1, 'A')");
  // Changed labels still count as the same account, so the shared file is chosen and its record
  // updated in place.
  AccountMasked relabelled = kMine;
  relabelled.masked_label = "changed";
  auto s = Store::open_for_account(base, relabelled);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->path(), base);
  EXPECT_EQ(s->chain_anchor().value(), "A");
  EXPECT_EQ(s->list_accounts().value(), std::vector<AccountMasked>{relabelled});
  EXPECT_FALSE(fs::exists(mine_file));
}

TEST_F(OpenForAccount, SharedFileOfOtherAccountsIsLeftAlone) {
  make_shared({kOther},
              "INSERT INTO intent_log (artifact_hash, effective_from, event,"
              " targets_json, committed_at) VALUES ('h','2026-05-01','INTENT','[]','t')");
  const std::string before = read_bytes(base);
  // The shared history belongs to another recorded account, so nothing is in doubt: kMine gets a
  // new file with an empty log instead of AccountUnresolved.
  auto s = Store::open_for_account(base, kMine);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->path(), mine_file);
  EXPECT_TRUE(s->intent_log_rows().value().empty());
  EXPECT_EQ(read_bytes(base), before);
}

// No account in the shared file, or this account among several: the file's
// history decides.
TEST_F(OpenForAccount, UnclaimedSharedHistoryIsUnresolved) {
  struct Case {
    const char* name;
    std::vector<AccountMasked> accounts;
    std::string history;
    bool unresolved;
  };
  const std::string intent_row =
      "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at)"
      " VALUES ('h','2026-05-01','RECONCILED','[]','t')";
  // An intent row, a single anchor or a non-null rebalance date counts as history; a NULL date or
  // a strategy anchor alone does not. With kMine and kOther both recorded, history cannot be
  // assigned to either, so the open is refused; without history kMine simply gets its own file.
  const Case cases[] = {
      {"empty", {}, "", false},
      {"intent-row", {}, intent_row, true},
      {"single-anchor", {}, "INSERT INTO chain_anchor VALUES (1, 'A')", true},
      {"rebalance-date", {}, "INSERT INTO rebalance_meta VALUES (1, '2025-01-02')", true},
      {"null-rebalance-date", {}, "INSERT INTO rebalance_meta VALUES (1, NULL)", false},
      {"strategy-anchor-only", {}, "INSERT INTO strategy_chain_anchor VALUES ('s', 'A')", false},
      {"among-two-with-history", {kMine, kOther}, intent_row, true},
      {"among-two-without-history", {kMine, kOther}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, because an account file left by an earlier case would be picked up by
    // the next one.
    TempDir d;
    fs::path shared = d / "kelvro.db";
    {
      auto s = Store::open(shared);
      ASSERT_TRUE(s);
      for (const auto& a : c.accounts) {
        ASSERT_TRUE(s->put_account_masked(a));
      }
    }
    if (!c.history.empty()) {
      ASSERT_EQ(raw_exec(shared, c.history), "");
    }
    const std::string before = read_bytes(shared);
    auto r = Store::open_for_account(shared, kMine);
    const fs::path own = Store::account_file_path(shared, kMine);
    if (c.unresolved) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StoreError::Kind::AccountUnresolved);
      EXPECT_EQ(r.error().display(),
                "기존 실행 기록의 계좌를 확정할 수 없습니다 — 데이터 보존 후 계좌 기록 확인이 "
                "필요합니다");
      // A leftover account file would be used on the next open, and the doubt about the shared
      // history would no longer be raised.
      EXPECT_FALSE(fs::exists(own));
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->path(), own);
    }
    EXPECT_EQ(read_bytes(shared), before);
  }
}

TEST_F(OpenForAccount, OlderSharedFileIsMigratedBeforeItsAccountsAreRead) {
  // Applying only the first migration gives a file that has chain_anchor but no account records.
  // The open brings it to kSchemaVersion, finds no account next to the anchor and refuses, so here
  // the shared file changes although the open fails.
  ASSERT_TRUE(Store::open_with_migrations(
      base, {kelvro_core::builtin_migrations()[0]}));  // from before account records
  ASSERT_EQ(raw_exec(base, "INSERT INTO chain_anchor VALUES (1, 'A')"), "");
  auto r = Store::open_for_account(base, kMine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::AccountUnresolved);
  EXPECT_EQ(raw_scalar(base, "SELECT version FROM schema_meta"), std::to_string(kelvro_core::kSchemaVersion));
  EXPECT_EQ(raw_scalar(base, "SELECT artifact_hash FROM chain_anchor"), "A");
}

TEST_F(OpenForAccount, AccountFileHoldingAnotherAccountIsUnresolved) {
  {
    auto s = Store::open(mine_file);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->put_account_masked(kOther));  // e.g. a file copied by hand
  }
  const std::string before = read_bytes(mine_file);
  // The right file name is not enough: the account recorded inside must match too, and a mismatch
  // is refused rather than overwritten.
  auto r = Store::open_for_account(base, kMine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::AccountUnresolved);
  EXPECT_EQ(read_bytes(mine_file), before);
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(OpenForAccount, ErrorsOfTheChosenFilesAreReturnedAsTheyAre) {
  // The shared file is not a journal.
  write_bytes(base, std::string(1024, 'z'));
  auto r = Store::open_for_account(base, kMine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SQLite 오류: file is not a database");
  EXPECT_FALSE(fs::exists(mine_file));

  // A directory stands where the account file should be.
  fs::create_directory(mine_file);
  // The base still holds the z bytes, yet the error is now about the account path: something
  // present there, even a directory, is chosen ahead of the shared file.
  auto d = Store::open_for_account(base, kMine);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "SQLite 오류: unable to open database file");
  EXPECT_TRUE(fs::is_directory(mine_file));
  EXPECT_EQ(read_bytes(base), std::string(1024, 'z'));
}

}  // namespace
