// The records the IPC commands hand to the web page, and their JSON form:
// snake_case keys in a fixed order, absent values as null, decimals and
// figures as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
// The curve, or null when the server has none.
kelvro_base::OrderedJson to_json(const std::optional<BacktestCurveDto>& dto);

// One of the engine's alarms: "artifact_invalid", "verify_mismatch" or
// "orders_rejected", and its message.
struct AlarmDto {
  std::string kind;
  std::string message;
  friend bool operator==(const AlarmDto&, const AlarmDto&) = default;
};

// The answer to a manual run.
struct RunOutcomeDto {
  std::string outcome;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> detail;
  std::optional<AlarmDto> alarm;
  friend bool operator==(const RunOutcomeDto&, const RunOutcomeDto&) = default;
};

// The last recorded cycle. `at` is already in its display form
// (cycle_time_text).
struct CycleDto {
  std::string at;
  std::string trigger;
  std::string outcome;
  std::optional<std::string> detail;
  friend bool operator==(const CycleDto&, const CycleDto&) = default;
};

struct AppStateDto {
  bool configured = false;
  std::string state;  // "unconfigured", "running" or the engine's cycle state
  std::uint64_t recovery_pending = 0;
  std::optional<AlarmDto> alarm;
  bool auto_rebalance = false;
  std::optional<std::string> budget_cap_usdt;
  std::optional<CycleDto> last_cycle;
  bool signed_in = false;  // a service token is stored
  std::string okx_region = "global";  // "global", "eea" or "us"
  bool okx_demo_trading = false;
  // Exchange time minus this computer's, in whole seconds, as the engine's
  // broker last measured it; none when never measured (or while a cycle
  // holds the engine).
  std::optional<std::int64_t> clock_offset_seconds;
  // The OKX key of the environment in use: whether one is stored (none
  // until the keychain was first asked), the masked account it reads (none
  // while unknown), and when that account's holdings and balance were last
  // read successfully in this run of the application (cycle_time_text form;
  // none before the first read of this key).
  std::optional<bool> okx_key_stored = std::nullopt;
  std::optional<std::string> okx_account_label = std::nullopt;
  std::optional<std::string> okx_last_read_at = std::nullopt;
  friend bool operator==(const AppStateDto&, const AppStateDto&) = default;
};

struct PositionDto {
  std::string symbol;
  std::string quantity;              // exact decimal text
  std::optional<std::string> value;  // as the engine carries it, or none
  std::string kind;                  // "cash" or "stock"
  // The weight the run in force gives the symbol, as stored (scale kept);
  // none for cash and for symbols that run does not name.
  std::optional<std::string> target_weight;
  friend bool operator==(const PositionDto&, const PositionDto&) = default;
};

// A symbol the run in force targets above zero that the account does not
// hold: its whole target is missing.
struct UnheldTargetDto {
  std::string symbol;
  std::string target_weight;
  friend bool operator==(const UnheldTargetDto&, const UnheldTargetDto&) = default;
};

struct PortfolioDto {
  std::vector<PositionDto> positions;
  std::string total_equity;  // exact decimal text
  std::string currency;
  // The first day of the calendar quarter after the last executed
  // artifact's effective date ("YYYY-MM-DD"): the earliest day the next
  // quarter's signal can apply. None before the first executed run.
  std::optional<std::string> next_signal_from;
  std::vector<UnheldTargetDto> unheld_targets;
  friend bool operator==(const PortfolioDto&, const PortfolioDto&) = default;
};

// A record time as RFC 3339 in UTC with the offset written "+00:00". The
// fraction is left out when it is zero, else written with the fewest of 3, 6
// or 9 digits that hold it exactly, so the page never sees rounded or padded
// noise beyond what the clock gave.
std::string cycle_time_text(std::chrono::system_clock::time_point at);

// {"kind","message"}
kelvro_base::OrderedJson to_json(const AlarmDto& dto);
// {"outcome","artifact_hash","detail","alarm"}
kelvro_base::OrderedJson to_json(const RunOutcomeDto& dto);
// {"at","trigger","outcome","detail"}
kelvro_base::OrderedJson to_json(const CycleDto& dto);
// {"configured","state","recovery_pending","alarm","auto_rebalance","budget_cap_usdt","last_cycle",
//  "signed_in","okx_region","okx_demo_trading","clock_offset_seconds","okx_key_stored",
//  "okx_account_label","okx_last_read_at"}
kelvro_base::OrderedJson to_json(const AppStateDto& dto);
// {"symbol","quantity","value","kind","target_weight"}
kelvro_base::OrderedJson to_json(const PositionDto& dto);
kelvro_base::OrderedJson to_json(const std::vector<PositionDto>& dtos);
// {"symbol","target_weight"}
kelvro_base::OrderedJson to_json(const UnheldTargetDto& dto);
// {"positions","total_equity","currency","next_signal_from","unheld_targets"}
kelvro_base::OrderedJson to_json(const PortfolioDto& dto);

// The answer to a sign-in or a subscription set by hand.
struct SubscriptionSavedDto {
  std::string server_url;     // the stored base URL
  std::string token_storage;  // where the access token went: "keyring"
  friend bool operator==(const SubscriptionSavedDto&, const SubscriptionSavedDto&) = default;
};

// The answer to a registered exchange key.
struct ApiKeyRegisteredDto {
  std::string account_id;
  std::string masked_label;
  std::vector<std::string> perms;  // as the exchange reported them
  friend bool operator==(const ApiKeyRegisteredDto&, const ApiKeyRegisteredDto&) = default;
};

// The computer's public address.
struct PublicIpDto {
  std::string ip;  // dotted decimal, or IPv6 in its compressed lower-case form
  bool is_ipv6 = false;
  friend bool operator==(const PublicIpDto&, const PublicIpDto&) = default;
};

// {"server_url","token_storage"}
kelvro_base::OrderedJson to_json(const SubscriptionSavedDto& dto);
// {"account_id","masked_label","perms"}
kelvro_base::OrderedJson to_json(const ApiKeyRegisteredDto& dto);
// {"ip","is_ipv6"}
kelvro_base::OrderedJson to_json(const PublicIpDto& dto);

// A text answer that may be none (a saved budget cap, a report's id): the
// text, or null.
kelvro_base::OrderedJson to_json(const std::optional<std::string>& text);

}  // namespace kelvro_shell
