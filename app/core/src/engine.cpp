#include "app/core/src/engine.hpp"

#include <algorithm>
#include <utility>

#include "base/src/log.hpp"

namespace kelvro_core {

namespace {

using kelvro_artifact::ArtifactHash;
using kelvro_artifact::UnverifiedArtifact;
using kelvro_artifact::VerifiedArtifact;
using kelvro_artifact::VerifyError;
using kelvro_base::CalendarDate;
using kelvro_base::fail;
using kelvro_base::Result;
using kelvro_base::Status;
using kelvro_brokers::BrokerError;
using kelvro_brokers::Fill;
using kelvro_brokers::OrderIntent;
using kelvro_brokers::Position;

constexpr std::string_view kTarget = "kelvro_core::engine";

// Writes what the broker tells about a run's orders into the run history:
// new orders into `run` (none: not written), reports when `reports` says so
// (a cycle nobody records leaves the journal's history alone). The history
// only describes: a write that fails is logged and the run goes on, since
// its intent, which is what keeps it from trading twice, is already
// journaled.
class HistoryRecorder final : public kelvro_brokers::OrderObserver {
 public:
  HistoryRecorder(Store& store, std::optional<std::int64_t> run, bool reports)
      : store_(store), run_(run), reports_(reports) {}

  void order_sending(const kelvro_brokers::SentOrder& o) override {
    if (!run_) return;
    RunOrderRecord rec;
    rec.side = o.side;
    rec.symbol = o.symbol;
    rec.inst_id = o.inst_id;
    rec.client_order_id = o.client_order_id;
    rec.quantity = o.quantity.to_string();
    if (auto w = store_.add_run_order(*run_, rec); !w)
      kelvro_base::log::warn(kTarget, "run history: order not recorded",
                             {{"client_order_id", o.client_order_id},
                              {"reason", w.error().display()}});
  }

  void order_reported(const kelvro_brokers::OrderReport& r) override {
    if (!reports_ || r.client_order_id.empty() || r.state.empty()) return;
    RunOrderUpdate u;
    u.client_order_id = r.client_order_id;
    u.state = r.state;
    auto text = [](const std::optional<kelvro_base::Decimal>& d) -> std::optional<std::string> {
      if (!d) return std::nullopt;
      return d->to_string();
    };
    u.filled_quantity = text(r.filled_quantity);
    u.average_price = text(r.average_price);
    u.fee = text(r.fee);
    u.fee_currency = r.fee_currency;
    if (auto w = store_.update_run_order(u); !w)
      kelvro_base::log::warn(kTarget, "run history: order report not recorded",
                             {{"client_order_id", r.client_order_id},
                              {"reason", w.error().display()}});
  }

 private:
  Store& store_;
  std::optional<std::int64_t> run_;
  bool reports_;
};

// The broker tells `observer` about its orders while this lives.
class ObserverScope {
 public:
  ObserverScope(kelvro_brokers::Broker& broker, kelvro_brokers::OrderObserver* observer)
      : broker_(broker) {
    broker_.set_order_observer(observer);
  }
  ~ObserverScope() { broker_.set_order_observer(nullptr); }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  kelvro_brokers::Broker& broker_;
};

}  // namespace

// ---- texts and constructors ----

std::string_view alarm_kind_text(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::ArtifactInvalid:
      return "artifact_invalid";
    case AlarmKind::VerifyMismatch:
      return "verify_mismatch";
    case AlarmKind::OrdersRejected:
      return "orders_rejected";
  }
  return "artifact_invalid";
}

PollOutcome PollOutcome::idle() { return PollOutcome{}; }

PollOutcome PollOutcome::executed(std::string hash) {
  PollOutcome o;
  o.kind = Kind::Executed;
  o.hash = std::move(hash);
  return o;
}

PollOutcome PollOutcome::already_executed(std::string hash) {
  PollOutcome o;
  o.kind = Kind::AlreadyExecuted;
  o.hash = std::move(hash);
  return o;
}

PollOutcome PollOutcome::artifact_invalid(VerifyError e) {
  PollOutcome o;
  o.kind = Kind::ArtifactInvalid;
  o.verify_error = std::move(e);
  return o;
}

PollOutcome PollOutcome::verify_mismatch(std::string message) {
  PollOutcome o;
  o.kind = Kind::VerifyMismatch;
  o.message = std::move(message);
  return o;
}

PollOutcome PollOutcome::source_unavailable(SourceError e) {
  PollOutcome o;
  o.kind = Kind::SourceUnavailable;
  o.source_error = std::move(e);
  return o;
}

