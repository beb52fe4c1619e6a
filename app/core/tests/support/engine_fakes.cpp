/*
 * Stands in for the exchange and the signal source in engine tests, and reads or changes the
 * journal beside the engine. Each broker operation here names itself in `calls`, runs the
 * `before_call` hook, then answers from the test's script or from a default. place_orders leaves
 * its run in `last_run` and `last_intents`, which the default read_fills and positions answer
 * from. EngineRig shares the script objects with the doubles inside the engine, so a test can
 * change answers while the engine runs.
 */
#include "app/core/tests/support/engine_fakes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/src/json.hpp"
#include "base/src/time.hpp"

namespace engine_fakes {

using kelvro_base::fail;

// Bad text fails the test but still yields a default Decimal, since a gtest ASSERT cannot be used
// in a function that returns a value.
Decimal dec(const char* text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal{};
}

std::string client_order_id(const std::string& run_id, std::size_t index) {
  // Keeps the last eight characters, or the whole id when shorter: run "run-12345678" with index 2
  // gives "cl12345678n2", and "r1" with index 0 gives "clr1n0". Runs that share their last eight
  // characters get the same ids.
  const std::string tail = run_id.size() > 8 ? run_id.substr(run_id.size() - 8) : run_id;
  return "cl" + tail + "n" + std::to_string(index);
}

std::vector<OrderIntent> intents(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<OrderIntent> out;
  for (const auto& [s, w] : rows) out.push_back(OrderIntent{s, dec(w)});
  return out;
}

std::vector<Fill> fills(std::initializer_list<std::pair<const char*, const char*>> rows) {
  std::vector<Fill> out;
  for (const auto& [s, w] : rows) out.push_back(Fill{s, dec(w)});
  return out;
}

// ---- broker ----

std::size_t BrokerScript::count(const std::string& op) const {
  // Matches whole names, so a misspelt operation counts as 0.
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), op));
}

kelvro_base::Status<BrokerError> ScriptedBroker::prepare(const std::vector<OrderIntent>& in) {
  s_->calls.push_back("prepare");
  if (s_->before_call) s_->before_call("prepare");
  // Recorded after the hook: if `before_call` throws, the call is in `calls` but its intents are
  // not in `prepared`.
  s_->prepared.push_back(in);
  if (s_->prepare_results.empty()) return {};
  auto r = s_->prepare_results.front();
  s_->prepare_results.pop_front();
  return r;
}

kelvro_base::Result<kelvro_brokers::OrderPlan, BrokerError> ScriptedBroker::plan_orders(
    const std::vector<OrderIntent>& in) {
  s_->calls.push_back("plan_orders");
  if (s_->before_call) s_->before_call("plan_orders");
  s_->planned.push_back(in);
  if (!s_->plan_results.empty()) {
    auto r = s_->plan_results.front();
    s_->plan_results.pop_front();
    return r;
  }
  kelvro_brokers::OrderPlan plan;
  // Equals the default balance of 1000, so the two default answers agree until a test scripts one
  // of them.
  plan.equity = Decimal::from_int(1000);
  for (const OrderIntent& i : in)
    plan.weights.push_back(kelvro_brokers::WeightView{i.symbol, Decimal(), i.target_weight});
  return plan;
}

