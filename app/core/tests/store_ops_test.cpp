// The intent log, aborts, reconciliations, chain anchors and account rows on
// a real journal file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_brokers::OrderIntent;
using kelvro_core::AccountMasked;
using kelvro_core::IntentRow;
using kelvro_core::Store;
using kelvro_core::StoreError;
using namespace store_testing;

class StoreOps : public ::testing::Test {
 protected:
  // If this open fails, the fatal failure keeps the body of the test from running, so the tests
  // may use the store without checking it first.
  void SetUp() override {
    auto s = Store::open(file);
    ASSERT_TRUE(s) << s.error().display();
    store.emplace(std::move(*s));
  }
  // The order of these three members matters. file is built from dir, and since members are
  // destroyed in reverse, the store closes its file before the temporary directory goes away.
  TempDir dir;
  fs::path file = dir / "kelvro.db";
  std::optional<Store> store;

  // Commits an intent that must succeed. Every intent made here has the same commit time, so tests
  // that depend on order rest on the order of the rows and not on their timestamps.
  void commit(int h, kelvro_base::CalendarDate eff,
              std::vector<OrderIntent> targets = {intent("AAPL", "0.5")}) {
    auto r = store->commit_intent(hash_of(h), eff, targets, at(2026, 5, 1, 9));
    ASSERT_TRUE(r) << r.error().display();
  }
  // Appends the reconciliation for the same number h. Intent and reconciliation are tied together
  // only by the hash that hash_of returns.
  void reconcile(int h) { ASSERT_TRUE(store->append_reconciled(hash_of(h), at(2026, 5, 1, 10))); }
};

TEST_F(StoreOps, IntentIsStoredExactly) {
  const std::vector<OrderIntent> targets = {intent("MSFT", "0.2500"), intent("AAPL", "0.75"),
                                            intent("TSLA", "0")};
  ASSERT_TRUE(
      store->commit_intent(hash_of(1), date(2026, 5, 4), targets, at(2026, 5, 4, 13, 5, 9)));
  ASSERT_TRUE(store->append_reconciled(hash_of(1),
                                       at(2026, 5, 4, 13, 6, 0) + std::chrono::microseconds(250)));
  auto rows = store->intent_log_rows().value();
  ASSERT_EQ(rows.size(), 2u);
  // Weights are stored as JSON strings, so "0.2500" keeps its trailing zeros. As a JSON number it
  // would come back as 0.25, and the comparison of the targets below would depend on lost digits.
  EXPECT_EQ(rows[0], (IntentRow{1, hash_of(1), "2026-05-04", "INTENT",
                                R"([{"symbol":"MSFT","target_weight":"0.2500"},)"
                                R"({"symbol":"AAPL","target_weight":"0.75"},)"
                                R"({"symbol":"TSLA","target_weight":"0"}])",
                                "2026-05-04T13:05:09Z"}));
  // A reconciliation is a row of the same log with an empty date and an empty target list. 250
  // microseconds are written with six digits as .000250, whereas the whole second in the row above
  // has no fraction at all.
  EXPECT_EQ(rows[1],
            (IntentRow{2, hash_of(1), "", "RECONCILED", "[]", "2026-05-04T13:06:00.000250Z"}));
  EXPECT_EQ(store->intent_targets(hash_of(1)).value(), targets);  // order and scale kept
}

