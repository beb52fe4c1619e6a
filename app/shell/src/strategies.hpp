// The strategy commands: the catalog with the choice in effect, choosing a
// strategy, and a strategy's backtest curve from the signal server.
//
// Like the other commands, these take the data directory their caller has
// just resolved (data_dir_of); nothing caches it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/shell/src/assembly.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/strategy_catalog.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

// The catalog entry as the page gets it.
StrategyDto strategy_dto(const StrategyEntry& entry, bool active);

// The three entries in catalog order, `active` on the one in effect
// (resolve_strategy_id: the default when the settings name none or one no
// longer offered). No file reads as all-unset; a corrupt one is its error.
// Reads without SETTINGS_LOCK (saves are renames) and never touches the
// core handle.
kelvro_base::Result<std::vector<StrategyDto>, ShellError> get_strategies(
    const std::filesystem::path& dir);

// Stores the choice in settings.json (under SETTINGS_LOCK, released before
// the handle is locked: the handle's lock comes first in the lock order),
// then points an assembled engine's source at it; the journal, its anchors
// and any pending run stay as they are. Works without an engine. An id not
// in the catalog, compared exactly: Settings("알 수 없는 전략: {id}"),
// nothing written. A poisoned handle: LockPoisoned, after the file changed.
kelvro_base::Result<StrategyDto, ShellError> set_strategy(const std::filesystem::path& dir,
                                                          CoreHandle& handle,
                                                          std::string_view strategy_id);

// The strategy's backtest curve through a short-lived signal source of its
// own, so a curve never waits for a running cycle. None when the server has
// no curve. An id not in the catalog: Core("unknown strategy id"); not
// signed in: Unconfigured, without any request; a source error: Core with
// its text.
kelvro_base::Result<std::optional<BacktestCurveDto>, ShellError> get_backtest_curve(
    const std::filesystem::path& dir, const AssemblyDeps& deps, std::string_view strategy_id);

}  // namespace kelvro_shell