kelvro_base::Result<std::size_t, BrokerError> ScriptedBroker::place_orders(
    const std::string& run_id, const std::vector<OrderIntent>& in) {
  s_->calls.push_back("place_orders");
  if (s_->before_call) s_->before_call("place_orders");
  s_->placed.emplace_back(run_id, in);
  // A scripted failure returns before the observer hears of any order. Unless
  // `place_records_before_error` is set, the remembered run also stays as it was, so read_fills
  // still answers for the earlier run.
  if (!s_->place_errors.empty()) {
    BrokerError e = s_->place_errors.front();
    s_->place_errors.pop_front();
    if (s_->place_records_before_error) {
      s_->last_run = run_id;
      s_->last_intents = in;
    }
    return fail(e);
  }
  // The run id is set before the loop and intents are added one by one, so a hook that throws
  // partway leaves a partial run. With three intents and `after_order` throwing at index 1,
  // read_fills for this run returns the first two.
  s_->last_run = run_id;
  s_->last_intents.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string cl = client_order_id(run_id, i);
    if (s_->observer)
      s_->observer->order_sending(kelvro_brokers::SentOrder{
          in[i].target_weight.is_zero() ? "sell" : "buy", in[i].symbol,
          "X" + in[i].symbol + "-USDT", cl, Decimal::from_int(1)});
    s_->last_intents.push_back(in[i]);
    if (s_->after_order) s_->after_order(in[i].symbol, i);
    if (s_->observer) {
      kelvro_brokers::OrderReport live;
      live.client_order_id = cl;
      live.state = "live";
      s_->observer->order_reported(live);
    }
  }
  return in.size();
}

kelvro_base::Result<std::optional<kelvro_brokers::OrderReport>, BrokerError>
ScriptedBroker::order_report(const std::string&, const std::string& client_order_id) {
  s_->calls.push_back("order_report");
  if (s_->before_call) s_->before_call("order_report");
  auto it = s_->order_reports.find(client_order_id);
  // An unknown id is a successful answer with no report, not an error. The instrument id plays no
  // part in the lookup.
  if (it == s_->order_reports.end()) return std::optional<kelvro_brokers::OrderReport>{};
  return std::optional<kelvro_brokers::OrderReport>(it->second);
}

kelvro_base::Result<std::vector<Fill>, BrokerError> ScriptedBroker::read_fills(
    const std::string& run_id) {
  s_->calls.push_back("read_fills");
  if (s_->before_call) s_->before_call("read_fills");
  s_->fills_read.push_back(run_id);
  if (!s_->fills_results.empty()) {
    auto r = s_->fills_results.front();
    s_->fills_results.pop_front();
    return r;
  }
  std::vector<Fill> out;
  // Sold-out symbols are included here as fills of weight 0, while positions leaves them out.
  if (s_->last_run && *s_->last_run == run_id) {
    for (const OrderIntent& i : s_->last_intents) out.push_back(Fill{i.symbol, i.target_weight});
  }
  return out;
}

kelvro_base::Result<std::vector<Position>, BrokerError> ScriptedBroker::positions() {
  s_->calls.push_back("positions");
  if (s_->before_call) s_->before_call("positions");
  // Copied rather than used up, so the same answer repeats until the test clears it, unlike the
  // queued results.
  if (s_->positions_result) return *s_->positions_result;
  // Holdings that match the last run: every bought symbol held, every
  // sold-out symbol gone.
  std::vector<Position> out;
  for (const OrderIntent& i : s_->last_intents) {
    if (!i.target_weight.is_zero())
      out.push_back(Position{i.symbol, Decimal::from_int(3), std::nullopt, false});
  }
  // Sorted by symbol so the answer does not depend on the order of the intents.
  std::sort(out.begin(), out.end(),
            [](const Position& a, const Position& b) { return a.symbol < b.symbol; });
  return out;
}

kelvro_base::Result<kelvro_brokers::Balance, BrokerError> ScriptedBroker::balance() {
  s_->calls.push_back("balance");
  if (s_->before_call) s_->before_call("balance");
  return s_->balance_result;
}

// ---- source ----

kelvro_base::Result<std::optional<kelvro_artifact::UnverifiedArtifact>, kelvro_core::SourceError>
ScriptedSource::fetch_artifact() {
  ++s_->fetches;
  if (s_->before_fetch) s_->before_fetch();
  // Queued answers go first, one per fetch. After them `current` is served, and when it is empty
  // the fetch succeeds with no artifact.
  if (!s_->next.empty()) {
    auto r = s_->next.front();
    s_->next.pop_front();
    return r;
  }
  return s_->current;
}

// ---- artifacts ----

kelvro_core::VerificationKey verification_key() { return kelvro_testing::signing_key().public_key; }

