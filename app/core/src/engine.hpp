// The rebalancing engine: one cycle takes the latest artifact of the
// configured strategy, makes sure it was never executed before, verifies it,
// journals the intent, has the broker trade toward the targets, confirms the
// fills and records the reconciliation and the new chain anchor.
//
// Exactly once: the artifact hash is the identity. An active intent for the
// hash ends a cycle before any broker call; the intent is committed in its
// own transaction before the first order is sent. A run whose orders may
// have been sent but could not be confirmed is "pending": it blocks every new
// order until the recovery pass confirms it from fills and positions or the
// user resets it.
//
// The engine never reads the clock (`now` is passed in), holds the journal's
// engine lock for its whole life, and is used by one thread at a time. No
// exception leaves its operations: one thrown by a broker, the source, the
// journal or the engine itself ends the operation with CoreError::Internal,
// the state machine back in Idle and the pending list in step with the
// journal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/src/source.hpp"
#include "app/core/src/state.hpp"
#include "app/core/src/store.hpp"
#include "artifact/src/schema.hpp"
#include "artifact/src/verify.hpp"
#include "base/src/result.hpp"
#include "base/src/time.hpp"
#include "brokers/src/lib.hpp"

namespace kelvro_core {

using TimePoint = std::chrono::system_clock::time_point;
using VerificationKey = std::array<std::uint8_t, 32>;

enum class AlarmKind {
  ArtifactInvalid,  // "artifact_invalid"
  VerifyMismatch,   // "verify_mismatch"
  OrdersRejected,   // "orders_rejected"
};
std::string_view alarm_kind_text(AlarmKind kind);

// The last problem a cycle wants the user to see.
struct Alarm {
  AlarmKind kind = AlarmKind::ArtifactInvalid;
  std::string message;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// What the recovery pass at the start of a cycle did.
struct RecoveryReport {
  std::vector<std::string> reconciled;     // hashes confirmed by this pass, in order
  std::vector<std::string> still_pending;  // the engine's pending list after the pass
};

// What a cycle did with the artifact.
struct PollOutcome {
  enum class Kind {
    Idle,                // no artifact, or not yet effective
    Executed,            // hash: orders placed, fills confirmed, recorded
    AlreadyExecuted,     // hash: an active intent exists; nothing traded
    ArtifactInvalid,     // verify_error: failed verification; nothing traded
    VerifyMismatch,      // message: fills not confirmed after one retry; now pending
    SourceUnavailable,   // source_error: the signal source failed
    BrokerUnavailable,   // message: the preflight error's display text; nothing journaled
    OrdersNotSubmitted,  // message: the broker's rejection list ("{symbol}: {error}; ...");
                         // the exchange accepted none, the intent was aborted
  };
  Kind kind = Kind::Idle;
  std::string hash;
  std::string message;
  kelvro_artifact::VerifyError verify_error;
  SourceError source_error;

  static PollOutcome idle();
  static PollOutcome executed(std::string hash);
  static PollOutcome already_executed(std::string hash);
  static PollOutcome artifact_invalid(kelvro_artifact::VerifyError e);
  static PollOutcome verify_mismatch(std::string message);
  static PollOutcome source_unavailable(SourceError e);
  static PollOutcome broker_unavailable(std::string message);
  static PollOutcome orders_not_submitted(std::string message);
};

// The result of a cycle that returned normally.
struct CycleReport {
  std::optional<RecoveryReport> recovery;  // present when a recovery pass ran to its end
  PollOutcome outcome;
};

// The error of the engine's operations: exactly one cause, held by value.
class CoreError {
 public:
  // In the order of the alternatives of `Cause`.
  enum class Kind {
    Store,       // "저장소: {store_error}"
    Broker,      // "브로커: {broker_error}"
    Source,      // "신호 소스: {source_error}"
    Transition,  // "상태 전이 불가: {transition_error}"
    Verify,      // "아티팩트 검증: {verify_error}"
    PendingIntents,  // "미복구 실행 의도 존재 — 대조 복구 전까지 신규 주문 금지 (S2·D2)"
    NoVerifiedAccount,  // "검증된 계좌 없음 — K1/K2 키 검증을 통과한 계좌만 포트폴리오 조회 가능
                        // (P3)"
    // An exception (out of memory, a fault in a broker or source) ended the
    // operation; what it had written stays, and a run whose orders may have
    // gone out is pending. "엔진 내부 오류 — 이번 실행 중단 (주문이 나갔을 수
    // 있는 실행은 미확인으로 남김)"
    Internal,
  };
  struct PendingIntents {};
  struct NoVerifiedAccount {};
  struct Internal {};
  using Cause =
      std::variant<StoreError, kelvro_brokers::BrokerError, SourceError, TransitionError,
                   kelvro_artifact::VerifyError, PendingIntents, NoVerifiedAccount, Internal>;

