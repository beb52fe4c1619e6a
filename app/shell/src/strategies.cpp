/*
 * Lists the strategies on offer, changes the one in use and fetches a strategy's past performance
 * curve. Each handler resolves the data directory for its own request, passes it to the function
 * that does the work and turns the result into a reply. The choice is kept in settings.json; a
 * change goes there first and then to the engine, if one is assembled. Fetching a curve does not
 * touch the engine.
 */
#include "app/shell/src/strategies.hpp"

#include <string>
#include <utility>

#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/settings.hpp"

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::Result;

StrategyDto strategy_dto(const StrategyEntry& entry, bool active) {
  // The texts are copied into strings of their own, so the DTO does not depend on the entry.
  return StrategyDto{std::string(entry.id),
                     std::string(entry.label),
                     std::string(entry.description),
                     std::string(entry.total_return_pct),
                     std::string(entry.max_drawdown_pct),
                     std::string(entry.sharpe),
                     active};
}

Result<std::vector<StrategyDto>, ShellError> get_strategies(const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  if (!loaded) return fail(std::move(loaded.error()));
  // Entries are compared with the resolved id, not the stored one; with no stored choice, the
  // latter would mark none of them active.
  const std::string in_effect = resolve_strategy_id(loaded->value_or(ShellSettings{}));
  std::vector<StrategyDto> out;
  out.reserve(kStrategyCatalog.size());
  for (const StrategyEntry& entry : kStrategyCatalog)
    out.push_back(strategy_dto(entry, entry.id == in_effect));
  return out;
}

Result<StrategyDto, ShellError> set_strategy(const std::filesystem::path& dir, CoreHandle& handle,
                                             std::string_view strategy_id) {
  // Looked up before anything is written, so an unknown id leaves both the file and the engine
  // unchanged.
  const StrategyEntry* entry = find_strategy(strategy_id);
  if (entry == nullptr)
    return fail(ShellError::settings("알 수 없는 전략: " + std::string(strategy_id)));

  // One copy of the catalog's id goes to both the file and the engine.
  const std::string id(entry->id);
  if (auto saved = update_settings(dir, [&](ShellSettings& s) { s.strategy_id = id; }); !saved)
    return fail(std::move(saved.error()));

  // Only the source's strategy changes: the journal and its anchors are per
  // account, not per strategy, and a pending run must stay blocking.
  auto guard = handle.lock();
  // The file already holds the new choice here, and a failure does not roll it back.
  if (!guard) return fail(std::move(guard.error()));
  // Without an engine the pointer is null and the choice rests in the file alone. The guard is
  // still held during the call.
  if (kelvro_core::KelvroCore* core = guard->core()) core->set_strategy(id);
  return strategy_dto(*entry, true);
}

Result<std::optional<BacktestCurveDto>, ShellError> get_backtest_curve(
    const std::filesystem::path& dir, const AssemblyDeps& deps, std::string_view strategy_id) {
  if (find_strategy(strategy_id) == nullptr) return fail(ShellError::core("unknown strategy id"));

  auto source = build_http_source(dir, deps);
  if (!source) return fail(std::move(source.error()));
  // A null source inside a successful result means the setup is incomplete, as opposed to the
  // failure handled above.
  if (!*source) return fail(ShellError::unconfigured("서버 URL과 구독 인증을 먼저 설정해 주세요."));

  auto curve = (*source)->fetch_backtest_curve(strategy_id);
  if (!curve) return fail(ShellError::core(curve.error().display()));
  // No curve is a success with an empty optional, so the page can tell it from an error.
  if (!*curve) return std::optional<BacktestCurveDto>();

  BacktestCurveDto out;
  out.strategy_id = std::move((*curve)->strategy_id);
  out.points.reserve((*curve)->points.size());
  // The fetched curve is a local that is not used again, so its texts are moved out; only the date
  // has to be converted.
  for (auto& point : (*curve)->points)
    out.points.push_back(BacktestCurvePointDto{point.as_of.to_string(), std::move(point.equity)});
  return std::optional<BacktestCurveDto>(std::move(out));
}

// --- the commands' handlers ----------------------------------------------------

CommandResult handle_get_strategies(AppContext& app, CommandArgs&) {
  auto dir = command_data_dir(app);
  if (!dir) return fail(std::move(dir.error()));
  return json_reply(get_strategies(*dir));
}

CommandResult handle_set_strategy(AppContext& app, CommandArgs& args) {
  auto dir = command_data_dir(app);
  if (!dir) return fail(std::move(dir.error()));
  // Needs `app.core` to be set even when no engine is assembled, because the handle is passed by
  // reference.
  return json_reply(set_strategy(*dir, *app.core, args.text("strategyId")));
}

CommandResult handle_get_backtest_curve(AppContext& app, CommandArgs& args) {
  auto dir = command_data_dir(app);
  if (!dir) return fail(std::move(dir.error()));
  return json_reply(get_backtest_curve(*dir, app.env.deps, args.text("strategyId")));
}

}  // namespace kelvro_shell
