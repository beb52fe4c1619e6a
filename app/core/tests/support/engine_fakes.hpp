// In-process doubles for engine tests: a scripted broker, a scripted signal
// source, signed artifacts from the shared test key, and a temporary journal
// with a side connection for inspecting and breaking it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/source.hpp"
#include "app/core/src/store.hpp"
#include "artifact/src/schema.hpp"
#include "base/src/crypto.hpp"
#include "base/src/decimal.hpp"
#include "brokers/src/lib.hpp"
#include "testing/src/artifacts.hpp"
#include "testing/src/temp_dir.hpp"

struct sqlite3;

namespace engine_fakes {

using kelvro_base::Decimal;
using kelvro_brokers::BrokerError;
using kelvro_brokers::Fill;
using kelvro_brokers::OrderIntent;
using kelvro_brokers::Position;

Decimal dec(const char* text);
// The client order id the scripted broker gives the index-th order of a run.
std::string client_order_id(const std::string& run_id, std::size_t index);
std::vector<OrderIntent> intents(std::initializer_list<std::pair<const char*, const char*>> rows);
std::vector<Fill> fills(std::initializer_list<std::pair<const char*, const char*>> rows);

// What the scripted broker does and what it was asked. Shared with the test,
// which keeps it after the broker moves into the engine.
struct BrokerScript {
  std::vector<std::string>
      calls;  // "prepare", "plan_orders", "place_orders", "read_fills", "positions", "balance"
  std::vector<std::vector<OrderIntent>> prepared;
  std::vector<std::pair<std::string, std::vector<OrderIntent>>> placed;  // (run id, intents)
  std::vector<std::string> fills_read;                                   // run ids

  // Scripted answers, used first to last; when a queue is empty the broker
  // behaves like an honest exchange: prepare passes, place_orders fills
  // every intent, read_fills returns the last placed run's targets (nothing
  // for any other run id, as after a restart).
  std::deque<kelvro_base::Status<BrokerError>> prepare_results;
  // Plans answered first to last; when empty, a plan that buys nothing and
  // shows every target at weight 0.
  std::deque<kelvro_base::Result<kelvro_brokers::OrderPlan, BrokerError>> plan_results;
  std::vector<std::vector<OrderIntent>> planned;  // the targets of each plan_orders
  std::deque<BrokerError> place_errors;
  // When set, a failing place_orders still records its run, as if some
  // orders went through before the failure.
  bool place_records_before_error = false;
  std::deque<kelvro_base::Result<std::vector<Fill>, BrokerError>> fills_results;
  std::optional<kelvro_base::Result<std::vector<Position>, BrokerError>> positions_result;
  kelvro_base::Result<kelvro_brokers::Balance, BrokerError> balance_result =
      kelvro_brokers::Balance{"USD", Decimal::from_int(1000)};
  // Called after each order of a place_orders run (symbol, index).
  std::function<void(const std::string&, std::size_t)> after_order;
  // Called at the start of every operation, once it is recorded in `calls`,
  // with its name there; may throw, as a broker out of memory would.
  std::function<void(const std::string&)> before_call;

  // Where the engine listens for orders (set_order_observer): each intent
  // of a place_orders run is told as one order ("sell" for weight 0, else
  // "buy"; client order id from client_order_id()) before `after_order`,
  // and reported "live" after it.
  kelvro_brokers::OrderObserver* observer = nullptr;
  // order_report's answers, by client order id; none for any other.
  std::map<std::string, kelvro_brokers::OrderReport> order_reports;

  // What the honest exchange remembers from the last place_orders.
  std::optional<std::string> last_run;
  std::vector<OrderIntent> last_intents;
  std::optional<Decimal> budget_cap;  // as the engine last set it
  // The exchange clock's offset the broker reports, and how often the engine
  // asked it to read the clock (not listed in `calls`).
  std::optional<std::chrono::milliseconds> clock_offset;
  std::size_t clock_syncs = 0;

