/*
 * Builds the answers the page polls for. The state view fills in what the scheduler and the last
 * run know, then only tries the handle's lock, so that a busy engine yields a short answer instead
 * of a wait. The portfolio and positions views wait for the lock instead, collect the broker's
 * holdings and the journal's targets through one shared reader, and release the lock before
 * shaping the result. That shaping is done by plain functions that take engine values and return
 * display records without touching the handle.
 */
#include "app/shell/src/views.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/src/state.hpp"
#include "app/shell/src/outcome.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/scheduler.hpp"

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::Result;

namespace {

// Shared by the failure path of the portfolio reader; the state view reports the same condition as
// an ordinary state, not as an error.
ShellError unconfigured() { return ShellError::unconfigured(kUnconfiguredRunText); }

// The cycle state as the page names it (the engine's own names are for its
// transition texts).
std::string_view page_state_name(kelvro_core::CoreState state) {
  switch (state) {
    case kelvro_core::CoreState::Idle:
      return "idle";
    case kelvro_core::CoreState::Poll:
      return "poll";
    case kelvro_core::CoreState::Execute:
      return "execute";
    case kelvro_core::CoreState::Verify:
      return "verify";
    case kelvro_core::CoreState::Done:
      return "done";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new state is added but not named here.
  return "idle";
}

// What the portfolio views show, read under the handle's lock (waiting for
// it): the broker's holdings, then the journal's targets in force and the
// last executed date, those two from one committed state of the journal.
struct LockedPortfolio {
  kelvro_core::Portfolio portfolio;
  std::optional<kelvro_core::TargetsInForce> targets;
  std::optional<kelvro_base::CalendarDate> last_executed;
};

// The guard lives until the function returns, so the broker call and the journal reads belong to
// one engine; a reassembly cannot swap it in between. The price is that the lock is held for as
// long as the broker takes to answer.
Result<LockedPortfolio, ShellError> locked_portfolio(CoreHandle& handle) {
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  kelvro_core::KelvroCore* core = guard->core();
  if (core == nullptr) return fail(unconfigured());
  auto portfolio = core->portfolio();
  if (!portfolio) return fail(ShellError::from(portfolio.error()));
  LockedPortfolio out{std::move(*portfolio), std::nullopt, std::nullopt};
  const kelvro_core::Store& store = core->store();
  // Both journal reads run inside one snapshot, so a commit between them cannot pair old targets
  // with a newer execution date. The broker's holdings were read before it and are not part of
  // that guarantee.
  auto read = store.read_snapshot([&]() -> kelvro_base::Status<kelvro_core::StoreError> {
    auto targets = store.targets_in_force();
    if (!targets) return fail(targets.error());
    auto last = store.last_executed_effective_from();
    if (!last) return fail(last.error());
    // Stored only once both reads have succeeded; an error returned from the lambda surfaces
    // through `read` below.
    out.targets = std::move(*targets);
    out.last_executed = *last;
    return {};
  });
  if (!read) return fail(ShellError::from(read.error()));
  return out;
}

}  // namespace

Result<AppStateDto, ShellError> get_app_state(CoreHandle& handle, const Scheduler& scheduler,
                                              const LastRun& last_run, bool signed_in) {
  AppStateDto dto;
  // These fields are set before the lock is tried because they do not come from the engine, so the
  // running and unconfigured answers carry them too.
  dto.auto_rebalance = scheduler.auto_rebalance.load();
  dto.budget_cap_usdt = scheduler.budget_cap();
  if (auto last = last_run.get()) dto.last_cycle = cycle_dto(*last);
  dto.signed_in = signed_in;

  auto tried = handle.try_lock();
  if (!tried) return fail(tried.error());
  // Three outcomes are possible: an error from the handle, an empty optional while someone else
  // holds it, or a guard.
  if (!tried->has_value()) {
    // A cycle or an assembly holds the engine; the page polls again soon.
    dto.configured = true;
    dto.state = "running";
    return dto;
  }
  kelvro_core::KelvroCore* core = (*tried)->core();
  if (core == nullptr) {
    dto.configured = false;
    dto.state = "unconfigured";
    return dto;
  }
  dto.configured = true;
  dto.state = std::string(page_state_name(core->state()));
  dto.recovery_pending = core->pending().size();
  // Taken after the busy and unconfigured returns, so an alarm raised during a cycle stays with
  // the engine until a poll that gets the lock can deliver it.
  if (auto alarm = core->take_alarm()) dto.alarm = alarm_dto(*alarm);
  if (auto offset = core->clock_offset())
    dto.clock_offset_seconds = std::chrono::round<std::chrono::seconds>(*offset).count();
  return dto;
}

Result<PortfolioDto, ShellError> get_portfolio(CoreHandle& handle,
                                               kelvro_core::AccountMasked* read_account) {
  auto locked = locked_portfolio(handle);
  if (!locked) return fail(locked.error());
  // Set only on success; after an error the caller's variable keeps its former value.
  if (read_account) *read_account = locked->portfolio.account;
  return portfolio_dto(locked->portfolio, locked->targets, locked->last_executed);
}

Result<std::vector<PositionDto>, ShellError> get_positions(
    CoreHandle& handle, kelvro_core::AccountMasked* read_account) {
  auto locked = locked_portfolio(handle);
  if (!locked) return fail(locked.error());
  if (read_account) *read_account = locked->portfolio.account;
  // Goes through the same conversion as get_portfolio, so both views show identical rows and
  // target weights.
  return portfolio_dto(locked->portfolio, locked->targets, locked->last_executed).positions;
}

PortfolioDto portfolio_dto(const kelvro_core::Portfolio& portfolio,
                           const std::optional<kelvro_core::TargetsInForce>& targets,
                           std::optional<kelvro_base::CalendarDate> last_executed) {
  PortfolioDto dto;
  dto.positions.reserve(portfolio.positions.size());
  const std::vector<kelvro_brokers::OrderIntent> none;
  // Both branches are const lvalues of the same type, so this binds a reference without copying;
  // `none` has to outlive it.
  const std::vector<kelvro_brokers::OrderIntent>& in_force = targets ? targets->targets : none;
  auto find_target = [&](const std::string& symbol) -> const kelvro_brokers::OrderIntent* {
    for (const auto& target : in_force)
      if (target.symbol == symbol) return &target;  // symbols are unique in a run
    return nullptr;
  };
  for (const kelvro_brokers::Position& position : portfolio.positions) {
    PositionDto row = position_dto(position);
    // Cash is excluded before the lookup, so a target that happened to share the cash symbol's
    // text would not lend it a weight.
    if (!position.is_cash) {
      if (const auto* target = find_target(position.symbol))
        row.target_weight = target->target_weight.to_string();
    }
    dto.positions.push_back(std::move(row));
  }
  for (const auto& target : in_force) {
    // A zero weight means selling out. If still held, the symbol already shows its zero in its row
    // above; if not held, there is nothing left to list.
    if (!target.target_weight.is_positive()) continue;
    const bool held = std::any_of(
        portfolio.positions.begin(), portfolio.positions.end(),
        [&](const kelvro_brokers::Position& p) { return !p.is_cash && p.symbol == target.symbol; });
    if (!held) dto.unheld_targets.push_back({target.symbol, target.target_weight.to_string()});
  }
  dto.total_equity = portfolio.balance.amount.to_string();
  dto.currency = portfolio.balance.currency;
  if (last_executed) dto.next_signal_from = next_quarter_start(*last_executed).to_string();
  return dto;
}

kelvro_base::CalendarDate next_quarter_start(kelvro_base::CalendarDate date) {
  // The date's own text is the one calendar source here: "{year}-MM-DD".
  const std::string text = date.to_string();
  // Counting from the end keeps this right for years of other lengths. For "2026-05-15" the size
  // is 10 and month_at is 5: the year is read from characters 0 to 3, the month from 5 and 6.
  const std::size_t month_at = text.size() - 5;
  int year = 0;
  unsigned month = 1;
  std::from_chars(text.data(), text.data() + month_at - 1, year);
  std::from_chars(text.data() + month_at, text.data() + month_at + 2, month);
  // Integer division finds the quarter's first month, and 3 more gives the next one. May:
  // (5-1)/3*3+4 = 7. October to December give 9+4 = 13, which wraps to January of the following
  // year.
  unsigned next = (month - 1) / 3 * 3 + 4;
  if (next > 12) {
    next = 1;
    ++year;
  }
  return kelvro_base::CalendarDate::from_ymd(year, next, 1);
}

PositionDto position_dto(const kelvro_brokers::Position& position) {
  PositionDto dto;
  dto.symbol = position.symbol;
  dto.quantity = position.quantity.to_string();
  if (position.value) dto.value = position.value->to_string();
  // Every holding that is not cash is reported as "stock", whatever the instrument.
  dto.kind = position.is_cash ? "cash" : "stock";
  return dto;
}

CycleDto cycle_dto(const CycleRecord& record) {
  return {cycle_time_text(record.at), record.trigger, record.outcome, record.detail};
}

}  // namespace kelvro_shell
