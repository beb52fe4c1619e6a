/*
 * Runs engine cycles and turns their results into reports, records and notifications. run_manual
 * and run_scheduled both lock the handle, call run_one_cycle, let the lock go, store the result in
 * last_ and then notify; they differ in how they treat a poisoned lock and in whether repeats are
 * held back. manual_run wraps run_manual and reduces its report to the page's answer. notified_ is
 * guarded by its own mutex, apart from the engine's lock.
 */
#include "app/shell/src/run_service.hpp"

#include <utility>

#include "app/shell/src/credentials.hpp"
#include "app/shell/src/notify.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

using kelvro_base::fail;
using kelvro_base::Result;

namespace {

// Shows a run's notice; a notifier that fails only costs a warning.
void show(Notifier& notifier, const Notice& notice, std::string_view log_target) {
  if (auto shown = notifier.try_notify(notice.kind, notice.body); !shown)
    kelvro_base::log::warn(log_target, "알림 발송 실패: " + shown.error().display());
}

}  // namespace

std::string notification_key(std::string_view outcome, std::string_view body) {
  std::string key;
  key.reserve(outcome.size() + 1 + body.size());
  key.append(outcome).append(":").append(body);
  return key;
}

RunReport run_one_cycle(kelvro_core::KelvroCore& engine,
                        const std::function<kelvro_core::TimePoint()>& now, bool reset_pending,
                        std::optional<std::string_view> trigger) {
  RunReport report;
  if (reset_pending) {
    auto reset = engine.abandon_pending(now());
    if (!reset) {
      // A failed reset returns before the view, its alarm and pending are filled, so callers must
      // test reset_failure before reading them.
      report.reset_failure = std::move(reset.error());
      return report;
    }
    report.reset = *reset;
  }
  // Stays false when the history entry could not be opened, so that no finish is attempted for it
  // below.
  bool recorded = false;
  if (trigger) {
    if (auto begun = engine.begin_recorded_run(*trigger, now()); !begun)
      kelvro_base::log::warn(kCommandsLogTarget,
                             "실행 기록 시작 실패: " + begun.error().display());
    else
      recorded = true;
  }
  auto result = engine.run_cycle(now());
  CycleView& view = report.view;
  // Taken before the result is tested, so an alarm raised by a failing cycle is picked up as well.
  view.alarm = engine.take_alarm();
  if (!result) {
    const kelvro_core::CoreError& error = result.error();
    // Unconfirmed runs get an outcome of their own, which manual_run passes on as an ordinary
    // answer, whereas it turns "error" into a ShellError.
    if (error.kind() == kelvro_core::CoreError::Kind::PendingIntents) {
      view.outcome = "recovery_required";
      view.detail = std::string(kRecoveryText);
    } else {
      view.outcome = "error";
      view.detail = error.display();
    }
    view.notice = Notice{NoticeKind::Alarm, *view.detail};
    // This move comes last because error refers into result and is read above.
    report.failure = std::move(result.error());
  } else {
    OutcomeDescription described = describe_outcome(result->outcome);
    view.outcome = std::move(described.outcome);
    view.artifact_hash = std::move(described.artifact_hash);
    view.detail = std::move(described.detail);
    if (described.notice) view.notice = Notice{*described.notice, view.detail.value_or("")};
    report.engine_detail = engine_detail(result->outcome);
    report.recovery = std::move(result->recovery);
  }
  // Just the notice changes: an executed cycle with an alarm keeps the outcome "executed" and its
  // own detail, but its notice kind is Alarm, so run_scheduled applies the repeat window to it.
  if (view.alarm) view.notice = Notice{NoticeKind::Alarm, view.alarm->message};
  report.pending = engine.pending().size();
  if (recorded) {
    if (auto closed =
            engine.finish_recorded_run(view.outcome, view.detail, view.artifact_hash, now());
        !closed)
      kelvro_base::log::warn(kCommandsLogTarget,
                             "실행 기록 종료 실패: " + closed.error().display());
  }
  return report;
}

CycleView run_cycle_view(kelvro_core::KelvroCore& engine, kelvro_core::TimePoint now) {
  // The fixed clock gives the cycle exactly the caller's instant; without a trigger no history is
  // written.
  return run_one_cycle(engine, [now] { return now; }, false).view;
}

// clocks_ is declared before last_ and so is initialised first, which lets last_ copy its wall
// clock from it.
RunService::RunService(ShellClocks clocks) : clocks_(std::move(clocks)), last_(clocks_.wall) {}

Result<RunReport, ShellError> RunService::run_manual(CoreHandle& handle, Notifier* notifier,
                                                     bool reset_pending, std::string_view trigger) {
  RunReport report;
  {
    auto guard = handle.lock();
    if (!guard) return fail(guard.error());
    kelvro_core::KelvroCore* engine = guard->core();
    if (engine == nullptr) return fail(ShellError::unconfigured(kUnconfiguredRunText));
    report = run_one_cycle(*engine, clocks_.wall, reset_pending, trigger);
  }
  if (report.reset_failure) return report;
  // The engine is free again: recording and notifying never hold it.
  last_.record(trigger, report.view.outcome, report.view.detail);
  if (report.view.notice && notifier != nullptr)
    show(*notifier, *report.view.notice, kCommandsLogTarget);
  return report;
}

std::optional<RunReport> RunService::run_scheduled(CoreHandle& handle, Notifier* notifier) {
  std::optional<RunReport> report;
  {
    // Held for the whole cycle, so that a manual run and a tick never
    // overlap.
    CoreHandle::Guard guard = handle.lock_taking_over();
    if (kelvro_core::KelvroCore* engine = guard.core())
      report = run_one_cycle(*engine, clocks_.wall, false, kTriggerAuto);
  }
  if (!report) return report;

  const CycleView& view = report->view;
  last_.record(kTriggerAuto, view.outcome, view.detail);
  if (!view.notice) return report;
  const Notice& notice = *view.notice;
  if (notice.kind != NoticeKind::RebalanceDone &&
      !admit_notification(notification_key(view.outcome, notice.body)))
    return report;
  if (notifier != nullptr) show(*notifier, notice, kSchedulerLogTarget);
  return report;
}

bool RunService::admit_notification(const std::string& key) {
  const auto now = clocks_.monotonic();
  std::lock_guard<std::mutex> held(notified_mu_);
  auto it = notified_.find(key);
  // With the window at 21600 seconds, a key let through at 0 is refused at 21599 and let through
  // again at 21600. A refusal leaves the stored time alone, so refused attempts do not extend the
  // wait.
  if (it != notified_.end() && now - it->second < kNotificationRepeatWindow) return false;
  notified_.insert_or_assign(key, now);
  return true;
}

Result<RunOutcomeDto, ShellError> manual_run(RunService& runs, CoreHandle& handle,
                                             Notifier* notifier, bool retry) {
  auto report = runs.run_manual(handle, notifier, retry);
  if (!report) return fail(report.error());
  if (report->reset_failure) return fail(ShellError::from(*report->reset_failure));
  CycleView& view = report->view;
  if (view.outcome == "error") return fail(ShellError::core(view.detail.value_or("")));
  RunOutcomeDto dto{std::move(view.outcome), std::move(view.artifact_hash), std::move(view.detail),
                    std::nullopt};
  if (view.alarm) dto.alarm = alarm_dto(*view.alarm);
  return dto;
}

}  // namespace kelvro_shell
