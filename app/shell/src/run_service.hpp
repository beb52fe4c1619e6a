// Every run of the engine goes through here, whoever starts it: the user's
// run and its retry after an unconfirmed run, the scheduler's tick and the
// command line's cycle. One run is: lock the engine, run one cycle, release
// the engine, record the run, notify. The service owns the record of the
// latest run and the memory of which notifications were shown when.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/src/engine.hpp"
#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/outcome.hpp"
#include "app/shell/src/run_record.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

class Notifier;

// Where an automatic run's warnings go (a manual run's go with the commands').
inline constexpr std::string_view kSchedulerLogTarget = "kelvro_shell::scheduler";

// Why a run or a portfolio query is refused while the handle holds no engine.
inline constexpr char kUnconfiguredRunText[] =
    "서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다";

// An identical notification of an automatic run is shown again only once
// this much monotonic time has passed since it was last shown.
inline constexpr std::chrono::seconds kNotificationRepeatWindow{21600};

// The key under which a notification is remembered: the outcome kind, ":"
// and the body, so two notice kinds with the same outcome and body share it.
std::string notification_key(std::string_view outcome, std::string_view body);

// What one run did on the engine.
struct RunReport {
  // Asked to reset first: how many unconfirmed runs it gave up, or why it
  // failed (then no cycle ran, and nothing was recorded or notified).
  std::optional<std::size_t> reset;
  std::optional<kelvro_core::CoreError> reset_failure;
  // The cycle as the user sees it.
  CycleView view;
  // The engine's error when the cycle failed (view.outcome is then "error"
  // or "recovery_required").
  std::optional<kelvro_core::CoreError> failure;
  // The engine's own words for the outcome (engine_detail).
  std::optional<std::string> engine_detail;
  std::optional<kelvro_core::RecoveryReport> recovery;
  // Unconfirmed runs after the cycle.
  std::size_t pending = 0;
};

// One run on an engine the caller has locked: the reset when asked for, then
// one cycle, each at the time `now` gives when it starts, then the engine's
// pending alarm taken out. An alarm raised during the run replaces the
// outcome's own notice, since it is the more urgent of the two. With a
// trigger the cycle is recorded in the journal's run history under it, from
// its start (after the reset) to its outcome as the user sees it; a history
// that cannot be written costs a warning, never the run.
RunReport run_one_cycle(kelvro_core::KelvroCore& engine,
                        const std::function<kelvro_core::TimePoint()>& now, bool reset_pending,
                        std::optional<std::string_view> trigger = std::nullopt);
// The cycle alone, as the user sees it.
CycleView run_cycle_view(kelvro_core::KelvroCore& engine, kelvro_core::TimePoint now);

class RunService {
 public:
  explicit RunService(ShellClocks clocks = ShellClocks::system());
  RunService(const RunService&) = delete;
  RunService& operator=(const RunService&) = delete;

  // A run the user started, waiting for a running cycle to finish first: a
  // poisoned handle is refused (LockPoisoned), an empty one is Unconfigured,
  // and both leave no record. `trigger` names who started it ("manual" from
  // the page, its retry included; "cli" from the command line) in the run
  // history and the latest run's record. The record and the notification
  // come after the handle is released, so a slow notifier never holds the
  // engine; every notice is shown. `notifier` may be null (none registered);
  // one that fails is logged and does not change the answer.
  kelvro_base::Result<RunReport, ShellError> run_manual(
      CoreHandle& handle, Notifier* notifier, bool reset_pending,
      std::string_view trigger = kTriggerManual);

  // A run the scheduler started: the handle's lock is taken over even when
  // poisoned (the engine recovers unconfirmed runs by itself, and stopping
  // would end automatic rebalancing for the life of the process). None when
  // no engine is assembled. Recorded ("auto") before any notification, so
  // the page shows the result even when the notification is suppressed or
  // fails; a notification repeats only after the window, except a finished
  // rebalance, which is news every time.
  std::optional<RunReport> run_scheduled(CoreHandle& handle, Notifier* notifier);

  // The latest run's record.
  LastRun& last_run() { return last_; }
  const LastRun& last_run() const { return last_; }
  std::optional<CycleRecord> last() const { return last_.get(); }

  // Whether a notification under `key` may be shown now: not when the same
  // key was let through less than the repeat window ago. Letting it through
  // stores the current monotonic instant, so the window counts from the
  // latest showing; whether the showing then succeeds does not matter.
  // Entries are never removed.
  bool admit_notification(const std::string& key);

  const ShellClocks& clocks() const { return clocks_; }

 private:
  ShellClocks clocks_;
  LastRun last_;
  std::mutex notified_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> notified_;
};

// The page's answer to the user's run ("trigger_manual_run", and with
// `retry` "retry_pending_run", which resets the unconfirmed runs first; a
// failing reset is Core, and then nothing runs and nothing is recorded). A
// run that ends in "error" is recorded and notified, then returned as Core
// with its detail.
kelvro_base::Result<RunOutcomeDto, ShellError> manual_run(RunService& runs, CoreHandle& handle,
                                                          Notifier* notifier, bool retry);

}  // namespace kelvro_shell
