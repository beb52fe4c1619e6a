// The strategies this application offers, with the texts the strategy page
// shows. The one list of strategy ids: the assembly's fallback, the choice
// command and the backtest curves all read it from here.
#pragma once

#include <array>
#include <string_view>

namespace kelvro_shell {

// The figures are display texts from the published backtests; nothing
// computes with them.
struct StrategyEntry {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view total_return_pct;
  std::string_view max_drawdown_pct;
  std::string_view sharpe;
};

// The months the published backtests run from and to ("YYYY-MM"), as the
// strategy page names them above the cards: every figure of the catalog is
// for this period, and so is every curve shown beside the cards.
inline constexpr std::string_view kBacktestFirstMonth = "2023-07";
inline constexpr std::string_view kBacktestLastMonth = "2026-07";

// In the order the page lists them.
inline constexpr std::array<StrategyEntry, 3> kStrategyCatalog = {{
    {"composite_equal_k10", "밸런스드",
     "가치·모멘텀·퀄리티 3팩터 균등가중 — 위험조정수익 기준 최종 채택안.", "+735.11%", "7.41%",
     "2.142"},
    {"value_tilt_k10", "밸류 중심", "가치 60% 비중 — 낙폭이 가장 얕고, 완만하게 우상향.",
     "+780.34%", "5.77%", "2.106"},
    {"momentum_only_k10", "모멘텀",
     "12-1 모멘텀 단일 팩터 — 총수익은 가장 높지만 낙폭도 가장 크다.", "+970.22%", "14.51%",
     "2.036"},
}};

// In effect whenever the settings name no strategy of the catalog.
inline constexpr std::string_view kDefaultStrategyId = kStrategyCatalog[0].id;

// The catalog's ids, in catalog order.
inline constexpr std::array<std::string_view, kStrategyCatalog.size()> kStrategyIds = [] {
  std::array<std::string_view, kStrategyCatalog.size()> ids{};
  for (std::size_t i = 0; i < kStrategyCatalog.size(); ++i) ids[i] = kStrategyCatalog[i].id;
  return ids;
}();

// The entry whose id equals `id` exactly (case and length), or null.
constexpr const StrategyEntry* find_strategy(std::string_view id) {
  for (const StrategyEntry& entry : kStrategyCatalog)
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace kelvro_shell