  std::size_t count(const std::string& op) const;
};

class ScriptedBroker final : public kelvro_brokers::Broker {
 public:
  explicit ScriptedBroker(std::shared_ptr<BrokerScript> script) : s_(std::move(script)) {}
  kelvro_base::Status<BrokerError> prepare(const std::vector<OrderIntent>& intents) override;
  kelvro_base::Result<kelvro_brokers::OrderPlan, BrokerError> plan_orders(
      const std::vector<OrderIntent>& intents) override;
  kelvro_base::Result<std::size_t, BrokerError> place_orders(
      const std::string& run_id, const std::vector<OrderIntent>& intents) override;
  kelvro_base::Result<std::vector<Fill>, BrokerError> read_fills(
      const std::string& run_id) override;
  kelvro_base::Result<std::vector<Position>, BrokerError> positions() override;
  kelvro_base::Result<kelvro_brokers::Balance, BrokerError> balance() override;
  void set_budget_cap(std::optional<Decimal> cap) override { s_->budget_cap = std::move(cap); }
  std::optional<Decimal> budget_cap() const override { return s_->budget_cap; }
  void sync_clock() override { ++s_->clock_syncs; }
  std::optional<std::chrono::milliseconds> clock_offset() const override {
    return s_->clock_offset;
  }
  void set_order_observer(kelvro_brokers::OrderObserver* observer) override {
    s_->observer = observer;
  }
  kelvro_base::Result<std::optional<kelvro_brokers::OrderReport>, BrokerError> order_report(
      const std::string& inst_id, const std::string& client_order_id) override;

 private:
  std::shared_ptr<BrokerScript> s_;
};

struct SourceScript {
  // Served by every fetch unless `next` holds a one-off answer.
  std::optional<kelvro_artifact::UnverifiedArtifact> current;
  std::deque<kelvro_base::Result<std::optional<kelvro_artifact::UnverifiedArtifact>,
                                 kelvro_core::SourceError>>
      next;
  std::size_t fetches = 0;
  std::string strategy_id = "balanced";  // the strategy asked for
  // Called at the start of every fetch, once counted; may throw.
  std::function<void()> before_fetch;
};

class ScriptedSource final : public kelvro_core::SignalSource {
 public:
  explicit ScriptedSource(std::shared_ptr<SourceScript> script) : s_(std::move(script)) {}
  kelvro_base::Result<std::optional<kelvro_artifact::UnverifiedArtifact>, kelvro_core::SourceError>
  fetch_artifact() override;
  void set_strategy_id(std::string id) override { s_->strategy_id = std::move(id); }
  std::string strategy_id() const override { return s_->strategy_id; }

 private:
  std::shared_ptr<SourceScript> s_;
};

// Artifact documents signed with the shared test key.
using kelvro_testing::ArtifactDoc;
using kelvro_testing::payload_of;
using kelvro_testing::signed_artifact;

kelvro_core::VerificationKey verification_key();
std::string hash_of(const kelvro_artifact::UnverifiedArtifact& a);
// A well-formed hash of nothing in particular.
std::string other_hash(char digit);

// Noon UTC of a date.
kelvro_core::TimePoint at_noon(const char* date);

kelvro_core::AccountMasked test_account();

// A plain SQLite connection to a journal file, beside the engine's own, to
// look at rows and to plant faults (triggers, corrupt rows).
class SideConnection {
 public:
  explicit SideConnection(const std::filesystem::path& file);
  ~SideConnection();
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;
  // Runs a batch; fails the calling test on error.
  void exec(const std::string& sql);
  // First column of every row, as text ("" for NULL).
  std::vector<std::string> column(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// The journal, the doubles and an engine over them.
class EngineRig {
 public:
  EngineRig();
  std::filesystem::path base_path() const { return dir_.path() / "kelvro.db"; }
  std::filesystem::path journal_file() const;

  // Opens an engine with a fresh broker script (as after a restart) and the
  // current source script; the previous engine, if any, is closed first.
  kelvro_core::KelvroCore& open();
  kelvro_base::Result<kelvro_core::KelvroCore, kelvro_core::CoreError> try_open();
  void close() { engine_.reset(); }
  kelvro_core::KelvroCore& engine() { return *engine_; }
  // Serves `doc` (signed) from now on, as the answer for the strategy it
  // names (the source asks for that strategy); returns its hash.
  std::string serve(const ArtifactDoc& doc);

  std::shared_ptr<BrokerScript> broker;
  std::shared_ptr<SourceScript> source;

  // Journal contents, read through a short-lived side connection.
  std::vector<std::string> events();         // event of every intent_log row, by seq
  std::vector<std::string> abort_reasons();  // reason of every intent_abort row
  std::optional<std::string> anchor(const std::string& strategy);
  std::optional<std::string> single_anchor();
  void exec(const std::string& sql);

 private:
  // Journal commits sync to disk; in memory they cost nothing, which keeps
  // these tests fast.
  kelvro_testing::TempDir dir_{"kelvro-engine", kelvro_testing::TempDir::Medium::Memory};
  std::optional<kelvro_core::KelvroCore> engine_;
};

}  // namespace engine_fakes