TEST_F(StoreOps, DuplicateIntentIsRefusedAndWritesNothing) {
  commit(1, date(2026, 5, 1));
  const std::string before = read_bytes(file);
  // Date and targets differ from the first intent, so the hash alone decides that this is a
  // duplicate.
  auto r = store->commit_intent(hash_of(1), date(2026, 5, 2), {}, at(2026, 5, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::DuplicateIntent);
  EXPECT_EQ(r.error().display(), "같은 아티팩트 해시(" + hash_of(1) +
                                     ")의 실행 의도가 이미 존재함 — append-only (D4·S5)");
  // The refusal leaves even the file header as it was, so no write was committed on the way to the
  // error.
  EXPECT_EQ(read_bytes(file), before);
  // Also after reconciliation: an executed artifact is never committed again.
  reconcile(1);
  EXPECT_EQ(store->commit_intent(hash_of(1), date(2026, 5, 2), {}, at(2026, 5, 2)).error().kind,
            StoreError::Kind::DuplicateIntent);
}

TEST_F(StoreOps, AbortCancelsTheIntentAndAllowsANewOne) {
  commit(1, date(2026, 5, 1));
  EXPECT_TRUE(store->has_intent(hash_of(1)).value());
  EXPECT_EQ(store->pending_intents().value(), std::vector<std::string>{hash_of(1)});

  EXPECT_TRUE(store->abort_intent(hash_of(1), "주문 전부 거부", at(2026, 5, 1, 9, 1)).value());
  EXPECT_FALSE(store->has_intent(hash_of(1)).value());
  EXPECT_TRUE(store->pending_intents().value().empty());
  // has_intent answers false for a cancelled intent, but asking for its targets is an error.
  // Callers can thus tell "no active intent" from an intent whose target list is empty.
  auto no_rows = store->intent_targets(hash_of(1));
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error().display(), "SQLite 오류: Query returned no rows");

  // Nothing left to abort: false, nothing written.
  const std::string before = read_bytes(file);
  // There are two ways to have nothing to abort: hash 1 was already aborted and hash 9 never
  // existed. Both give a successful result holding false, not an error.
  EXPECT_FALSE(store->abort_intent(hash_of(1), "again", at(2026, 5, 1, 9, 2)).value());
  EXPECT_FALSE(store->abort_intent(hash_of(9), "never", at(2026, 5, 1, 9, 2)).value());
  EXPECT_EQ(read_bytes(file), before);

  // A new intent for the same hash is a second row; aborting now hits it.
  commit(1, date(2026, 5, 1), {intent("NVDA", "1")});
  EXPECT_EQ(store->intent_targets(hash_of(1)).value(),
            std::vector<OrderIntent>{intent("NVDA", "1")});
  EXPECT_TRUE(store->abort_intent(hash_of(1), "reset", at(2026, 5, 1, 9, 3)).value());

  auto log = store->intent_log_rows().value();
  // Aborting deletes nothing from the log. Both intents are still there, and what cancels them is
  // a row in the abort table.
  ASSERT_EQ(log.size(), 2u);
  auto aborts = store->intent_abort_rows().value();
  ASSERT_EQ(aborts.size(), 2u);
  // An abort names the sequence number of the intent row it cancels, not just the hash. That is
  // why the first abort did not also cancel the second intent with the same hash.
  EXPECT_EQ(aborts[0], (kelvro_core::AbortRow{1, log[0].seq, hash_of(1), "주문 전부 거부",
                                              "2026-05-01T09:01:00Z"}));
  EXPECT_EQ(aborts[1].intent_seq, log[1].seq);
  EXPECT_EQ(aborts[1].reason, "reset");
  EXPECT_TRUE(store->pending_intents().value().empty());
}

TEST_F(StoreOps, ReconciledHashIsExecuted) {
  commit(
      1, date(2026, 5, 1),
      {intent("AAPL", "0.6"), intent("OLD", "0"), intent("MSFT", "0.4"), intent("GONE", "0.00")});
  // Before the reconciliation the intent is only pending. Both questions about executed runs
  // succeed and answer with nothing.
  EXPECT_TRUE(store->last_reconciled_targets().value().empty());
  EXPECT_EQ(store->last_executed_effective_from().value(), std::nullopt);
  reconcile(1);
  EXPECT_TRUE(store->pending_intents().value().empty());
  EXPECT_TRUE(store->has_intent(hash_of(1)).value());
  EXPECT_EQ(store->last_executed_effective_from().value(), date(2026, 5, 1));
  // Entries with weight zero are dropped here, by value and not by text, since both "0" and "0.00"
  // are gone. The rest keep their order. targets_in_force, tested further down, keeps such
  // entries.
  EXPECT_EQ(store->last_reconciled_targets().value(),
            (std::vector<OrderIntent>{intent("AAPL", "0.6"), intent("MSFT", "0.4")}));
}

TEST_F(StoreOps, PendingListsUnreconciledActiveIntentsOldestFirst) {
  commit(3, date(2026, 5, 3));
  commit(1, date(2026, 5, 1));
  commit(2, date(2026, 5, 2));
  reconcile(1);
  ASSERT_TRUE(store->abort_intent(hash_of(2), "x", at(2026, 5, 2)).value());
  commit(4, date(2026, 5, 4));
  // Four intents were committed in the order 3, 1, 2, 4. Number 1 is reconciled and number 2
  // aborted, which leaves 3 and 4 in the order of their commits.
  EXPECT_EQ(store->pending_intents().value(), (std::vector<std::string>{hash_of(3), hash_of(4)}));
}