PollOutcome PollOutcome::broker_unavailable(std::string message) {
  PollOutcome o;
  o.kind = Kind::BrokerUnavailable;
  o.message = std::move(message);
  return o;
}

PollOutcome PollOutcome::orders_not_submitted(std::string message) {
  PollOutcome o;
  o.kind = Kind::OrdersNotSubmitted;
  o.message = std::move(message);
  return o;
}

std::string CoreError::display() const {
  struct Text {
    std::string operator()(const StoreError& e) const { return "저장소: " + e.display(); }
    std::string operator()(const BrokerError& e) const { return "브로커: " + e.display(); }
    std::string operator()(const SourceError& e) const { return "신호 소스: " + e.display(); }
    std::string operator()(const TransitionError& e) const {
      return "상태 전이 불가: " + e.display();
    }
    std::string operator()(const VerifyError& e) const { return "아티팩트 검증: " + e.display(); }
    std::string operator()(PendingIntents) const {
      return "미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)";
    }
    std::string operator()(NoVerifiedAccount) const {
      return "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능 (P3)";
    }
    std::string operator()(Internal) const {
      return "엔진 내부 오류 — 이번 실행 중단 (주문이 나갔을 수 있는 실행은 미확인으로 남김)";
    }
  };
  return std::visit(Text{}, cause_);
}

// ---- pure checks ----

std::optional<std::string> reconcile_fills(const std::vector<OrderIntent>& targets,
                                           const std::vector<Fill>& fills) {
  for (const OrderIntent& t : targets) {
    auto it = std::find_if(fills.begin(), fills.end(),
                           [&](const Fill& f) { return f.symbol == t.symbol; });
    if (it == fills.end()) return "미체결 심볼 " + t.symbol;
    if (!(it->target_weight == t.target_weight)) return "체결 비중 불일치 " + t.symbol;
  }
  return std::nullopt;
}

bool positions_cover_targets(const std::vector<Position>& positions,
                             const std::vector<OrderIntent>& targets,
                             const std::vector<Fill>& fills) {
  for (const OrderIntent& t : targets) {
    const bool sold_out = t.target_weight.is_zero();
    kelvro_base::Decimal total;
    for (const Position& p : positions) {
      if (p.symbol != t.symbol) continue;
      // A leftover no order can sell is as sold out as orders can make it.
      if (sold_out && p.unsellable) continue;
      auto sum = total.add(p.quantity);
      // A total that cannot be computed proves nothing: the run stays pending.
      if (!sum) return false;
      total = *sum;
    }
    if (sold_out) {
      if (!total.is_zero()) return false;
    } else if (!total.is_positive()) {
      // A buy the cash could not pay one minimum order of left nothing to hold.
      auto fill = std::find_if(fills.begin(), fills.end(),
                               [&](const Fill& f) { return f.symbol == t.symbol; });
      if (fill == fills.end() || !fill->unfunded) return false;
    }
  }
  return true;
}

std::vector<OrderIntent> to_order_intents(const kelvro_artifact::ArtifactV1& artifact) {
  std::vector<OrderIntent> out;
  out.reserve(artifact.holdings.size());
  for (const auto& h : artifact.holdings) out.push_back({h.symbol, h.target_weight});
  return out;
}

// ---- the engine ----

KelvroCore::KelvroCore(std::unique_ptr<kelvro_brokers::Broker> broker,
                       std::unique_ptr<SignalSource> source, Store store,
                       const VerificationKey& key, std::vector<std::string> pending)
    : broker_(std::move(broker)),
      source_(std::move(source)),
      store_(std::move(store)),
      key_(key),
      pending_(std::move(pending)) {}