std::string hash_of(const kelvro_artifact::UnverifiedArtifact& a) {
  // Hashes the payload alone, so a changed signature leaves the hash the same.
  return kelvro_artifact::ArtifactHash::of_payload(a.payload).text();
}

std::string other_hash(char digit) { return "sha256:" + std::string(64, digit); }

kelvro_core::TimePoint at_noon(const char* date) {
  auto d = kelvro_base::CalendarDate::parse(date);
  EXPECT_TRUE(d.has_value()) << date;
  return d->midnight() + std::chrono::hours(12);
}

// ---- journal ----

kelvro_core::AccountMasked test_account() {
  return {"acct-1", "okx", "OKX ****1234", "okx-api-key"};
}

SideConnection::SideConnection(const std::filesystem::path& file) {
  // Opened without the create flag, so a missing journal fails the test instead of leaving a new
  // empty file.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << file;
  // Waits up to about two seconds for a lock held by the engine's connection before a statement
  // reports busy.
  sqlite3_busy_timeout(db_, 2000);
}

SideConnection::~SideConnection() { sqlite3_close(db_); }

void SideConnection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

std::vector<std::string> SideConnection::column(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
  while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    // Copied at once, because SQLite's text pointer is valid only until the next step or finalize.
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  return out;
}

EngineRig::EngineRig()
    : broker(std::make_shared<BrokerScript>()), source(std::make_shared<SourceScript>()) {}

std::filesystem::path EngineRig::journal_file() const {
  // Must use the same base path and account as try_open, or the helpers below would look at a
  // different file from the engine's.
  return kelvro_core::Store::account_file_path(base_path(), test_account());
}

kelvro_base::Result<kelvro_core::KelvroCore, kelvro_core::CoreError> EngineRig::try_open() {
  return kelvro_core::KelvroCore::open_for_account(
      base_path(), std::make_unique<ScriptedBroker>(broker),
      std::make_unique<ScriptedSource>(source), verification_key(), test_account());
}

kelvro_core::KelvroCore& EngineRig::open() {
  // The old engine goes first, so two engines never hold the journal at once. The broker script is
  // then replaced, so answers queued before open() are lost and must be set after it, while the
  // source script carries over.
  engine_.reset();
  broker = std::make_shared<BrokerScript>();
  auto e = try_open();
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().display());
  // There is no engine to return a reference to, so the process ends here. Tests that expect
  // opening to fail call try_open instead.
  if (!e) std::abort();
  engine_.emplace(std::move(*e));
  return *engine_;
}

std::string EngineRig::serve(const ArtifactDoc& doc) {
  source->current = signed_artifact(doc);
  // Moves the source to the document's strategy along with the artifact, so the two match. One-off
  // answers in `next` still come first.
  source->strategy_id = doc.strategy_id;
  return hash_of(*source->current);
}

std::vector<std::string> EngineRig::events() {
  SideConnection c(journal_file());
  return c.column("SELECT event FROM intent_log ORDER BY seq");
}

std::vector<std::string> EngineRig::abort_reasons() {
  SideConnection c(journal_file());
  return c.column("SELECT reason FROM intent_abort ORDER BY seq");
}

std::optional<std::string> EngineRig::anchor(const std::string& strategy) {
  SideConnection c(journal_file());
  auto v = c.column("SELECT artifact_hash FROM strategy_chain_anchor WHERE strategy_id = '" +
                    strategy + "'");
  // No row gives nullopt, whereas a row with a NULL hash gives an empty string.
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::optional<std::string> EngineRig::single_anchor() {
  SideConnection c(journal_file());
  // Reads the row with id 1 in chain_anchor, a separate table from the per-strategy one that
  // anchor() reads.
  auto v = c.column("SELECT artifact_hash FROM chain_anchor WHERE id = 1");
  if (v.empty()) return std::nullopt;
  return v.front();
}

void EngineRig::exec(const std::string& sql) {
  SideConnection c(journal_file());
  c.exec(sql);
}

}  // namespace engine_fakes
