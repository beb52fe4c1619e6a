// The journal's run history: the migration that adds it to older journals
// without changing what they hold, and the record of runs and their orders.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_core::Migration;
using kelvro_core::RunOrderRecord;
using kelvro_core::RunOrderUpdate;
using kelvro_core::RunRecord;
using kelvro_core::Store;
using namespace store_testing;

// Copies the leading n entries, so a file opened with the result stops at schema version n: n = 2
// applies migrations 1 and 2 only. n must not exceed the size of the built-in list, because the
// end iterator is computed without a bounds check.
std::vector<Migration> first_n_builtin(std::size_t n) {
  const auto& all = kelvro_core::builtin_migrations();
  return std::vector<Migration>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

// Everything a journal of each older version can hold, table by table, as
// raw rows, so that "unchanged" means byte for byte.
std::vector<std::vector<std::string>> dump(const fs::path& file, std::int64_t version) {
  // These three tables are read at every version. The intent log is ordered by seq because SQL
  // promises no row order without ORDER BY, and two dumps are compared element by element.
  std::vector<std::string> queries = {"SELECT * FROM chain_anchor", "SELECT * FROM rebalance_meta",
                                      "SELECT * FROM intent_log ORDER BY seq"};
  // Later tables are queried by the version passed in, not by what the file holds now. Passing the
  // starting version both before and after migrating therefore runs the same queries: version 2
  // reads account_masked but skips intent_abort, even once migration has created it.
  if (version >= 2) queries.push_back("SELECT * FROM account_masked ORDER BY account_id");
  if (version >= 3) queries.push_back("SELECT * FROM intent_abort ORDER BY seq");
  if (version >= 4) queries.push_back("SELECT * FROM strategy_chain_anchor ORDER BY strategy_id");
  std::vector<std::vector<std::string>> out;
  for (const auto& q : queries) {
    for (auto& row : raw_query(file, q)) {
      // Each row starts with the query it came from, so equal values in two tables stay distinct
      // and a row that moved to another table would show as a difference.
      row.insert(row.begin(), q);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Rows for every table a journal of `version` has.
std::string seed_sql(std::int64_t version) {
  // Plain SQL fills the file without going through Store::open, which would migrate it first. The
  // same hash gets an INTENT and then a RECONCILED row, which makes it an executed intent with
  // nothing left pending.
  std::string sql =
      "INSERT INTO chain_anchor VALUES (1, '" + hash_of(1) +
      "');"
      "INSERT INTO rebalance_meta VALUES (1, '2026-01-02');"
      "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at)"
      " VALUES ('" +
      hash_of(1) +
      "', '2026-03-02', 'INTENT', '[{\"symbol\":\"AAPL\",\"target_weight\":\"1.0\"}]',"
      " '2026-03-02T13:00:00Z');"
      "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, committed_at)"
      " VALUES ('" +
      hash_of(1) + "', '', 'RECONCILED', '[]', '2026-03-02T13:01:00Z');";
  if (version >= 2) sql += "INSERT INTO account_masked VALUES ('77','okx','7***7','okx-api-key');";
  // The abort names hash_of(2), which has no intent here, so hash_of(1) still counts as executed
  // after the migration.
  if (version >= 3)
    sql += "INSERT INTO intent_abort (intent_seq, artifact_hash, reason, aborted_at) VALUES"
           " (9, '" + hash_of(2) + "', 'x', '2026-03-03T00:00:00Z');";
  if (version >= 4)
    sql += "INSERT INTO strategy_chain_anchor VALUES ('growth', '" + hash_of(1) + "');";
  return sql;
}

// Each starting version gets its own directory and goes through the same steps: build the old
// schema, seed it, dump it, open it normally, dump it again.
TEST(StoreHistory, EveryOlderJournalMigratesWithItsContentUnchangedAndNoHistory) {
  for (std::int64_t version = 1; version <= 4; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const auto file = dir / "kelvro.db";
    ASSERT_TRUE(Store::open_with_migrations(file, first_n_builtin(version)));
    ASSERT_EQ(raw_exec(file, seed_sql(version)), "");
    // This dump has to come before Store::open, which is the call that migrates the file.
    const auto before = dump(file, version);

    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(store->schema_version().value(), kelvro_core::kSchemaVersion);
    EXPECT_EQ(dump(file, version), before);
    // The seeded intent and its reconciliation must not be turned into a run: history begins
    // empty.
    EXPECT_TRUE(store->run_history(50).value().empty());
    EXPECT_TRUE(store->open_run_orders().value().empty());
    // What the engine reads from the older tables means what it meant.
    EXPECT_EQ(store->pending_intents().value(), std::vector<std::string>{});
    // The date comes from the INTENT row, since the RECONCILED row stores an empty effective_from.
    EXPECT_EQ(store->last_executed_effective_from().value(), date(2026, 3, 2));
  }
}

// Sets only what is known when an order is placed. Fill figures, fee and state keep their
// defaults, so an expected record must set them itself.
RunOrderRecord order(const std::string& side, const std::string& symbol, const std::string& cl,
                     const std::string& qty) {
  RunOrderRecord o;
  o.side = side;
  o.symbol = symbol;
  o.inst_id = "X" + symbol + "-USDT";
  o.client_order_id = cl;
  o.quantity = qty;
  return o;
}

// Follows one idle run and one run with two orders through their whole life, reading the history
// both midway and at the end. Times are passed in, so the stored text can be compared exactly.
TEST(StoreHistory, ARunIsWrittenAsItGoesAndReadBackNewestFirst) {
  TempDir dir;
  auto store = Store::open(dir / "kelvro.db");
  ASSERT_TRUE(store);

  auto first = store->begin_run("auto", at(2026, 3, 2, 13, 0, 0));
  ASSERT_TRUE(first);
  ASSERT_TRUE(store->finish_run(*first, "idle", std::nullopt, std::nullopt,
                                at(2026, 3, 2, 13, 0, 1)));

  auto second = store->begin_run("manual", at(2026, 3, 3, 9, 30, 0));
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  ASSERT_TRUE(store->set_run_artifact(*second, hash_of(4), date(2026, 3, 3)));
  ASSERT_TRUE(store->add_run_order(*second, order("sell", "MSFT", "c1", "2.5")));
  ASSERT_TRUE(store->add_run_order(*second, order("buy", "AAPL", "c2", "1.25")));

  // Half-way: the run is open and its orders are waiting for the exchange.
  auto open = store->run_history(10).value();
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].finished_at, std::nullopt);
  EXPECT_EQ(open[0].outcome, std::nullopt);
  EXPECT_EQ(store->open_run_orders().value().size(), 2u);

  // Updates find their order by client order id alone, with no run id. This one reports a zero
  // fill and leaves price and fee absent.
  RunOrderUpdate live{"c2", "live", std::string("0"), std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(store->update_run_order(live));
  // The figures agree with each other: 2.5 at 101.5 is 253.75, and a tenth of a percent of that is
  // the 0.25375 fee, negative because it is charged. The buy below pays the same rate in the asset
  // bought, 0.00125 of 1.25.
  RunOrderUpdate sold{"c1",          "filled", std::string("2.5"), std::string("101.5"),
                      std::string("-0.25375"), std::string("USDT")};
  ASSERT_TRUE(store->update_run_order(sold));
  RunOrderUpdate bought{"c2",          "filled",          std::string("1.25"), std::string("200"),
                        std::string("-0.00125"), std::string("XAAPL")};
  ASSERT_TRUE(store->update_run_order(bought));
  // An id the journal never saw changes nothing.
  ASSERT_TRUE(store->update_run_order({"nope", "filled", {}, {}, {}, {}}));
  // A later report without figures keeps the figures already known.
  ASSERT_TRUE(store->update_run_order({"c1", "filled", {}, {}, {}, {}}));
  // The extra 500000 microseconds check that a fraction is stored as .500000, while a whole
  // second, as in started_at, is written without one.
  ASSERT_TRUE(store->finish_run(*second, "executed", std::string("완료"), hash_of(8),
                                at(2026, 3, 3, 9, 31, 0) + std::chrono::microseconds(500000)));

  auto runs = store->run_history(10).value();
  ASSERT_EQ(runs.size(), 2u);
  const RunRecord& r = runs[0];
  EXPECT_EQ(r.id, *second);
  EXPECT_EQ(r.trigger, "manual");
  EXPECT_EQ(r.started_at, "2026-03-03T09:30:00Z");
  EXPECT_EQ(r.finished_at, "2026-03-03T09:31:00.500000Z");
  // The artifact the cycle named stays; the finish's hash only fills a gap.
  EXPECT_EQ(r.artifact_hash, hash_of(4));
  EXPECT_EQ(r.effective_from, "2026-03-03");
  EXPECT_EQ(r.outcome, "executed");
  EXPECT_EQ(r.detail, "완료");
  ASSERT_EQ(r.orders.size(), 2u);
  // The whole record is compared, so this also proves that the later c1 update without figures
  // erased nothing. The sell comes first because orders read back as they were added, although c2
  // was updated before c1.
  RunOrderRecord want_sell = order("sell", "MSFT", "c1", "2.5");
  want_sell.filled_quantity = "2.5";
  want_sell.average_price = "101.5";
  want_sell.fee = "-0.25375";
  want_sell.fee_currency = "USDT";
  want_sell.state = "filled";
  EXPECT_EQ(r.orders[0], want_sell);
  EXPECT_EQ(r.orders[1].state, "filled");
  EXPECT_EQ(r.orders[1].fee, "-0.00125");
  EXPECT_TRUE(store->open_run_orders().value().empty());

  EXPECT_EQ(runs[1].trigger, "auto");
  EXPECT_EQ(runs[1].outcome, "idle");
  // Values never given read back as absent, not as empty strings.
  EXPECT_EQ(runs[1].artifact_hash, std::nullopt);
  EXPECT_EQ(runs[1].detail, std::nullopt);
  EXPECT_TRUE(runs[1].orders.empty());

  // The limit keeps the newest.
  auto one = store->run_history(1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, *second);

  // A finish whose cycle named no artifact takes the hash it is given.
  auto third = store->begin_run("cli", at(2026, 3, 4));
  ASSERT_TRUE(third);
  ASSERT_TRUE(store->finish_run(*third, "already_executed", std::nullopt, hash_of(4), at(2026, 3, 4)));
  EXPECT_EQ(store->run_history(1).value()[0].artifact_hash, hash_of(4));
}

// One run is finished and one is left open with an order, so the count returned must be 1.
TEST(StoreHistory, OnlyRunsNeverClosedAreMarkedInterrupted) {
  TempDir dir;
  auto store = Store::open(dir / "kelvro.db");
  ASSERT_TRUE(store);
  auto done = store->begin_run("manual", at(2026, 3, 2));
  ASSERT_TRUE(store->finish_run(*done, "executed", std::nullopt, std::nullopt, at(2026, 3, 2)));
  auto cut = store->begin_run("auto", at(2026, 3, 3));
  ASSERT_TRUE(store->add_run_order(*cut, order("buy", "AAPL", "c9", "3")));

  EXPECT_EQ(store->close_interrupted_runs().value(), 1u);
  // A marked run still has no finished_at, so a repeat call must recognise it by its outcome;
  // going by the missing finish time alone would count it again.
  EXPECT_EQ(store->close_interrupted_runs().value(), 0u);
  auto runs = store->run_history(10).value();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome, std::string(kelvro_core::kRunInterrupted));
  EXPECT_EQ(runs[0].detail, std::string(kelvro_core::kRunInterruptedDetail));
  EXPECT_EQ(runs[0].finished_at, std::nullopt);
  // What was known stays, and its order still waits for the exchange.
  ASSERT_EQ(runs[0].orders.size(), 1u);
  // No update was ever made to this order, so it still has the state it was added with.
  EXPECT_EQ(runs[0].orders[0].state, "sent");
  EXPECT_EQ(store->open_run_orders().value().size(), 1u);
  EXPECT_EQ(runs[1].outcome, "executed");
}

TEST(StoreHistory, OrdersWithAnEndAreNotOpen) {
  TempDir dir;
  auto store = Store::open(dir / "kelvro.db");
  ASSERT_TRUE(store);
  auto run = store->begin_run("manual", at(2026, 3, 2));
  // Each state is paired with whether an order in it still counts as open. "unknown" is open,
  // since it does not say how the order ended, whereas "not_found" is an end.
  const std::vector<std::pair<std::string, bool>> states = {
      {"sent", true},      {"live", true},      {"partially_filled", true},
      {"unknown", true},   {"filled", false},   {"canceled", false},
      {"rejected", false}, {"not_found", false}, {"mmp_canceled", false}};
  std::vector<std::string> want_open;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Ids must be unique because updates go by id. The first four states are open, so c0 to c3 are
    // expected.
    const std::string cl = "c" + std::to_string(i);
    ASSERT_TRUE(store->add_run_order(*run, order("buy", "AAPL", cl, "1")));
    ASSERT_TRUE(store->update_run_order({cl, states[i].first, {}, {}, {}, {}}));
    if (states[i].second) want_open.push_back(cl);
  }
  auto open_orders = store->open_run_orders();
  ASSERT_TRUE(open_orders);
  std::vector<std::string> open;
  for (const auto& o : *open_orders) open.push_back(o.client_order_id);
  // Comparing the vectors checks the order as well as the members: open orders come back in the
  // sequence they were added.
  EXPECT_EQ(open, want_open);
}

}  // namespace