Result<KelvroCore, CoreError> KelvroCore::open_for_account(
    const std::filesystem::path& journal_path, std::unique_ptr<kelvro_brokers::Broker> broker,
    std::unique_ptr<SignalSource> source, const VerificationKey& verification_key,
    const AccountMasked& account) try {
  auto store = Store::open_for_account(journal_path, account);
  if (!store) return fail(CoreError::of_store(std::move(store.error())));
  // Only one engine may work on a journal: two could both pass the
  // duplicate-intent check and trade the same artifact twice.
  if (auto locked = store->lock_for_engine(); !locked) {
    return fail(CoreError::of_store(std::move(locked.error())));
  }
  auto pending = store->pending_intents();
  if (!pending) return fail(CoreError::of_store(std::move(pending.error())));
  if (!pending->empty()) {
    kelvro_base::log::warn(kTarget, "unconfirmed runs found in the journal",
                           {{"count", std::to_string(pending->size())}});
  }
  // With the engine lock held no other program is running a run here: a
  // record still open belongs to one that stopped mid-run.
  if (auto closed = store->close_interrupted_runs(); !closed) {
    kelvro_base::log::warn(kTarget, "run history: interrupted runs not closed",
                           {{"reason", closed.error().display()}});
  } else if (*closed > 0) {
    kelvro_base::log::warn(kTarget, "run history: runs interrupted by a stop",
                           {{"count", std::to_string(*closed)}});
  }
  return KelvroCore(std::move(broker), std::move(source), std::move(*store), verification_key,
                    std::move(*pending));
} catch (...) {
  // Nothing was traded and no engine exists yet; the store, if opened, is
  // closed again by the unwinding.
  try {
    kelvro_base::log::error(kTarget, "opening the engine ended by an exception");
  } catch (...) {
  }
  return fail(CoreError::internal());
}

void KelvroCore::set_strategy(std::string strategy_id) {
  source_->set_strategy_id(std::move(strategy_id));
}

std::string KelvroCore::strategy_id() const { return source_->strategy_id(); }

void KelvroCore::set_budget_cap(std::optional<kelvro_base::Decimal> cap) {
  broker_->set_budget_cap(std::move(cap));
}

std::optional<kelvro_base::Decimal> KelvroCore::budget_cap() const { return broker_->budget_cap(); }

std::optional<Alarm> KelvroCore::take_alarm() {
  std::optional<Alarm> out = std::move(alarm_);
  alarm_.reset();
  return out;
}

void KelvroCore::add_pending(const std::string& hash) {
  pending_.push_back(hash);
  in_flight_.reset();
  kelvro_base::log::warn(kTarget, "run left unconfirmed", {{"hash", hash}});
}

void KelvroCore::resync_pending() noexcept {
  try {
    auto journal = store_.pending_intents();
    if (journal) pending_ = std::move(*journal);
  } catch (...) {
    // Memory keeps what it had, the run in flight included: more pending
    // than the journal only blocks until the user resets, never trades on
    // top of an unconfirmed run.
  }
}

CoreError KelvroCore::settle_after_exception(std::string_view during) noexcept {
  // Refusing every later cycle with a transition error until a restart
  // would end automatic rebalancing without a word; any state but Idle may
  // go to Idle, and the move allocates nothing.
  if (state_.current() != CoreState::Idle) (void)state_.execute_to_idle();
  // Orders of the run in flight may have gone out: it is pending like any
  // run whose placement failed. Room for it was reserved before its intent
  // was committed, so this cannot throw.
  if (in_flight_) {
    if (std::find(pending_.begin(), pending_.end(), *in_flight_) == pending_.end())
      pending_.push_back(std::move(*in_flight_));
    in_flight_.reset();
  }
  // The journal knows whether the intent was written (or already aborted or
  // reconciled); its pending runs are what the next engine would load.
  resync_pending();
  try {
    std::string what = "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    kelvro_base::log::error(kTarget, "operation ended by an exception",
                            {{"during", std::string(during)},
                             {"error", what},
                             {"pending", std::to_string(pending_.size())}});
  } catch (...) {
  }
  return CoreError::internal();
}

Status<CoreError> KelvroCore::to_idle(StateMachine::Step (StateMachine::*op)()) {
  auto r = (state_.*op)();
  if (!r) return fail(CoreError::of_transition(r.error()));
  return {};
}

Result<CycleReport, CoreError> KelvroCore::run_cycle(TimePoint now) {
  try {
    return cycle_steps(now);
  } catch (...) {
    return fail(settle_after_exception("cycle"));
  }
}

std::optional<std::chrono::milliseconds> KelvroCore::clock_offset() const {
  return broker_->clock_offset();
}

TimePoint KelvroCore::exchange_time(TimePoint now) const {
  const std::chrono::milliseconds offset = clock_offset().value_or(std::chrono::milliseconds{0});
  // Less than a second is the measurement's own noise (half a round trip
  // either way): a run started at midnight must not be dated the day before
  // by a few milliseconds of it.
  if (offset > -std::chrono::seconds{1} && offset < std::chrono::seconds{1}) return now;
  return now + offset;
}

Result<std::int64_t, CoreError> KelvroCore::begin_recorded_run(std::string_view trigger,
                                                               TimePoint now) try {
  auto id = store_.begin_run(trigger, now);
  if (!id) return fail(CoreError::of_store(std::move(id.error())));
  recorded_run_ = *id;
  return *id;
} catch (...) {
  return fail(CoreError::internal());
}

