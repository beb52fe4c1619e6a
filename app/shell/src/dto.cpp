#include "app/shell/src/dto.hpp"

namespace kelvro_shell {

using kelvro_base::OrderedJson;

OrderedJson to_json(const StrategyDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["id"] = dto.id;
  out["label"] = dto.label;
  out["description"] = dto.description;
  out["total_return_pct"] = dto.total_return_pct;
  out["max_drawdown_pct"] = dto.max_drawdown_pct;
  out["sharpe"] = dto.sharpe;
  out["active"] = dto.active;
  return out;
}

OrderedJson to_json(const std::vector<StrategyDto>& dtos) {
  OrderedJson out = OrderedJson::array();
  for (const StrategyDto& dto : dtos) out.push_back(to_json(dto));
  return out;
}

OrderedJson to_json(const BacktestCurvePointDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["as_of"] = dto.as_of;
  out["equity"] = dto.equity;
  return out;
}

OrderedJson to_json(const BacktestCurveDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["strategy_id"] = dto.strategy_id;
  OrderedJson points = OrderedJson::array();
  for (const BacktestCurvePointDto& point : dto.points) points.push_back(to_json(point));
  out["points"] = std::move(points);
  return out;
}

}  // namespace kelvro_shell
