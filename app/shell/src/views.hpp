// The read-only views the page polls: application state, portfolio and
// positions, and the record of the latest run as the page shows it. They
// reach the engine only through the core handle and change nothing but the
// engine's pending alarm, which the state view hands out once.
#pragma once

#include <vector>

#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/run_record.hpp"
#include "base/src/result.hpp"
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

// The bound account's holdings, cash included, and its total equity.
kelvro_base::Result<PortfolioDto, ShellError> get_portfolio(CoreHandle& handle);
// The same holdings without the total.
kelvro_base::Result<std::vector<PositionDto>, ShellError> get_positions(CoreHandle& handle);

// A holding as the page shows it: decimals as held (no rounding, trailing
// zeros kept), the value only when the engine carries one.
PositionDto position_dto(const kelvro_brokers::Position& position);

CycleDto cycle_dto(const CycleRecord& record);

}  // namespace kelvro_shell