Status<CoreError> KelvroCore::finish_recorded_run(std::string_view outcome,
                                                  const std::optional<std::string>& detail,
                                                  const std::optional<std::string>& artifact_hash,
                                                  TimePoint now) try {
  if (!recorded_run_) return {};
  const std::int64_t id = *recorded_run_;
  recorded_run_.reset();
  if (auto w = store_.finish_run(id, outcome, detail, artifact_hash, now); !w)
    return fail(CoreError::of_store(std::move(w.error())));
  return {};
} catch (...) {
  return fail(CoreError::internal());
}

void KelvroCore::complete_open_orders() noexcept {
  try {
    auto open = store_.open_run_orders();
    if (!open) {
      kelvro_base::log::warn(kTarget, "run history: open orders unreadable",
                             {{"reason", open.error().display()}});
      return;
    }
    if (open->empty()) return;
    HistoryRecorder recorder(store_, std::nullopt, true);
    for (const RunOrderRecord& order : *open) {
      auto report = broker_->order_report(order.inst_id, order.client_order_id);
      if (!report) {
        kelvro_base::log::warn(kTarget, "run history: order report unavailable",
                               {{"client_order_id", order.client_order_id},
                                {"reason", report.error().display()}});
        continue;
      }
      if (!*report) continue;
      kelvro_brokers::OrderReport r = std::move(**report);
      r.client_order_id = order.client_order_id;
      recorder.order_reported(r);
    }
  } catch (...) {
    try {
      kelvro_base::log::warn(kTarget, "run history: completing open orders ended by an exception");
    } catch (...) {
    }
  }
}

Result<CycleReport, CoreError> KelvroCore::cycle_steps(TimePoint now) {
  // Before anything is signed or dated: a failed read is the broker's to
  // log, and the cycle goes on with the offset measured before.
  broker_->sync_clock();
  // Orders of earlier runs whose end was not known (a run cut short, an
  // order still open when its run ended) get the exchange's final word.
  complete_open_orders();
  std::optional<RecoveryReport> recovery;
  if (!pending_.empty()) recovery = recovery_pass(now);

  if (auto r = state_.request_poll(); !r) return fail(CoreError::of_transition(r.error()));

  auto result = cycle_after_poll(now, std::move(recovery));
  // A run whose orders went out but whose fate no step recorded is pending.
  if (in_flight_) add_pending(*in_flight_);
  // Whatever ended the cycle, the next one must be able to start: an error
  // exit that stayed in Poll, Execute or Verify would refuse every later
  // cycle and silently stop automatic rebalancing.
  if (state_.current() != CoreState::Idle) {
    kelvro_base::log::warn(kTarget, "cycle ended outside Idle; returning to Idle",
                           {{"state", std::string(state_name(state_.current()))}});
    (void)state_.poll_to_idle();
  }
  return result;
}

Result<CycleReport, CoreError> KelvroCore::cycle_after_poll(
    TimePoint now, std::optional<RecoveryReport> recovery) {
  if (!pending_.empty()) {
    if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
    return fail(CoreError::pending_intents());
  }

  const CalendarDate today = CalendarDate::of(exchange_time(now));
  auto fetched = fetch_and_verify(today);
  if (!fetched) return fail(std::move(fetched.error()));

  PollOutcome outcome;
  switch (fetched->kind) {
    case FetchOutcome::Kind::Verified: {
      auto executed = execute_verified(*fetched->verified, now);
      if (!executed) return fail(std::move(executed.error()));
      outcome = std::move(*executed);
      break;
    }
    case FetchOutcome::Kind::AlreadyExecuted:
      if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
      outcome = PollOutcome::already_executed(fetched->hash);
      break;
    case FetchOutcome::Kind::NoArtifact:
      if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
      outcome = PollOutcome::idle();
      break;
    case FetchOutcome::Kind::SourceFailed:
      if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
      outcome = PollOutcome::source_unavailable(fetched->source_error);
      break;
    case FetchOutcome::Kind::Invalid:
      if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
      if (fetched->verify_error.kind == VerifyError::Kind::NotYetEffective) {
        outcome = PollOutcome::idle();
      } else {
        alarm_ = Alarm{AlarmKind::ArtifactInvalid, fetched->verify_error.display()};
        kelvro_base::log::warn(kTarget, "artifact refused",
                               {{"reason", fetched->verify_error.display()}});
        outcome = PollOutcome::artifact_invalid(fetched->verify_error);
      }
      break;
  }
  return CycleReport{std::move(recovery), std::move(outcome)};
}

