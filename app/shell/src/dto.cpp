/*
 * Turns the page's records into ordered JSON and a clock time into UTC text. Keys come out in the
 * order they are assigned, so moving an assignment changes the text the page receives. Nested
 * records and lists go through the overloads for their own types, and absent optionals still get
 * their key, with null, so a record's set of keys does not vary.
 */
#include "app/shell/src/dto.hpp"

#include <cstdio>

namespace kelvro_shell {

using kelvro_base::OrderedJson;

OrderedJson to_json(const StrategyDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["id"] = dto.id;
  out["label"] = dto.label;
  out["description"] = dto.description;
  // The figures are copied as strings and never parsed, so a text such as "12.30" keeps its last
  // zero.
  out["total_return_pct"] = dto.total_return_pct;
  out["max_drawdown_pct"] = dto.max_drawdown_pct;
  out["sharpe"] = dto.sharpe;
  out["active"] = dto.active;
  return out;
}

OrderedJson to_json(const std::vector<StrategyDto>& dtos) {
  // Created as an array explicitly: a default value would be null, and an empty list must come out
  // as [].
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

namespace {

// Calls convert only when a value is present, so converters can take a plain reference and need no
// check of their own.
template <class T, class F>
OrderedJson or_null(const std::optional<T>& value, F&& convert) {
  if (!value) return OrderedJson(nullptr);
  return convert(*value);
}

OrderedJson text_or_null(const std::optional<std::string>& value) {
  // Only absence becomes null; a present but empty string stays "".
  return or_null(value, [](const std::string& text) { return OrderedJson(text); });
}

}  // namespace

std::string cycle_time_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // The system clock's tick differs between platforms. One fixed unit lets the divisions below
  // work on whole nanoseconds.
  const auto ns = time_point_cast<nanoseconds>(at);
  // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
  // nanosecond before the epoch falls on 1969-12-31 with 23:59:59.999999999 left over; a
  // truncating cast would give 1970-01-01 and a negative remainder.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{ns - day};
  char buf[64];
  // A 64-bit nanosecond count spans roughly the years 1677 to 2262, so the year has four digits
  // and this part is 19 characters long.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  // Copied out now because buf is used again for the fraction.
  std::string out = buf;
  const long long sub = tod.subseconds().count();  // 0 ..< 1e9, also before 1970
  if (sub != 0) {
    // The coarsest unit is tested first, since a multiple of 1000000 is also one of 1000.
    // 250000000 gives ".250", 250500000 gives ".250500" and 1 gives ".000000001". The zero padding
    // carries the value: 5000000 must read ".005", not ".5".
    if (sub % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", sub / 1000000);
    } else if (sub % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", sub / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", sub);
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

OrderedJson to_json(const AlarmDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = dto.kind;
  out["message"] = dto.message;
  return out;
}

OrderedJson to_json(const RunOutcomeDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = dto.outcome;
  out["artifact_hash"] = text_or_null(dto.artifact_hash);
  out["detail"] = text_or_null(dto.detail);
  // The lambda fixes the argument type; the overloaded name to_json could not be passed to the
  // template by itself.
  out["alarm"] = or_null(dto.alarm, [](const AlarmDto& a) { return to_json(a); });
  return out;
}

OrderedJson to_json(const CycleDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["at"] = dto.at;
  out["trigger"] = dto.trigger;
  out["outcome"] = dto.outcome;
  out["detail"] = text_or_null(dto.detail);
  return out;
}

OrderedJson to_json(const AppStateDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["configured"] = dto.configured;
  out["state"] = dto.state;
  out["recovery_pending"] = dto.recovery_pending;
  out["alarm"] = or_null(dto.alarm, [](const AlarmDto& a) { return to_json(a); });
  out["auto_rebalance"] = dto.auto_rebalance;
  out["budget_cap_usdt"] = text_or_null(dto.budget_cap_usdt);
  out["last_cycle"] = or_null(dto.last_cycle, [](const CycleDto& c) { return to_json(c); });
  out["signed_in"] = dto.signed_in;
  out["okx_region"] = dto.okx_region;
  out["okx_demo_trading"] = dto.okx_demo_trading;
  // Tests presence, not the number: a measured offset of 0 goes out as 0, while null means there
  // is no measurement.
  out["clock_offset_seconds"] = dto.clock_offset_seconds ? OrderedJson(*dto.clock_offset_seconds)
                                                         : OrderedJson(nullptr);
  // Three answers are possible: true, false and null. The inner value has to be read, because the
  // optional's own truth only says whether the answer is known, and a known false would otherwise
  // look like true.
  out["okx_key_stored"] =
      dto.okx_key_stored ? OrderedJson(*dto.okx_key_stored) : OrderedJson(nullptr);
  out["okx_account_label"] = text_or_null(dto.okx_account_label);
  out["okx_last_read_at"] = text_or_null(dto.okx_last_read_at);
  return out;
}

OrderedJson to_json(const PositionDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["symbol"] = dto.symbol;
  out["quantity"] = dto.quantity;
  out["value"] = text_or_null(dto.value);
  out["kind"] = dto.kind;
  out["target_weight"] = text_or_null(dto.target_weight);
  return out;
}

OrderedJson to_json(const std::vector<PositionDto>& dtos) {
  OrderedJson out = OrderedJson::array();
  for (const PositionDto& dto : dtos) out.push_back(to_json(dto));
  return out;
}

OrderedJson to_json(const PortfolioDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["positions"] = to_json(dto.positions);
  out["total_equity"] = dto.total_equity;
  out["currency"] = dto.currency;
  out["next_signal_from"] = text_or_null(dto.next_signal_from);
  // Built in place because only single targets have an overload; with none missing the page gets
  // [].
  OrderedJson unheld = OrderedJson::array();
  for (const UnheldTargetDto& target : dto.unheld_targets) unheld.push_back(to_json(target));
  out["unheld_targets"] = std::move(unheld);
  return out;
}

OrderedJson to_json(const UnheldTargetDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["symbol"] = dto.symbol;
  out["target_weight"] = dto.target_weight;
  return out;
}

OrderedJson to_json(const SubscriptionSavedDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["server_url"] = dto.server_url;
  out["token_storage"] = dto.token_storage;
  return out;
}

OrderedJson to_json(const ApiKeyRegisteredDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["account_id"] = dto.account_id;
  out["masked_label"] = dto.masked_label;
  OrderedJson perms = OrderedJson::array();
  // Order and duplicates are kept as they stand in the record.
  for (const std::string& perm : dto.perms) perms.push_back(perm);
  out["perms"] = std::move(perms);
  return out;
}

OrderedJson to_json(const PublicIpDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["ip"] = dto.ip;
  out["is_ipv6"] = dto.is_ipv6;
  return out;
}

// Here the whole answer can be null, not just a field in it.
OrderedJson to_json(const std::optional<BacktestCurveDto>& dto) {
  return or_null(dto, [](const BacktestCurveDto& curve) { return to_json(curve); });
}

OrderedJson to_json(const std::optional<std::string>& text) { return text_or_null(text); }

}  // namespace kelvro_shell
