// The manual run (and the retry after an unconfirmed run) and the read-only
// views the page polls: application state, portfolio and positions. They
// reach the engine only through the core handle; nothing here keeps state of
// its own, the last run lives in the scheduler.
#pragma once

#include <vector>

#include "app/core/src/engine.hpp"
#include "app/shell/src/assembly.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/scheduler.hpp"
#include "base/src/result.hpp"
#include "brokers/src/lib.hpp"

namespace kelvro_shell {

// Why a run or a portfolio query is refused while the handle holds no engine.
inline constexpr char kUnconfiguredRunText[] =
    "서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다";

// One cycle started by the user, waiting for a running cycle to finish
// first. With `retry` the unconfirmed runs are reset before it (a failing
// reset is Core, and then nothing runs and nothing is recorded). The record
// ("manual") and the notification come after the handle is released, so a
// slow notifier never holds the engine. `notifier` may be null (none
// registered); a notifier that fails is logged and does not change the
// answer. A run that ends in "error" is recorded and notified, then returned
// as Core with its detail.
kelvro_base::Result<RunOutcomeDto, ShellError> manual_cycle(CoreHandle& handle, Notifier* notifier,
                                                            Scheduler& scheduler, bool retry);

// Never waits for the handle: while a cycle or an assembly holds it the
// answer is "running" at once. Takes the engine's pending alarm, so each
// alarm reaches the page once. `signed_in`: whether a service token is
// stored, as the caller found it.
kelvro_base::Result<AppStateDto, ShellError> get_app_state(CoreHandle& handle,
                                                           const Scheduler& scheduler,
                                                           bool signed_in);

// The bound account's holdings, cash included, and its total equity.
kelvro_base::Result<PortfolioDto, ShellError> get_portfolio(CoreHandle& handle);
// The same holdings without the total.
kelvro_base::Result<std::vector<PositionDto>, ShellError> get_positions(CoreHandle& handle);

// A holding as the page shows it: decimals as held (no rounding, trailing
// zeros kept), the value only when the engine carries one.
PositionDto position_dto(const kelvro_brokers::Position& position);

}  // namespace kelvro_shell