  static CoreError of_store(StoreError e) { return CoreError(std::move(e)); }
  static CoreError of_broker(kelvro_brokers::BrokerError e) { return CoreError(std::move(e)); }
  static CoreError of_source(SourceError e) { return CoreError(std::move(e)); }
  static CoreError of_transition(TransitionError e) { return CoreError(e); }
  static CoreError of_verify(kelvro_artifact::VerifyError e) { return CoreError(std::move(e)); }
  static CoreError pending_intents() { return CoreError(PendingIntents{}); }
  static CoreError no_verified_account() { return CoreError(NoVerifiedAccount{}); }
  static CoreError internal() noexcept { return CoreError(Internal{}); }

  Kind kind() const { return static_cast<Kind>(cause_.index()); }
  const Cause& cause() const { return cause_; }
  // The lower error when it is the cause, else null.
  template <class E>
  const E* as() const {
    return std::get_if<E>(&cause_);
  }

  std::string display() const;

 private:
  explicit CoreError(Cause cause) : cause_(std::move(cause)) {}
  explicit CoreError(Internal) noexcept : cause_(Internal{}) {}
  Cause cause_;
};

// The reason written to the journal for every intent the user's reset aborts.
inline constexpr std::string_view kResetReason = "사용자 요청 — 미확인 실행 초기화 후 재시도";

// Compares a run's targets with the broker's fills. Every target needs a fill
// with the same symbol (exact text; the first one counts) and a numerically
// equal weight. Returns the first mismatch text ("미체결 심볼 {symbol}" or
// "체결 비중 불일치 {symbol}"), or none when the run is confirmed. Fills for
// other symbols are ignored.
std::optional<std::string> reconcile_fills(const std::vector<kelvro_brokers::OrderIntent>& targets,
                                           const std::vector<kelvro_brokers::Fill>& fills);

// True when the holdings show every target reached as far as orders can
// reach it: a zero-weight (sold-out) symbol must have exactly zero quantity in
// total, not counting holdings no order can sell (Position::unsellable); any
// other target a total above zero, unless its fill says the cash could not
// pay for one minimum order of it (Fill::unfunded). No other tolerance.
bool positions_cover_targets(const std::vector<kelvro_brokers::Position>& positions,
                             const std::vector<kelvro_brokers::OrderIntent>& targets,
                             const std::vector<kelvro_brokers::Fill>& fills = {});

// One order intent per holding of the artifact: same symbol, same weight
// (with its scale), same order.
std::vector<kelvro_brokers::OrderIntent> to_order_intents(
    const kelvro_artifact::ArtifactV1& artifact);

// What a cycle would do now, worked out without doing any of it.
struct RebalancePreview {
  // An unconfirmed run stops every new order: nothing was fetched.
  bool blocked = false;
  // The outcome the cycle would meet: Executed means it would trade `plan`;
  // BrokerUnavailable carries the preflight's or the plan's refusal.
  PollOutcome outcome;
  // The artifact fetched, when there was one (also one not yet effective).
  std::string hash;
  std::optional<kelvro_base::CalendarDate> effective_from;
  std::optional<kelvro_brokers::OrderPlan> plan;
};

// The bound account and the broker's view of it.
struct Portfolio {
  AccountMasked account;
  std::vector<kelvro_brokers::Position> positions;
  kelvro_brokers::Balance balance;
};

class KelvroCore {
 public:
  // Opens and binds the journal of `account`, takes the journal's engine lock
  // (a second engine on the same journal fails with Store/EngineBusy) and
  // loads the pending runs. On failure the broker and source are dropped.
  static kelvro_base::Result<KelvroCore, CoreError> open_for_account(
      const std::filesystem::path& journal_path, std::unique_ptr<kelvro_brokers::Broker> broker,
      std::unique_ptr<SignalSource> source, const VerificationKey& verification_key,
      const AccountMasked& account);

