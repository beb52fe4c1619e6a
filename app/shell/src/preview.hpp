// The preview of the next rebalance as the page and the command line show
// it: what a run would trade now, or why it would trade nothing. Built from
// the engine's preview under the core handle's lock, like a read: it records
// no run, shows no notification and leaves the engine as it found it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/error.hpp"
#include "base/src/json.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

struct PreviewOrderDto {
  std::string side;
  std::string symbol;
  std::string inst_id;
  std::string quantity;
  std::string price;
  std::string usdt;
};

struct PreviewSkippedDto {
  std::string symbol;
  std::string reason;
};

struct PreviewWeightDto {
  std::string symbol;
  std::string current;
  std::optional<std::string> target;
};

struct PreviewDto {
  // "ready" (a run would send `orders`), "already_executed", "idle",
  // "blocked" (an unconfirmed run), "unconfigured", "error", or the outcome
  // name a run would meet ("artifact_invalid", "broker_unavailable", ...).
  std::string status;
  std::optional<std::string> artifact_hash;
  std::optional<std::string> effective_from;
  std::optional<std::string> equity;
  std::vector<PreviewOrderDto> orders;
  std::vector<PreviewSkippedDto> skipped;
  std::vector<PreviewWeightDto> weights;
  std::optional<std::string> message;  // the text of every status but ready, idle, already_executed
};

// The engine's preview in the page's terms.
PreviewDto preview_dto(const kelvro_core::RebalancePreview& preview);

// The preview on the handle's engine at `now`, waiting for a running cycle.
// A poisoned handle is an error; no engine is the status "unconfigured".
kelvro_base::Result<PreviewDto, ShellError> preview_rebalance(CoreHandle& handle,
                                                              kelvro_core::TimePoint now);
// The same on an engine the caller holds (the command line).
PreviewDto preview_on(kelvro_core::KelvroCore& engine, kelvro_core::TimePoint now);

kelvro_base::OrderedJson to_json(const PreviewDto& dto);

}  // namespace kelvro_shell