TEST_F(StoreOps, ReconciliationWithoutIntentOnlyMarksTheHash) {
  reconcile(7);
  // A reconciliation alone does not count as an intent, so the hash can still be committed below
  // without being refused as a duplicate.
  EXPECT_FALSE(store->has_intent(hash_of(7)).value());
  EXPECT_TRUE(store->pending_intents().value().empty());
  EXPECT_EQ(store->last_executed_effective_from().value(), std::nullopt);
  // A later intent for that hash counts as reconciled at once.
  commit(7, date(2026, 5, 7));
  // The match goes by hash and ignores which row came first. A reconciliation that is older than
  // its intent therefore still settles it.
  EXPECT_TRUE(store->pending_intents().value().empty());
  EXPECT_EQ(store->last_executed_effective_from().value(), date(2026, 5, 7));
}

TEST_F(StoreOps, LastExecutedIsTheLatestEffectiveDateNotTheNewestRow) {
  commit(1, date(2026, 5, 2), {intent("A", "1")});
  reconcile(1);
  commit(2, date(2026, 5, 1), {intent("B", "1")});
  reconcile(2);
  // Run 1 takes effect on May 2 and run 2, committed later, on May 1. The latest date wins, so the
  // answer is May 2 although it belongs to the older row.
  EXPECT_EQ(store->last_executed_effective_from().value(), date(2026, 5, 2));
  // The targets follow the newest row, not the latest date.
  EXPECT_EQ(store->last_reconciled_targets().value(), std::vector<OrderIntent>{intent("B", "1")});
  // An aborted executed intent no longer counts.
  ASSERT_TRUE(store->abort_intent(hash_of(1), "x", at(2026, 5, 3)).value());
  EXPECT_EQ(store->last_executed_effective_from().value(), date(2026, 5, 1));
  // A pending intent never counts.
  commit(3, date(2026, 6, 1));
  EXPECT_EQ(store->last_executed_effective_from().value(), date(2026, 5, 1));
}

TEST_F(StoreOps, TargetsInForceFollowThePendingRunElseTheNewestExecutedOne) {
  using kelvro_core::TargetsInForce;
  // An empty journal is a normal state: the call succeeds and holds no value.
  EXPECT_EQ(store->targets_in_force().value(), std::nullopt) << "no run yet";

  // An executed run: its targets, sell-outs at zero included, with their scale.
  const std::vector<OrderIntent> first = {intent("AAPL", "0.60"), intent("OLD", "0")};
  commit(1, date(2026, 4, 1), first);
  reconcile(1);
  // The last field is false for an executed run and true for a pending one. The targets come back
  // unfiltered, so the entry "OLD" with weight zero is included.
  EXPECT_EQ(store->targets_in_force().value(), (TargetsInForce{hash_of(1), first, false}));

  // A pending run takes over: the account is on its way to its targets.
  const std::vector<OrderIntent> second = {intent("MSFT", "1")};
  commit(2, date(2026, 7, 1), second);
  EXPECT_EQ(store->targets_in_force().value(), (TargetsInForce{hash_of(2), second, true}));

  // Reset (aborted): back to the executed run.
  ASSERT_TRUE(store->abort_intent(hash_of(2), "reset", at(2026, 7, 1, 9)).value());
  // The abort takes run 2 out of the choice entirely, so the answer is the same as before it was
  // committed.
  EXPECT_EQ(store->targets_in_force().value(), (TargetsInForce{hash_of(1), first, false}));

  // Of two executed runs the newest row counts, not the latest date.
  commit(3, date(2026, 3, 1), {intent("NVDA", "1")});
  reconcile(3);
  // Run 3 takes effect on March 1, before the April 1 of run 1, and still wins because its row is
  // newer. last_executed_effective_from would answer with the April date here.
  EXPECT_EQ(store->targets_in_force().value(),
            (TargetsInForce{hash_of(3), {intent("NVDA", "1")}, false}));

  // Of two pending runs the newest.
  commit(4, date(2026, 8, 1), {intent("A", "1")});
  commit(5, date(2026, 9, 1), {intent("B", "1")});
  // Runs 4 and 5 are both pending and the newer one counts. pending_intents lists the oldest
  // first, so its first entry would be the wrong one to use for this.
  EXPECT_EQ(store->targets_in_force().value(),
            (TargetsInForce{hash_of(5), {intent("B", "1")}, true}));
}