  KelvroCore(KelvroCore&&) noexcept = default;
  KelvroCore& operator=(KelvroCore&&) noexcept = default;
  KelvroCore(const KelvroCore&) = delete;
  KelvroCore& operator=(const KelvroCore&) = delete;
  ~KelvroCore() = default;

  // One cycle at `now` (UTC). It starts by having the broker read the
  // exchange's clock; today is the UTC date of exchange_time(now). Every
  // exit, normal, error or exception, leaves the state machine in Idle.
  kelvro_base::Result<CycleReport, CoreError> run_cycle(TimePoint now);

  // Exchange time minus local time as the broker last measured it; none
  // when never measured.
  std::optional<std::chrono::milliseconds> clock_offset() const;
  // `now` moved by that offset (an offset under one second counts as none):
  // the time whose UTC date decides whether an artifact applies, so that a
  // computer clock hours off neither trades a quarter early nor skips one.
  TimePoint exchange_time(TimePoint now) const;
  // The cycle `run_cycle(now)` would run, planned and not traded: fetches and
  // verifies the latest artifact by the same rules (journal anchors,
  // effective date, strategy), asks the broker for the orders it would send.
  // Writes nothing to the journal, changes neither the state machine, the
  // pending list nor the alarm, and runs no recovery pass.
  kelvro_base::Result<RebalancePreview, CoreError> preview(TimePoint now);

  // The user's reset: aborts every pending run's intent with kResetReason and
  // returns how many intents were aborted. On a journal error the hashes not
  // yet aborted stay pending.
  kelvro_base::Result<std::size_t, CoreError> abandon_pending(TimePoint now);

  // The first bound account (NoVerifiedAccount when none), then the broker's
  // positions and balance.
  kelvro_base::Result<Portfolio, CoreError> portfolio();

  // Hashes of unconfirmed runs, oldest first.
  const std::vector<std::string>& pending() const { return pending_; }
  const std::optional<Alarm>& alarm() const { return alarm_; }
  // Reads and clears the alarm.
  std::optional<Alarm> take_alarm();
  CoreState state() const { return state_.current(); }

  // The strategy the next cycle asks the source for. An artifact of any
  // other strategy is refused as invalid.
  void set_strategy(std::string strategy_id);
  std::string strategy_id() const;
  // The budget cap of order sizing in USDT; none, zero or negative: no cap.
  void set_budget_cap(std::optional<kelvro_base::Decimal> cap);
  std::optional<kelvro_base::Decimal> budget_cap() const;

  // Read-only view of the journal (status displays, tests).
  const Store& store() const { return store_; }

  // ---- the run history ----
  // Starts the journal's record of one run (trigger "manual", "auto" or
  // "cli"): until finish_recorded_run, the artifact a cycle works on and
  // every order its broker sends are written into it as they happen. A
  // record left open by a program that stopped is closed as "interrupted"
  // when the next engine opens the journal.
  kelvro_base::Result<std::int64_t, CoreError> begin_recorded_run(std::string_view trigger,
                                                                  TimePoint now);
  // Closes the record begun last with the outcome as the user sees it; the
  // hash fills the record's artifact when the cycle named none. No record
  // open: nothing happens.
  kelvro_base::Status<CoreError> finish_recorded_run(
      std::string_view outcome, const std::optional<std::string>& detail,
      const std::optional<std::string>& artifact_hash, TimePoint now);

