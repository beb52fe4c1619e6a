// Two connections on one journal: writes that wait for each other instead of
// failing, migrations and account bindings that another connection made
// meanwhile, and reads that see one state of the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_base::Status;
using kelvro_core::AccountMasked;
using kelvro_core::Migration;
using kelvro_core::Store;
using kelvro_core::StoreError;
using namespace store_testing;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kHold{1000};

std::vector<Migration> first_n_builtin(std::size_t n) {
  const auto& all = kelvro_core::builtin_migrations();
  return std::vector<Migration>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

// Every operation that writes, each started while another connection holds
// the write lock for a second: it waits for that write to end and succeeds.
// An operation that read first and asked for the write lock later would be
// refused at once with "database is locked".
TEST(StoreConcurrency, WritesWaitForAnotherConnectionsWriteTransaction) {
  const AccountMasked account{"100", "okx", "1**", "okx-api-key"};
  struct Case {
    const char* name;
    int schema;         // how many built-in migrations the file has before the write
    bool account_file;  // the file is the account's own journal beside kelvro.db
    std::function<std::string(const fs::path& file)> write;  // "" on success
    std::string check_sql;                                   // afterwards: must give "1"
  };
  auto with_store = [](const fs::path& file, const std::function<std::string(Store&)>& body) {
    auto s = Store::open(file);
    return s ? body(*s) : s.error().display();
  };
  const Case cases[] = {
      {"abort_intent", 4, false,
       [&](const fs::path& f) {
         return with_store(f, [](Store& s) {
           auto r = s.abort_intent(hash_of(1), "주문 전부 거부", at(2026, 5, 1, 9, 1));
           if (!r) return r.error().display();
           return std::string(*r ? "" : "nothing aborted");
         });
       },
       "SELECT COUNT(*) FROM intent_abort WHERE reason = '주문 전부 거부'"},
      {"commit_intent", 4, false,
       [&](const fs::path& f) {
         return with_store(f, [](Store& s) {
           auto r =
               s.commit_intent(hash_of(2), date(2026, 5, 2), {intent("MSFT", "1")}, at(2026, 5, 2));
           return r ? std::string() : r.error().display();
         });
       },
       "SELECT COUNT(*) FROM intent_log WHERE artifact_hash = '" + hash_of(2) + "'"},
      {"append_reconciled", 4, false,
       [&](const fs::path& f) {
         return with_store(f, [](Store& s) {
           auto r = s.append_reconciled(hash_of(1), at(2026, 5, 1, 10));
           return r ? std::string() : r.error().display();
         });
       },
       "SELECT COUNT(*) FROM intent_log WHERE event = 'RECONCILED'"},
      {"set_strategy_chain_anchor", 4, false,
       [&](const fs::path& f) {
         return with_store(f, [](Store& s) {
           auto r = s.set_strategy_chain_anchor("growth", hash_of(1));
           return r ? std::string() : r.error().display();
         });
       },
       "SELECT COUNT(*) FROM strategy_chain_anchor"},
      {"put_account_masked", 4, false,
       [&](const fs::path& f) {
         return with_store(f, [&](Store& s) {
           auto r = s.put_account_masked(account);
           return r ? std::string() : r.error().display();
         });
       },
       "SELECT COUNT(*) FROM account_masked"},
      {"open_for_account", 4, true,
       [&](const fs::path& f) {
         auto s = Store::open_for_account(f.parent_path() / "kelvro.db", account);
         return s ? std::string() : s.error().display();
       },
       "SELECT COUNT(*) FROM account_masked"},
      {"migration", 2, false,
       [&](const fs::path& f) { return with_store(f, [](Store&) { return std::string(); }); },
       "SELECT version = " + std::to_string(kelvro_core::kSchemaVersion) + " FROM schema_meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file =
        c.account_file ? Store::account_file_path(dir / "kelvro.db", account) : dir / "kelvro.db";
    {
      auto s =
          Store::open_with_migrations(file, first_n_builtin(static_cast<std::size_t>(c.schema)));
      ASSERT_TRUE(s);
      if (c.schema == 4) {
        ASSERT_TRUE(s->commit_intent(hash_of(1), date(2026, 5, 1), {intent("AAPL", "1")},
                                     at(2026, 5, 1, 9)));
      }
    }
    const auto start = steady_clock::now();
    WriteLockHolder other(file, "UPDATE schema_meta SET version = version", kHold);
    EXPECT_EQ(c.write(file), "");
    EXPECT_GE(steady_clock::now() - start, kHold - milliseconds(50));  // it waited
    EXPECT_EQ(other.error(), "");
    EXPECT_EQ(raw_scalar(file, c.check_sql), "1");
  }
}

// A connection that opens an older journal while another connection applies
// the same migration: it reads the version again once it holds the write
// lock and skips what was applied meanwhile, instead of failing with "table
// ... already exists".
TEST(StoreConcurrency, MigrationAppliedMeanwhileIsSkipped) {
  TempDir dir;
  const auto file = dir / "kelvro.db";
  ASSERT_TRUE(Store::open_with_migrations(file, first_n_builtin(2)));
  // The other connection is halfway through migration 3 when this one opens
  // the file and still reads version 2.
  WriteLockHolder other(
      file,
      kelvro_core::builtin_migrations()[2].sql + ";UPDATE schema_meta SET version = 3 WHERE id = 1",
      milliseconds(500));
  auto s = Store::open(file);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(other.error(), "");
  EXPECT_EQ(s->schema_version().value(), kelvro_core::kSchemaVersion);
  EXPECT_EQ(raw_scalar(file,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('intent_abort','strategy_chain_anchor')"),
            "2");
}

// The same with whole processes: several open one older journal at once.
TEST(StoreConcurrency, ProcessesOpeningAnOldJournalTogetherAllSucceed) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const auto file = dir / "kelvro.db";
    ASSERT_TRUE(Store::open_with_migrations(file, first_n_builtin(1)));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<int> results;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(out[0]);
        char c;
        if (::read(go[0], &c, 1) != 0) ::_exit(3);  // starts when the pipe closes
        auto s = Store::open(file);
        std::string text = s ? "ok" : s.error().display();
        if (::write(out[1], text.data(), text.size()) < 0) ::_exit(2);
        ::_exit(0);
      }
      ::close(out[1]);
      results.push_back(out[0]);
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // all children start together
    for (int i = 0; i < kProcesses; ++i) {
      std::string text;
      char buf[512];
      ssize_t n;
      while ((n = ::read(results[i], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
      ::close(results[i]);
      int status = 0;
      ::waitpid(children[i], &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(text, "ok");
    }
    EXPECT_EQ(raw_scalar(file, "SELECT version FROM schema_meta"), std::to_string(kelvro_core::kSchemaVersion));
  }
}

// A stored version that another program raised above ours while this one
// waited for the lock is still refused as too new, and nothing is written.
TEST(StoreConcurrency, VersionRaisedMeanwhileIsTooNew) {
  TempDir dir;
  const auto file = dir / "kelvro.db";
  ASSERT_TRUE(Store::open_with_migrations(file, first_n_builtin(2)));
  WriteLockHolder other(file, "UPDATE schema_meta SET version = 9", milliseconds(300));
  auto s = Store::open(file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreError::Kind::SchemaTooNew);
  EXPECT_EQ(s.error().found, 9);
  EXPECT_EQ(other.error(), "");
  EXPECT_EQ(raw_scalar(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'intent_abort'"),
            "0");
}

// Checks and writes in one transaction: another connection's intent or
// account, committed while this one waited, is seen before writing.
TEST(StoreConcurrency, DuplicateIntentCommittedMeanwhileIsRefused) {
  TempDir dir;
  const auto file = dir / "kelvro.db";
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  WriteLockHolder other(file,
                        "INSERT INTO intent_log (artifact_hash, effective_from, event,"
                        " targets_json, committed_at) VALUES ('" +
                            hash_of(1) + "', '2026-05-01', 'INTENT', '[]', 't')",
                        milliseconds(300));
  auto r = s->commit_intent(hash_of(1), date(2026, 5, 1), {intent("AAPL", "1")}, at(2026, 5, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::DuplicateIntent);
  EXPECT_EQ(other.error(), "");
  EXPECT_EQ(s->intent_log_rows().value().size(), 1u);
}

TEST(StoreConcurrency, AccountBoundMeanwhileIsNotJoinedByAnother) {
  TempDir dir;
  const auto base = dir / "kelvro.db";
  const AccountMasked mine{"200", "okx", "2**", "okx-api-key"};
  const auto file = Store::account_file_path(base, mine);
  ASSERT_TRUE(Store::open(file));
  WriteLockHolder other(file,
                        "INSERT INTO account_masked VALUES ('300', 'okx', '3**', 'okx-api-key')",
                        milliseconds(300));
  auto s = Store::open_for_account(base, mine);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StoreError::Kind::AccountUnresolved);
  EXPECT_EQ(other.error(), "");
  EXPECT_EQ(raw_scalar(file, "SELECT group_concat(account_id) FROM account_masked"), "300");
}

// Reads inside read_snapshot see the file as it was at the first of them; a
// write of another connection lands after the snapshot ends.
TEST(StoreConcurrency, ReadSnapshotIsNotTornByACommit) {
  TempDir dir;
  const auto file = dir / "kelvro.db";
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  std::string writer_error = "not run";
  std::thread writer;
  auto r = s->read_snapshot([&]() -> Status<StoreError> {
    EXPECT_TRUE(s->pending_intents().value().empty());
    writer = std::thread([&] {
      writer_error = raw_exec(file,
                              "INSERT INTO intent_log (artifact_hash, effective_from, event,"
                              " targets_json, committed_at) VALUES ('h', '2026-05-01', 'INTENT',"
                              " '[]', 't')");
    });
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(s->pending_intents().value().empty());
    EXPECT_TRUE(s->intent_log_rows().value().empty());
    return {};
  });
  EXPECT_TRUE(r);
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(s->pending_intents().value(), std::vector<std::string>{"h"});

  // The body's error is returned and the transaction is over: writes work.
  auto failed = s->read_snapshot(
      []() -> Status<StoreError> { return kelvro_base::fail(StoreError::no_rows()); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "SQLite 오류: Query returned no rows");
  EXPECT_TRUE(s->append_reconciled("h", at(2026, 5, 1)));
}

}  // namespace
