// The records the IPC commands hand to the web page, and their JSON form:
// snake_case keys in a fixed order, absent values as null, decimals and
// figures as text.
#pragma once

#include <string>
#include <vector>

#include "base/src/json.hpp"

namespace kelvro_shell {

// One catalog entry and whether it is the strategy in effect.
struct StrategyDto {
  std::string id;
  std::string label;
  std::string description;
  std::string total_return_pct;
  std::string max_drawdown_pct;
  std::string sharpe;
  bool active = false;

  friend bool operator==(const StrategyDto&, const StrategyDto&) = default;
};

struct BacktestCurvePointDto {
  std::string as_of;   // YYYY-MM-DD
  std::string equity;  // exactly as the server sent it
  friend bool operator==(const BacktestCurvePointDto&, const BacktestCurvePointDto&) = default;
};

struct BacktestCurveDto {
  std::string strategy_id;                    // as the server returned it
  std::vector<BacktestCurvePointDto> points;  // in the server's order
  friend bool operator==(const BacktestCurveDto&, const BacktestCurveDto&) = default;
};

// {"id","label","description","total_return_pct","max_drawdown_pct","sharpe","active"}
kelvro_base::OrderedJson to_json(const StrategyDto& dto);
kelvro_base::OrderedJson to_json(const std::vector<StrategyDto>& dtos);
// {"as_of","equity"}
kelvro_base::OrderedJson to_json(const BacktestCurvePointDto& dto);
// {"strategy_id","points"}
kelvro_base::OrderedJson to_json(const BacktestCurveDto& dto);

}  // namespace kelvro_shell