Result<VerifiedArtifact, VerifyError> KelvroCore::verify_copy(const UnverifiedArtifact& artifact,
                                                              std::optional<ArtifactHash> anchor,
                                                              CalendarDate today) const {
  kelvro_artifact::VerifyContext ctx;
  ctx.public_key = key_;
  ctx.anchor = std::move(anchor);
  ctx.today = today;
  return kelvro_artifact::verify(artifact, ctx);
}

Result<KelvroCore::FetchOutcome, CoreError> KelvroCore::fetch_and_verify(CalendarDate today,
                                                                        bool may_write) {
  FetchOutcome out;
  auto fetched = source_->fetch_artifact();
  if (!fetched) {
    out.kind = FetchOutcome::Kind::SourceFailed;
    out.source_error = std::move(fetched.error());
    return out;
  }
  if (!fetched->has_value()) {
    out.kind = FetchOutcome::Kind::NoArtifact;
    return out;
  }
  const UnverifiedArtifact& artifact = **fetched;
  const ArtifactHash hash = ArtifactHash::of_payload(artifact.payload);
  out.hash = hash.text();

  auto has = store_.has_intent(hash.text());
  if (!has) return fail(CoreError::of_store(std::move(has.error())));
  if (*has && may_write) {
    // A journal from before per-strategy anchors: its single anchor is this
    // artifact, so it becomes the artifact's strategy's own anchor.
    auto unscoped = store_.unscoped_chain_anchor();
    if (!unscoped) return fail(CoreError::of_store(std::move(unscoped.error())));
    if (*unscoped && **unscoped == hash.text()) {
      if (auto v = verify_copy(artifact, std::nullopt, today)) {
        if (auto s = store_.set_strategy_chain_anchor(v->artifact.strategy_id, hash.text()); !s) {
          return fail(CoreError::of_store(std::move(s.error())));
        }
      }
    }
  }
  if (*has) {
    out.kind = FetchOutcome::Kind::AlreadyExecuted;
    return out;
  }

  auto plain = verify_copy(artifact, std::nullopt, today);
  if (!plain) {
    out.kind = FetchOutcome::Kind::Invalid;
    out.verify_error = std::move(plain.error());
    return out;
  }
  // The signature proves who wrote the document, not that it answers our
  // question: another strategy's genuine artifact would trade that strategy
  // and move its anchor.
  if (const std::string requested = source_->strategy_id();
      plain->artifact.strategy_id != requested) {
    out.kind = FetchOutcome::Kind::Invalid;
    out.verify_error = VerifyError::strategy_mismatch(requested, plain->artifact.strategy_id);
    return out;
  }

  auto last = store_.last_executed_effective_from();
  if (!last) return fail(CoreError::of_store(std::move(last.error())));
  if (*last && plain->artifact.effective_from < **last) {
    out.kind = FetchOutcome::Kind::Invalid;
    out.verify_error = VerifyError::rollback(plain->artifact.effective_from, **last);
    return out;
  }

  auto stored = store_.chain_anchor_for_strategy(plain->artifact.strategy_id);
  if (!stored) return fail(CoreError::of_store(std::move(stored.error())));
  std::optional<ArtifactHash> anchor;
  if (*stored) {
    auto parsed = ArtifactHash::parse(**stored);
    if (!parsed) return fail(CoreError::of_verify(std::move(parsed.error())));
    anchor = std::move(*parsed);
  }

  auto chained = verify_copy(artifact, std::move(anchor), today);
  if (chained) {
    out.kind = FetchOutcome::Kind::Verified;
    out.verified = std::move(*chained);
    return out;
  }
  if (chained.error().kind == VerifyError::Kind::ChainMismatch) {
    return accept_after_gap(artifact, std::move(chained.error()), today);
  }
  out.kind = FetchOutcome::Kind::Invalid;
  out.verify_error = std::move(chained.error());
  return out;
}

// An artifact whose declared predecessor differs from the local anchor, for
// example because cycles were missed while the application was off, is
// accepted when it is newer than the last executed one.
Result<KelvroCore::FetchOutcome, CoreError> KelvroCore::accept_after_gap(
    const UnverifiedArtifact& artifact, VerifyError mismatch, CalendarDate today) {
  FetchOutcome out;
  out.kind = FetchOutcome::Kind::Invalid;
  out.verify_error = std::move(mismatch);

  auto last = store_.last_executed_effective_from();
  if (!last) return fail(CoreError::of_store(std::move(last.error())));
  if (!*last) return out;

  auto plain = verify_copy(artifact, std::nullopt, today);
  if (!plain) {
    out.verify_error = std::move(plain.error());
    return out;
  }
  if (plain->artifact.effective_from > **last) {
    kelvro_base::log::info(kTarget,
                           "chain gap accepted: artifact is newer than the last executed run",
                           {{"hash", plain->hash.text()}});
    out.kind = FetchOutcome::Kind::Verified;
    out.verified = std::move(*plain);
  }
  return out;
}

