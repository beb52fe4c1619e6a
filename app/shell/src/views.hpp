// The read-only views the page polls: application state, portfolio and
// positions, and the record of the latest run as the page shows it. They
// reach the engine only through the core handle and change nothing but the
// engine's pending alarm, which the state view hands out once.
#pragma once

#include <optional>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/src/store.hpp"
#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/run_record.hpp"
#include "base/src/result.hpp"
#include "base/src/time.hpp"
#include "brokers/src/lib.hpp"

namespace kelvro_shell {

class Scheduler;

// Never waits for the handle: while a cycle or an assembly holds it the
// answer is "running" at once. Takes the engine's pending alarm, so each
// alarm reaches the page once. `signed_in`: whether a service token is
// stored, as the caller found it.
kelvro_base::Result<AppStateDto, ShellError> get_app_state(CoreHandle& handle,
                                                           const Scheduler& scheduler,
                                                           const LastRun& last_run,
                                                           bool signed_in);

// The bound account's holdings, cash included, and its total equity. When
// `read_account` is given, it receives the account that was read.
kelvro_base::Result<PortfolioDto, ShellError> get_portfolio(
    CoreHandle& handle, kelvro_core::AccountMasked* read_account = nullptr);
// The same holdings without the total.
kelvro_base::Result<std::vector<PositionDto>, ShellError> get_positions(
    CoreHandle& handle, kelvro_core::AccountMasked* read_account = nullptr);

// A holding as the page shows it: decimals as held (no rounding, trailing
// zeros kept), the value only when the engine carries one. No target.
PositionDto position_dto(const kelvro_brokers::Position& position);

// The holdings against the targets in force (none before the first run):
// each stock holding gets its symbol's stored weight (exact text match of
// the symbol; zero kept for a sell-out), cash and unnamed symbols none; the
// targets above zero that no stock holding carries are listed as unheld, in
// the run's order. `last_executed`: the effective date of the newest
// executed artifact, from which the next quarter's first day is derived.
PortfolioDto portfolio_dto(const kelvro_core::Portfolio& portfolio,
                           const std::optional<kelvro_core::TargetsInForce>& targets,
                           std::optional<kelvro_base::CalendarDate> last_executed);

// The first day of the calendar quarter after the one `date` falls in
// (2026-05-15 → 2026-07-01, 2026-10-01 → 2027-01-01).
kelvro_base::CalendarDate next_quarter_start(kelvro_base::CalendarDate date);

CycleDto cycle_dto(const CycleRecord& record);

}  // namespace kelvro_shell
