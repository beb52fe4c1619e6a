/*
 * Builds the rebalance preview and serialises it. A request goes from handle_preview_rebalance to
 * preview_rebalance, which locks the handle and finds the engine, then through preview_on, which
 * asks the engine, to preview_dto, which turns the answer into display strings; to_json writes
 * those out. Failures along the way become a status with a message, except a failed lock, which is
 * returned as a ShellError.
 */
#include "app/shell/src/preview.hpp"

#include <utility>

#include "app/shell/src/command_handlers.hpp"
#include "app/shell/src/outcome.hpp"
#include "app/shell/src/run_service.hpp"
#include "brokers/src/okx.hpp"

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::OrderedJson;
using kelvro_base::Result;

namespace {

std::string amount(const kelvro_base::Decimal& d) { return kelvro_brokers::fmt_decimal(d); }

OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

PreviewDto status_only(std::string status, std::optional<std::string> message) {
  PreviewDto dto;
  dto.status = std::move(status);
  dto.message = std::move(message);
  return dto;
}

}  // namespace

PreviewDto preview_dto(const kelvro_core::RebalancePreview& preview) {
  // Blocked is tested first, so with an unconfirmed run neither the outcome nor the plan is looked
  // at.
  if (preview.blocked) {
    PreviewDto dto = status_only("blocked", std::string(kRecoveryText));
    dto.skipped.push_back(PreviewSkippedDto{"", std::string(kRecoveryText)});
    return dto;
  }
  PreviewDto dto;
  // A document that failed verification has no identity worth showing.
  const bool refused = preview.outcome.kind == kelvro_core::PollOutcome::Kind::ArtifactInvalid;
  if (!preview.hash.empty() && !refused) dto.artifact_hash = preview.hash;
  if (preview.effective_from) dto.effective_from = preview.effective_from->to_string();
  // In a preview, Executed stands for a run that would trade. The plan is tested too because it is
  // dereferenced below; message stays empty on this path.
  if (preview.outcome.kind == kelvro_core::PollOutcome::Kind::Executed && preview.plan) {
    const kelvro_brokers::OrderPlan& plan = *preview.plan;
    dto.status = "ready";
    dto.equity = amount(plan.equity);
    for (const auto& o : plan.orders)
      dto.orders.push_back(PreviewOrderDto{o.side, o.symbol, o.inst_id, amount(o.quantity),
                                           amount(o.price), amount(o.usdt)});
    for (const auto& s : plan.skipped) dto.skipped.push_back(PreviewSkippedDto{s.symbol, s.reason});
    for (const auto& w : plan.weights) {
      // A weight without a target keeps nullopt, which to_json writes as null rather than as zero.
      std::optional<std::string> target;
      if (w.target) target = w.target->to_string();
      dto.weights.push_back(PreviewWeightDto{w.symbol, amount(w.current), std::move(target)});
    }
    return dto;
  }
  // Described as the run would describe it, so the words match the page's.
  OutcomeDescription described = describe_outcome(preview.outcome);
  // Just the name and the text are taken over: the notice is dropped, and the hash was settled
  // above, where an invalid artifact leaves it empty.
  dto.status = std::move(described.outcome);
  dto.message = std::move(described.detail);
  return dto;
}

PreviewDto preview_on(kelvro_core::KelvroCore& engine, kelvro_core::TimePoint now) {
  auto preview = engine.preview(now);
  if (!preview) return status_only("error", preview.error().display());
  return preview_dto(*preview);
}

Result<PreviewDto, ShellError> preview_rebalance(CoreHandle& handle, kelvro_core::TimePoint now) {
  // The guard lives until the function returns, so the engine stays locked while preview_on uses
  // it.
  auto guard = handle.lock();
  if (!guard) return fail(guard.error());
  kelvro_core::KelvroCore* core = guard->core();
  if (core == nullptr) return status_only("unconfigured", std::string(kUnconfiguredRunText));
  return preview_on(*core, now);
}

// Absent optionals are written as null and empty lists as [], so the keys are the same whatever
// the status. They come out in the order assigned here.
OrderedJson to_json(const PreviewDto& dto) {
  OrderedJson out = OrderedJson::object();
  out["status"] = dto.status;
  out["artifact_hash"] = text_or_null(dto.artifact_hash);
  out["effective_from"] = text_or_null(dto.effective_from);
  out["equity"] = text_or_null(dto.equity);
  OrderedJson orders = OrderedJson::array();
  for (const auto& o : dto.orders) {
    OrderedJson j = OrderedJson::object();
    j["side"] = o.side;
    j["symbol"] = o.symbol;
    j["inst_id"] = o.inst_id;
    j["quantity"] = o.quantity;
    j["price"] = o.price;
    j["usdt"] = o.usdt;
    orders.push_back(std::move(j));
  }
  out["orders"] = std::move(orders);
  OrderedJson skipped = OrderedJson::array();
  for (const auto& s : dto.skipped) {
    OrderedJson j = OrderedJson::object();
    j["symbol"] = s.symbol;
    j["reason"] = s.reason;
    skipped.push_back(std::move(j));
  }
  out["skipped"] = std::move(skipped);
  OrderedJson weights = OrderedJson::array();
  for (const auto& w : dto.weights) {
    OrderedJson j = OrderedJson::object();
    j["symbol"] = w.symbol;
    j["current"] = w.current;
    j["target"] = text_or_null(w.target);
    weights.push_back(std::move(j));
  }
  out["weights"] = std::move(weights);
  out["message"] = text_or_null(dto.message);
  return out;
}

CommandResult handle_preview_rebalance(AppContext& app, CommandArgs&) {
  // wall() is evaluated before the lock is requested, so the preview is for the moment of the
  // request, however long a running cycle holds the engine.
  return json_reply(preview_rebalance(*app.core, app.runs->clocks().wall()));
}

}  // namespace kelvro_shell