Result<std::vector<OrderIntent>, CoreError> KelvroCore::run_targets(
    const VerifiedArtifact& verified) const {
  std::vector<OrderIntent> targets = to_order_intents(verified.artifact);

  // Symbols the last confirmed run held that this artifact dropped are sold
  // out explicitly.
  auto previous = store_.last_reconciled_targets();
  if (!previous) return fail(CoreError::of_store(std::move(previous.error())));
  const std::size_t listed = targets.size();
  for (const OrderIntent& old : *previous) {
    bool held = std::any_of(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(listed),
                            [&](const OrderIntent& t) { return t.symbol == old.symbol; });
    bool added = std::any_of(targets.begin() + static_cast<std::ptrdiff_t>(listed), targets.end(),
                             [&](const OrderIntent& t) { return t.symbol == old.symbol; });
    if (!held && !added)
      targets.push_back(OrderIntent{old.symbol, kelvro_base::Decimal::from_int(0)});
  }
  return targets;
}

Result<PollOutcome, CoreError> KelvroCore::execute_verified(const VerifiedArtifact& verified,
                                                            TimePoint now) {
  if (!pending_.empty()) {
    if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
    return fail(CoreError::pending_intents());
  }
  const std::string hash = verified.hash.text();
  if (recorded_run_) {
    if (auto w = store_.set_run_artifact(*recorded_run_, hash, verified.artifact.effective_from);
        !w)
      kelvro_base::log::warn(kTarget, "run history: artifact not recorded",
                             {{"reason", w.error().display()}});
  }
  auto planned_targets = run_targets(verified);
  if (!planned_targets) return fail(std::move(planned_targets.error()));
  std::vector<OrderIntent> targets = std::move(*planned_targets);

  if (auto prepared = broker_->prepare(targets); !prepared) {
    kelvro_base::log::warn(kTarget, "preflight failed",
                           {{"hash", hash}, {"reason", prepared.error().display()}});
    if (auto r = to_idle(&StateMachine::poll_to_idle); !r) return fail(r.error());
    return PollOutcome::broker_unavailable(prepared.error().display());
  }
  kelvro_base::log::info(kTarget, "preflight passed", {{"hash", hash}});

  if (auto r = state_.poll_to_execute(); !r) return fail(CoreError::of_transition(r.error()));

  // From the commit on, an exception leaves this run pending (see
  // settle_after_exception); the room it needs there is taken now.
  pending_.reserve(pending_.size() + 1);
  in_flight_ = hash;
  if (auto c = store_.commit_intent(hash, verified.artifact.effective_from, targets, now); !c) {
    in_flight_.reset();
    if (auto r = to_idle(&StateMachine::execute_to_idle); !r) return fail(r.error());
    return fail(CoreError::of_store(std::move(c.error())));
  }
  kelvro_base::log::info(kTarget, "intent committed", {{"hash", hash}});

  HistoryRecorder recorder(store_, recorded_run_, recorded_run_.has_value());
  auto placed = [&] {
    ObserverScope observed(*broker_, &recorder);
    return broker_->place_orders(hash, targets);
  }();
  if (!placed) {
    BrokerError err = std::move(placed.error());
    if (err.kind() == BrokerError::Kind::AllRejected) {
      const std::string text = err.message();
      auto aborted = store_.abort_intent(hash, text, now);
      if (!aborted) {
        // The intent is still active in the journal, so the run is pending
        // there; keep memory in step with it rather than trade on top.
        add_pending(hash);
        (void)to_idle(&StateMachine::execute_to_idle);
        return fail(CoreError::of_store(std::move(aborted.error())));
      }
      in_flight_.reset();
      if (auto r = to_idle(&StateMachine::execute_to_idle); !r) return fail(r.error());
      alarm_ = Alarm{AlarmKind::OrdersRejected, text};
      kelvro_base::log::warn(kTarget, "all orders rejected; intent aborted", {{"hash", hash}});
      return PollOutcome::orders_not_submitted(text);
    }
    // Some orders may have been accepted: the run stays pending.
    add_pending(hash);
    if (auto r = state_.execute_to_verify(); !r) return fail(CoreError::of_transition(r.error()));
    if (auto r = to_idle(&StateMachine::verify_to_idle); !r) return fail(r.error());
    return fail(CoreError::of_broker(std::move(err)));
  }
  kelvro_base::log::info(kTarget, "orders placed",
                         {{"hash", hash}, {"accepted", std::to_string(*placed)}});

  if (auto r = state_.execute_to_verify(); !r) return fail(CoreError::of_transition(r.error()));

  auto first = reconcile(hash, targets);
  if (first) {
    if (auto r = state_.verify_retry(); !r) return fail(CoreError::of_transition(r.error()));
    if (auto r = state_.execute_to_verify(); !r) return fail(CoreError::of_transition(r.error()));
    auto second = reconcile(hash, targets);
    if (second) {
      std::string message = "체결 대조 불일치(재시도 1회 종료): " + *first + " / " + *second;
      alarm_ = Alarm{AlarmKind::VerifyMismatch, message};
      add_pending(hash);
      if (auto r = to_idle(&StateMachine::verify_to_idle); !r) return fail(r.error());
      return PollOutcome::verify_mismatch(std::move(message));
    }
  }
  if (auto f = finish(hash, verified.artifact.strategy_id, now); !f)
    return fail(std::move(f.error()));
  return PollOutcome::executed(hash);
}