TEST_F(StoreOps, TargetsInForceRefuseUnreadableTargets) {
  commit(1, date(2026, 4, 1));
  reconcile(1);
  // In a fresh file the intent is row 1 and its reconciliation row 2, so this damages the targets
  // only. The symbol is now a number instead of a text and the weight is missing.
  ASSERT_EQ(raw_exec(file, "UPDATE intent_log SET targets_json = '[{\"symbol\":1}]' WHERE seq = 1"),
            "");
  auto r = store->targets_in_force();
  // The damage is reported as an error. An empty answer would look like an account that has no run
  // yet.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::IntentJson);
}

TEST_F(StoreOps, ChainAnchors) {
  // An older file with only the single anchor: it serves every strategy.
  EXPECT_EQ(store->chain_anchor().value(), std::nullopt);
  EXPECT_EQ(store->chain_anchor_for_strategy("s").value(), std::nullopt);
  // The row is put in directly because the store's own call for setting an anchor also writes the
  // table per strategy, which such an older file does not have filled.
  ASSERT_EQ(raw_exec(file, "INSERT INTO chain_anchor (id, artifact_hash) VALUES (1, 'A')"), "");
  EXPECT_EQ(store->unscoped_chain_anchor().value(), "A");
  EXPECT_EQ(store->chain_anchor_for_strategy("s").value(), "A");

  ASSERT_TRUE(store->set_strategy_chain_anchor("t", "B"));
  // As soon as one strategy has its own anchor, the single one no longer stands in for the others.
  // Strategy "s" gets nothing now, where it got "A" before.
  EXPECT_EQ(store->chain_anchor_for_strategy("s").value(), std::nullopt);
  EXPECT_EQ(store->chain_anchor_for_strategy("t").value(), "B");
  EXPECT_EQ(store->chain_anchor().value(), "B");
  // The single anchor row now holds "B" as a copy of what strategy "t" wrote. It therefore no
  // longer counts as an anchor without a strategy, although chain_anchor still returns it.
  EXPECT_EQ(store->unscoped_chain_anchor().value(), std::nullopt);

  ASSERT_TRUE(store->set_strategy_chain_anchor("s", "C"));
  ASSERT_TRUE(store->set_strategy_chain_anchor("t", "D"));
  EXPECT_EQ(store->chain_anchor_for_strategy("s").value(), "C");
  EXPECT_EQ(store->chain_anchor_for_strategy("t").value(), "D");
  EXPECT_EQ(store->chain_anchor().value(), "D");  // mirrors the last one written
  // There is one row per strategy: the second write for "t" replaced "B" with "D" and left the
  // anchor of "s" alone.
  EXPECT_EQ(store->strategy_chain_anchors().value(),
            (std::vector<std::pair<std::string, std::string>>{{"s", "C"}, {"t", "D"}}));
}

TEST_F(StoreOps, AccountsAreReplacedByAccountId) {
  const AccountMasked a{"100200", "okx", "1002**", "okx-api-key"};
  const AccountMasked b{"0999", "okx", "09**", "okx-api-key"};
  ASSERT_TRUE(store->put_account_masked(a));
  ASSERT_TRUE(store->put_account_masked(b));
  // Account "0999" was stored second but is listed first, so the order does not follow insertion.
  EXPECT_EQ(store->list_accounts().value(), (std::vector<AccountMasked>{b, a}));
  AccountMasked a2 = a;
  a2.masked_label = "1002##";
  ASSERT_TRUE(store->put_account_masked(a2));
  // Storing the same account id again replaces the row with the new label and adds no second one.
  // The place in the list stays the same.
  EXPECT_EQ(store->list_accounts().value(), (std::vector<AccountMasked>{b, a2}));
}

TEST_F(StoreOps, EmptyTextsAreStoredAsEmptyTextNotNull) {
  commit(1, date(2026, 5, 1));
  // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL. The
  // store has to turn it into an empty text, which the typeof query at the end confirms.
  ASSERT_TRUE(store->abort_intent(hash_of(1), std::string_view{}, at(2026, 5, 1)).value());
  EXPECT_EQ(store->intent_abort_rows().value().at(0).reason, "");
  ASSERT_TRUE(store->set_strategy_chain_anchor(std::string_view{}, hash_of(1)));
  // The empty text also works as a strategy name and can be looked up like any other.
  EXPECT_EQ(store->chain_anchor_for_strategy("").value(), hash_of(1));
  EXPECT_EQ(raw_scalar(file, "SELECT typeof(reason) FROM intent_abort"), "text");
}

