#include "app/shell/src/views.hpp"

#include <chrono>
#include <utility>

namespace kelvro_shell {

using kelvro_core::PollOutcome;
using kelvro_core::SourceError;
using kelvro_core::SourceErrorKind;

SourceProblem source_problem_view(const SourceError& error) {
  switch (error.kind) {
    case SourceErrorKind::Unavailable:
      return {"source_unavailable", error.detail, std::nullopt};
    case SourceErrorKind::Denied:
    case SourceErrorKind::ReauthRequired:
      return {"reauth_required", std::string(kReauthText), NoticeKind::ReauthRequired};
  }
  return {"source_unavailable", error.detail, std::nullopt};
}

OutcomeDescription describe_outcome(const PollOutcome& outcome) {
  using Kind = PollOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Idle:
      return {"idle", std::nullopt, std::nullopt, std::nullopt};
    case Kind::Executed:
      return {"executed", outcome.hash, std::string(kExecutedText), NoticeKind::RebalanceDone};
    case Kind::AlreadyExecuted:
      return {"already_executed", outcome.hash, std::nullopt, std::nullopt};
    case Kind::ArtifactInvalid:
      return {"artifact_invalid", std::nullopt, outcome.verify_error.display(), NoticeKind::Alarm};
    case Kind::VerifyMismatch:
      return {"verify_mismatch", std::nullopt, outcome.message, NoticeKind::Alarm};
    case Kind::SourceUnavailable: {
      SourceProblem problem = source_problem_view(outcome.source_error);
      return {std::move(problem.outcome), std::nullopt, std::move(problem.detail), problem.notice};
    }
    case Kind::BrokerUnavailable: {
      std::string detail = outcome.message;
      // 50110 is OKX refusing the caller's IP; the card with the public IP is
      // where the user can act on it.
      if (detail.find("50110") != std::string::npos) detail += kWhitelistHint;
      return {"broker_unavailable", std::nullopt, std::move(detail), NoticeKind::Alarm};
    }
    case Kind::OrdersNotSubmitted:
      return {"orders_not_submitted", std::nullopt,
              std::string(kOrdersNotSubmittedPrefix) + outcome.message, NoticeKind::Alarm};
  }
  return {"idle", std::nullopt, std::nullopt, std::nullopt};
}

CycleView run_cycle_view(kelvro_core::KelvroCore& engine, kelvro_core::TimePoint now) {
  auto result = engine.run_cycle(now);
  CycleView view;
  view.alarm = engine.take_alarm();
  if (!result) {
    const kelvro_core::CoreError& error = result.error();
    if (error.kind() == kelvro_core::CoreError::Kind::PendingIntents) {
      view.outcome = "recovery_required";
      view.detail = std::string(kRecoveryText);
    } else {
      view.outcome = "error";
      view.detail = error.display();
    }
    view.notice = Notice{NoticeKind::Alarm, *view.detail};
  } else {
    OutcomeDescription described = describe_outcome(result->outcome);
    view.outcome = std::move(described.outcome);
    view.artifact_hash = std::move(described.artifact_hash);
    view.detail = std::move(described.detail);
    if (described.notice) view.notice = Notice{*described.notice, view.detail.value_or("")};
  }
  if (view.alarm) view.notice = Notice{NoticeKind::Alarm, view.alarm->message};
  return view;
}

CycleView run_cycle_view(kelvro_core::KelvroCore& engine) {
  return run_cycle_view(engine, std::chrono::system_clock::now());
}

AlarmDto alarm_dto(const kelvro_core::Alarm& alarm) {
  return {std::string(kelvro_core::alarm_kind_text(alarm.kind)), alarm.message};
}

CycleDto cycle_dto(const CycleRecord& record) {
  return {cycle_time_text(record.at), record.trigger, record.outcome, record.detail};
}

}  // namespace kelvro_shell