std::optional<std::string> KelvroCore::reconcile(const std::string& hash,
                                                 const std::vector<OrderIntent>& targets) {
  HistoryRecorder recorder(store_, std::nullopt, recorded_run_.has_value());
  ObserverScope observed(*broker_, &recorder);
  auto fills = broker_->read_fills(hash);
  if (!fills) return fills.error().display();
  return reconcile_fills(targets, *fills);
}

Status<CoreError> KelvroCore::finish(const std::string& hash, const std::string& strategy_id,
                                     TimePoint now) {
  if (auto r = store_.append_reconciled(hash, now); !r) {
    // The fills were confirmed but the journal still shows the run as
    // pending; so does memory, until recovery or a reset settles it.
    add_pending(hash);
    return fail(CoreError::of_store(std::move(r.error())));
  }
  in_flight_.reset();
  kelvro_base::log::info(kTarget, "reconciliation recorded", {{"hash", hash}});
  if (auto r = store_.set_strategy_chain_anchor(strategy_id, hash); !r) {
    return fail(CoreError::of_store(std::move(r.error())));
  }
  kelvro_base::log::info(kTarget, "chain anchor moved",
                         {{"hash", hash}, {"strategy_id", strategy_id}});
  if (auto r = state_.verify_to_done(); !r) return fail(CoreError::of_transition(r.error()));
  if (auto r = to_idle(&StateMachine::done_to_idle); !r) return fail(r.error());
  return {};
}

std::optional<RecoveryReport> KelvroCore::recovery_pass(TimePoint now) {
  // An exception ends the pass like its errors do: quietly, keeping what it
  // confirmed; the cycle goes on to its pending check.
  try {
    return recovery_steps(now);
  } catch (...) {
    (void)settle_after_exception("recovery");
    return std::nullopt;
  }
}

std::optional<RecoveryReport> KelvroCore::recovery_steps(TimePoint now) {
  auto positions = broker_->positions();
  if (!positions) {
    kelvro_base::log::warn(kTarget, "recovery: positions unavailable",
                           {{"reason", positions.error().display()}});
    return std::nullopt;
  }
  RecoveryReport report;
  const std::vector<std::string> snapshot = pending_;
  for (const std::string& hash : snapshot) {
    auto targets = store_.intent_targets(hash);
    if (!targets) {
      kelvro_base::log::warn(kTarget, "recovery: journal read failed",
                             {{"reason", targets.error().display()}});
      return std::nullopt;
    }
    if (auto parsed = ArtifactHash::parse(hash); !parsed) {
      kelvro_base::log::warn(kTarget, "recovery: malformed pending hash", {{"hash", hash}});
      return std::nullopt;
    }
    auto fills = [&] {
      HistoryRecorder recorder(store_, std::nullopt, recorded_run_.has_value());
      ObserverScope observed(*broker_, &recorder);
      return broker_->read_fills(hash);
    }();
    if (!fills) continue;
    if (reconcile_fills(*targets, *fills)) continue;
    if (!positions_cover_targets(*positions, *targets, *fills)) continue;
    if (auto r = store_.append_reconciled(hash, now); !r) {
      kelvro_base::log::warn(kTarget, "recovery: journal write failed",
                             {{"reason", r.error().display()}});
      return std::nullopt;
    }
    std::erase(pending_, hash);
    report.reconciled.push_back(hash);
    kelvro_base::log::info(kTarget, "recovery: run confirmed", {{"hash", hash}});
  }
  report.still_pending = pending_;
  return report;
}