TEST_F(StoreOps, ValuesNeverBecomeSql) {
  // Pasted into a statement, this text would end the quoted value, close the parenthesis and drop
  // the log table. As a bound value it is only text.
  const std::string evil = "x'); DROP TABLE intent_log; --";
  ASSERT_TRUE(store->commit_intent(evil, date(2026, 5, 1), {intent("A'B", "1")}, at(2026, 5, 1)));
  ASSERT_TRUE(store->abort_intent(evil, evil, at(2026, 5, 1)).value());
  ASSERT_TRUE(store->set_strategy_chain_anchor(evil, evil));
  ASSERT_TRUE(store->put_account_masked({evil, evil, evil, evil}));
  // Reading the text back unchanged shows two things at once: the table still exists, and the
  // value was not altered by escaping. The checks below do the same for the other tables.
  EXPECT_EQ(store->intent_log_rows().value().at(0).artifact_hash, evil);
  EXPECT_EQ(store->intent_abort_rows().value().at(0).reason, evil);
  EXPECT_EQ(store->chain_anchor_for_strategy(evil).value(), evil);
  EXPECT_EQ(store->list_accounts().value().at(0).keyring_ref, evil);
}

// Stored values that do not parse are reported, never crash, and change
// nothing in the file.
TEST_F(StoreOps, UnreadableStoredValues) {
  // h1 is reconciled, so the questions about executed runs reach its unpadded date and its missing
  // weight. h2 has the weight as a number where a text is expected, and h3 is not JSON at all.
  ASSERT_EQ(
      raw_exec(file,
               "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json,"
               " committed_at) VALUES"
               " ('h1', '2026-5-1', 'INTENT', '[{\"symbol\":\"A\"}]', 't'),"
               " ('h1', '', 'RECONCILED', '[]', 't'),"
               " ('h2', '2026-05-01', 'INTENT', '[{\"symbol\":\"A\",\"target_weight\":0.5}]', 't'),"
               " ('h3', '2026-05-01', 'INTENT', 'not json', 't');"
               "INSERT INTO rebalance_meta (id, last_rebalance_date) VALUES (1, '01/05/2026');"),
      "");
  const std::string before = read_bytes(file);

  auto date_err = store->last_executed_effective_from();
  ASSERT_FALSE(date_err);
  EXPECT_EQ(date_err.error().kind, StoreError::Kind::Corrupt);
  // Month and day need two digits each: 2026-5-1 is refused and not quietly read as May 1. The
  // stored text is repeated in the message so that the bad row can be found.
  EXPECT_EQ(date_err.error().display(), "저장소 레코드 손상: 날짜 형식 오류: 2026-5-1");

  auto meta_err = store->last_rebalance_date();
  ASSERT_FALSE(meta_err);
  EXPECT_EQ(meta_err.error().display(), "저장소 레코드 손상: 날짜 형식 오류: 01/05/2026");

  // This call reads the targets of h1 and not its date, so the damaged date does not get in the
  // way and the error is about the JSON.
  auto missing = store->last_reconciled_targets();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StoreError::Kind::IntentJson);
  EXPECT_EQ(missing.error().display(), "의도 로그 JSON 파싱 실패: missing field `target_weight`");

  for (const char* h : {"h2", "h3"}) {
    auto r = store->intent_targets(h);
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error().kind, StoreError::Kind::IntentJson) << h;
    // Only the beginning of the text is fixed, because the detail differs between a weight of the
    // wrong type in h2 and text that cannot be parsed in h3.
    EXPECT_EQ(r.error().display().rfind("의도 로그 JSON 파싱 실패: ", 0), 0u) << h;
  }
  // Operations that do not read the damaged values still work.
  EXPECT_EQ(store->pending_intents().value(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(read_bytes(file), before);
}

TEST_F(StoreOps, RebalanceDateOfOlderFiles) {
  EXPECT_EQ(store->last_rebalance_date().value(), std::nullopt);
  ASSERT_EQ(raw_exec(file, "INSERT INTO rebalance_meta (id, last_rebalance_date) VALUES (1, NULL)"),
            "");
  // A row holding NULL means the same as no row: there is no date, and this is not an error.
  EXPECT_EQ(store->last_rebalance_date().value(), std::nullopt);
  ASSERT_EQ(raw_exec(file, "UPDATE rebalance_meta SET last_rebalance_date = '2025-12-31'"), "");
  EXPECT_EQ(store->last_rebalance_date().value(), date(2025, 12, 31));
}

// A write that fails inside its transaction leaves no trace and no open
// transaction behind.
TEST_F(StoreOps, FailedWriteIsRolledBack) {
  commit(1, date(2026, 5, 1));
  // With a timeout of zero a locked write fails at once. The setting stays on this store for the
  // rest of the test, so the writes at the end must find the lock already released.
  store->set_busy_timeout(std::chrono::milliseconds(0));
  // A second connection holds the write lock and this store does not wait:
  // reads work, but its writes fail with "database is locked".
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock right away, without waiting for a first write. Other
  // connections can still read, but not start a write.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = store->commit_intent(hash_of(2), date(2026, 5, 2), {}, at(2026, 5, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SQLite 오류: database is locked");
  auto a = store->abort_intent(hash_of(1), "x", at(2026, 5, 2));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "SQLite 오류: database is locked");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // Nothing half-written, and the store works on.
  EXPECT_EQ(store->intent_log_rows().value().size(), 1u);
  EXPECT_TRUE(store->intent_abort_rows().value().empty());
  // The same hash is committed again. A row left by the failed attempt would make this a
  // duplicate, and a transaction left open would keep the new one from starting.
  commit(2, date(2026, 5, 2));
  EXPECT_TRUE(store->abort_intent(hash_of(1), "x", at(2026, 5, 2)).value());
  EXPECT_EQ(store->pending_intents().value(), std::vector<std::string>{hash_of(2)});
}

