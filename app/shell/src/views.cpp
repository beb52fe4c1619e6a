#include "app/shell/src/views.hpp"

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
  return "idle";
}

// The bound account's portfolio under the handle's lock, waiting for it.
Result<kelvro_core::Portfolio, ShellError> locked_portfolio(CoreHandle& handle) {
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  kelvro_core::KelvroCore* core = guard->core();
  if (core == nullptr) return fail(unconfigured());
  auto portfolio = core->portfolio();
  if (!portfolio) return fail(ShellError::from(portfolio.error()));
  return std::move(*portfolio);
}

std::vector<PositionDto> position_dtos(const std::vector<kelvro_brokers::Position>& positions) {
  std::vector<PositionDto> out;
  out.reserve(positions.size());
  for (const kelvro_brokers::Position& position : positions) out.push_back(position_dto(position));
  return out;
}

}  // namespace

Result<AppStateDto, ShellError> get_app_state(CoreHandle& handle, const Scheduler& scheduler,
                                              const LastRun& last_run, bool signed_in) {
  AppStateDto dto;
  dto.auto_rebalance = scheduler.auto_rebalance.load();
  dto.budget_cap_usdt = scheduler.budget_cap();
  if (auto last = last_run.get()) dto.last_cycle = cycle_dto(*last);
  dto.signed_in = signed_in;

  auto tried = handle.try_lock();
  if (!tried) return fail(tried.error());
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
  if (auto alarm = core->take_alarm()) dto.alarm = alarm_dto(*alarm);
  if (auto offset = core->clock_offset())
    dto.clock_offset_seconds = std::chrono::round<std::chrono::seconds>(*offset).count();
  return dto;
}

Result<PortfolioDto, ShellError> get_portfolio(CoreHandle& handle) {
  auto portfolio = locked_portfolio(handle);
  if (!portfolio) return fail(portfolio.error());
  return PortfolioDto{position_dtos(portfolio->positions), portfolio->balance.amount.to_string(),
                      portfolio->balance.currency};
}

Result<std::vector<PositionDto>, ShellError> get_positions(CoreHandle& handle) {
  auto portfolio = locked_portfolio(handle);
  if (!portfolio) return fail(portfolio.error());
  return position_dtos(portfolio->positions);
}

PositionDto position_dto(const kelvro_brokers::Position& position) {
  PositionDto dto;
  dto.symbol = position.symbol;
  dto.quantity = position.quantity.to_string();
  if (position.value) dto.value = position.value->to_string();
  dto.kind = position.is_cash ? "cash" : "stock";
  return dto;
}

CycleDto cycle_dto(const CycleRecord& record) {
  return {cycle_time_text(record.at), record.trigger, record.outcome, record.detail};
}

}  // namespace kelvro_shell