Result<RebalancePreview, CoreError> KelvroCore::preview(TimePoint now) {
  // Nothing here changes the engine, so an exception has nothing to settle:
  // the state machine never left Idle and no run is in flight.
  try {
    return preview_steps(now);
  } catch (...) {
    try {
      kelvro_base::log::error(kTarget, "preview ended by an exception");
    } catch (...) {
    }
    return fail(CoreError::internal());
  }
}

Result<RebalancePreview, CoreError> KelvroCore::preview_steps(TimePoint now) {
  RebalancePreview out;
  // A cycle would stop here after its recovery pass; the preview runs no
  // recovery (that writes the journal), so a pending run blocks it outright.
  if (!pending_.empty()) {
    out.blocked = true;
    return out;
  }
  // Judged by the exchange's day, as the run that follows will judge it.
  broker_->sync_clock();
  auto fetched = fetch_and_verify(CalendarDate::of(exchange_time(now)), false);
  if (!fetched) return fail(std::move(fetched.error()));
  out.hash = fetched->hash;
  switch (fetched->kind) {
    case FetchOutcome::Kind::Verified:
      break;
    case FetchOutcome::Kind::AlreadyExecuted:
      out.outcome = PollOutcome::already_executed(fetched->hash);
      return out;
    case FetchOutcome::Kind::NoArtifact:
      out.outcome = PollOutcome::idle();
      return out;
    case FetchOutcome::Kind::SourceFailed:
      out.outcome = PollOutcome::source_unavailable(fetched->source_error);
      return out;
    case FetchOutcome::Kind::Invalid:
      if (fetched->verify_error.kind == VerifyError::Kind::NotYetEffective) {
        out.outcome = PollOutcome::idle();
        out.effective_from = fetched->verify_error.effective_from;
      } else {
        out.outcome = PollOutcome::artifact_invalid(fetched->verify_error);
      }
      return out;
  }
  const VerifiedArtifact& verified = *fetched->verified;
  out.effective_from = verified.artifact.effective_from;
  auto targets = run_targets(verified);
  if (!targets) return fail(std::move(targets.error()));
  auto plan = broker_->plan_orders(*targets);
  if (!plan) {
    out.outcome = PollOutcome::broker_unavailable(plan.error().display());
    return out;
  }
  out.outcome = PollOutcome::executed(out.hash);
  out.plan = std::move(*plan);
  return out;
}

Result<std::size_t, CoreError> KelvroCore::abandon_pending(TimePoint now) {
  try {
    return abandon_steps(now);
  } catch (...) {
    return fail(settle_after_exception("reset"));
  }
}

Result<std::size_t, CoreError> KelvroCore::abandon_steps(TimePoint now) {
  // A run leaves the list only once its abort is written: whatever stops
  // the reset, the runs not yet aborted stay pending in memory as they are
  // in the journal, or the next cycle would trade on top of them.
  std::size_t count = 0;
  while (!pending_.empty()) {
    auto aborted = store_.abort_intent(pending_.front(), kResetReason, now);
    if (!aborted) return fail(CoreError::of_store(std::move(aborted.error())));
    pending_.erase(pending_.begin());
    if (*aborted) ++count;
  }
  kelvro_base::log::info(kTarget, "pending runs reset by the user",
                         {{"count", std::to_string(count)}});
  return count;
}

Result<Portfolio, CoreError> KelvroCore::portfolio() {
  try {
    return portfolio_steps();
  } catch (...) {
    return fail(settle_after_exception("portfolio"));
  }
}

Result<Portfolio, CoreError> KelvroCore::portfolio_steps() {
  auto accounts = store_.list_accounts();
  if (!accounts) return fail(CoreError::of_store(std::move(accounts.error())));
  if (accounts->empty()) return fail(CoreError::no_verified_account());
  auto positions = broker_->positions();
  if (!positions) return fail(CoreError::of_broker(std::move(positions.error())));
  auto balance = broker_->balance();
  if (!balance) return fail(CoreError::of_broker(std::move(balance.error())));
  return Portfolio{accounts->front(), std::move(*positions), std::move(*balance)};
}

}  // namespace kelvro_core