// A write whose later statement fails keeps nothing of its earlier ones:
// the anchor pair and the abort (found, then inserted) are each one
// transaction. A trigger refuses the second step.
TEST_F(StoreOps, WriteFailingHalfwayKeepsNothingOfIt) {
  commit(1, date(2026, 5, 1));
  // write returns "" on success, so the same function serves for the refused attempt and for the
  // repeat after the trigger is gone.
  struct Case {
    const char* name;
    const char* trigger;
    std::function<std::string()> write;  // "" or the error text
    std::function<bool()> nothing_written;
  };
  const Case cases[] = {
      {"anchor pair", "BEFORE INSERT ON chain_anchor",
       [&] {
         auto r = store->set_strategy_chain_anchor("growth", hash_of(1));
         return r ? std::string() : r.error().display();
       },
       [&] { return store->strategy_chain_anchors().value().empty(); }},
      {"abort", "BEFORE INSERT ON intent_abort",
       [&] {
         auto r = store->abort_intent(hash_of(1), "x", at(2026, 5, 2));
         // There are three outcomes: an error, an intent aborted, or a success that found nothing
         // to abort. The last gets a text of its own, so that it cannot pass for a successful
         // write.
         return !r ? r.error().display() : *r ? std::string() : std::string("nothing aborted");
       },
       [&] { return store->intent_abort_rows().value().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves the transaction
    // open with its earlier changes. That nothing remains must therefore come from the store's own
    // rollback.
    ASSERT_EQ(raw_exec(file, std::string("CREATE TRIGGER refuse ") + c.trigger +
                                 " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
    EXPECT_EQ(c.write(), "SQLite 오류: refused");
    EXPECT_TRUE(c.nothing_written());
    ASSERT_EQ(raw_exec(file, "DROP TRIGGER refuse"), "");
    EXPECT_EQ(c.write(), "");  // and no transaction was left open
  }
}

// A lock held briefly by another connection delays a write instead of
// failing it.
TEST_F(StoreOps, WriteWaitsForABriefLockOfAnotherConnection) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is released after 100 milliseconds from a second thread, because this thread is then
  // waiting inside the write below. The store's busy timeout must be longer than that for the test
  // to pass.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  auto r = store->append_reconciled(hash_of(1), at(2026, 5, 1));
  // The thread uses the other connection, so it has to finish before that connection is closed.
  // The result is asserted only afterwards, because leaving the test with an unjoined thread would
  // end the whole process.
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(store->intent_log_rows().value().size(), 1u);
}

TEST_F(StoreOps, OperationsOnAFileWithoutTheTablesReportSqliteErrors) {
  TempDir other;
  // An empty migration list gives a journal that opens normally but has none of the tables these
  // operations need.
  auto bare = Store::open_with_migrations(other / "bare.db", {});
  ASSERT_TRUE(bare);
  auto r = bare->pending_intents();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SQLite 오류: no such table: intent_log");
  auto w = bare->put_account_masked({"a", "okx", "a", "k"});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "SQLite 오류: no such table: account_masked");
  // The count is the same single object that opening with an empty list leaves behind. Neither
  // failed operation created a missing table on its own.
  EXPECT_EQ(raw_scalar(other / "bare.db", "SELECT COUNT(*) FROM sqlite_master"), "1");
}

}  // namespace
