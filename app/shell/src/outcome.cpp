/*
 * Turns engine results into the short names, texts and notice kinds that the shell reports.
 * describe_outcome picks by outcome kind and hands source failures to source_problem_view, whose
 * three fields it fits into its own four with no artifact hash. engine_detail switches on the same
 * kinds but passes on the engine's wording, without the sentences and hints added here. The
 * functions hold no state, so callers may use them in any order.
 */
#include "app/shell/src/outcome.hpp"

#include <utility>

namespace kelvro_shell {

using kelvro_core::PollOutcome;
using kelvro_core::SourceError;
using kelvro_core::SourceErrorKind;

SourceProblem source_problem_view(const SourceError& error) {
  switch (error.kind) {
    case SourceErrorKind::Unavailable:
      return {"source_unavailable", error.detail, std::nullopt};
    // Both kinds give the user the fixed sign-in text in place of error.detail.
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
      // The hint goes onto a copy, so outcome.message, which engine_detail returns, stays as the
      // engine wrote it.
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
  // A kind without a case above ends up here as idle, with no text and no notice, so a new kind
  // needs its own case both here and in engine_detail.
  return {"idle", std::nullopt, std::nullopt, std::nullopt};
}

std::optional<std::string> engine_detail(const PollOutcome& outcome) {
  using Kind = PollOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Idle:
    case Kind::Executed:
    case Kind::AlreadyExecuted:
      return std::nullopt;
    case Kind::ArtifactInvalid:
      return outcome.verify_error.display();
    case Kind::SourceUnavailable:
      return outcome.source_error.display();
    case Kind::VerifyMismatch:
    case Kind::BrokerUnavailable:
    case Kind::OrdersNotSubmitted:
      return outcome.message;
  }
  return std::nullopt;
}

AlarmDto alarm_dto(const kelvro_core::Alarm& alarm) {
  return {std::string(kelvro_core::alarm_kind_text(alarm.kind)), alarm.message};
}

}  // namespace kelvro_shell