 private:
  // Internal result of the fetch step.
  struct FetchOutcome {
    enum class Kind { Verified, AlreadyExecuted, NoArtifact, SourceFailed, Invalid };
    Kind kind = Kind::NoArtifact;
    std::optional<kelvro_artifact::VerifiedArtifact> verified;
    std::string hash;
    SourceError source_error;
    kelvro_artifact::VerifyError verify_error;
  };

  KelvroCore(std::unique_ptr<kelvro_brokers::Broker> broker, std::unique_ptr<SignalSource> source,
             Store store, const VerificationKey& key, std::vector<std::string> pending);

  kelvro_base::Result<CycleReport, CoreError> cycle_after_poll(
      TimePoint now, std::optional<RecoveryReport> recovery);
  std::optional<RecoveryReport> recovery_pass(TimePoint now);
  // `may_write`: whether moving an old journal's single anchor to its
  // strategy may be written on the way (never for a preview).
  kelvro_base::Result<FetchOutcome, CoreError> fetch_and_verify(kelvro_base::CalendarDate today,
                                                                bool may_write = true);
  // The artifact's targets plus a sell-out of every symbol the last
  // confirmed run held that it dropped.
  kelvro_base::Result<std::vector<kelvro_brokers::OrderIntent>, CoreError> run_targets(
      const kelvro_artifact::VerifiedArtifact& verified) const;
  kelvro_base::Result<RebalancePreview, CoreError> preview_steps(TimePoint now);
  kelvro_base::Result<FetchOutcome, CoreError> accept_after_gap(
      const kelvro_artifact::UnverifiedArtifact& artifact, kelvro_artifact::VerifyError mismatch,
      kelvro_base::CalendarDate today);
  kelvro_base::Result<kelvro_artifact::VerifiedArtifact, kelvro_artifact::VerifyError> verify_copy(
      const kelvro_artifact::UnverifiedArtifact& artifact,
      std::optional<kelvro_artifact::ArtifactHash> anchor, kelvro_base::CalendarDate today) const;
  kelvro_base::Result<PollOutcome, CoreError> execute_verified(
      const kelvro_artifact::VerifiedArtifact& verified, TimePoint now);
  std::optional<std::string> reconcile(const std::string& hash,
                                       const std::vector<kelvro_brokers::OrderIntent>& targets);
  kelvro_base::Status<CoreError> finish(const std::string& hash, const std::string& strategy_id,
                                        TimePoint now);
  kelvro_base::Result<CycleReport, CoreError> cycle_steps(TimePoint now);
  std::optional<RecoveryReport> recovery_steps(TimePoint now);
  kelvro_base::Result<Portfolio, CoreError> portfolio_steps();
  kelvro_base::Result<std::size_t, CoreError> abandon_steps(TimePoint now);
  kelvro_base::Status<CoreError> to_idle(StateMachine::Step (StateMachine::*op)());
  void add_pending(const std::string& hash);
  // After an exception: back to Idle, the run in flight pending, memory
  // re-read from the journal when it can be; never throws.
  CoreError settle_after_exception(std::string_view during) noexcept;
  // Replaces `pending_` with the journal's pending runs; keeps it as it is
  // when the journal cannot be read. Never throws.
  void resync_pending() noexcept;
  // Asks the broker about journaled orders whose end is not known yet and
  // writes what it reports. Failures are logged; never throws.
  void complete_open_orders() noexcept;

  std::unique_ptr<kelvro_brokers::Broker> broker_;
  std::unique_ptr<SignalSource> source_;
  Store store_;
  VerificationKey key_{};
  StateMachine state_;
  std::vector<std::string> pending_;
  // The run whose intent is being committed or whose orders are out, until
  // its fate (pending, aborted, reconciled) is recorded. `pending_` has room
  // for it meanwhile, so moving it there after an exception cannot fail.
  std::optional<std::string> in_flight_;
  std::optional<Alarm> alarm_;
  // The run record begun by begin_recorded_run, until it is finished.
  std::optional<std::int64_t> recorded_run_;
};

}  // namespace kelvro_core
