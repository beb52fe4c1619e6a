#include "app/shell/src/scheduler.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shell/src/assembly.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/views.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

SchedulerClocks SchedulerClocks::system() {
  return SchedulerClocks{[] { return std::chrono::steady_clock::now(); },
                         [] { return std::chrono::system_clock::now(); }};
}

std::string notification_key(std::string_view outcome, std::string_view body) {
  std::string key;
  key.reserve(outcome.size() + 1 + body.size());
  key.append(outcome).append(":").append(body);
  return key;
}

Scheduler::Scheduler(bool auto_rebalance_on, std::optional<std::string> budget_cap,
                     SchedulerClocks clocks)
    : auto_rebalance(auto_rebalance_on),
      clocks_(std::move(clocks)),
      budget_cap_(std::move(budget_cap)) {}

std::optional<std::string> Scheduler::budget_cap() const {
  std::lock_guard<std::mutex> held(budget_cap_mu_);
  return budget_cap_;
}

void Scheduler::set_budget_cap(std::optional<std::string> cap) {
  std::lock_guard<std::mutex> held(budget_cap_mu_);
  budget_cap_ = std::move(cap);
}

std::optional<CycleRecord> Scheduler::last() const {
  std::lock_guard<std::mutex> held(last_mu_);
  return last_;
}

void Scheduler::record(std::string_view trigger, std::string_view outcome,
                       std::optional<std::string> detail) {
  // Everything is built before the lock, so the lock guards one move only.
  CycleRecord next{std::string(trigger), std::string(outcome), std::move(detail), clocks_.wall()};
  std::lock_guard<std::mutex> held(last_mu_);
  last_ = std::move(next);
}

bool Scheduler::admit_notification(const std::string& key) {
  const auto now = clocks_.monotonic();
  std::lock_guard<std::mutex> held(notified_mu_);
  auto it = notified_.find(key);
  if (it != notified_.end() && now - it->second < kNotificationRepeatWindow) return false;
  notified_.insert_or_assign(key, now);
  return true;
}

// ---- the loop ----

namespace {

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A tick's cycle, its record and its notification. Returns with every
// lock released.
void run_tick_cycle(const SchedulerLoopDeps& deps, Scheduler& scheduler) {
  if (!deps.core) return;
  if (!scheduler.auto_rebalance.load()) return;

  std::optional<CycleView> view;
  {
    // Held for the whole cycle, so that a manual run and a tick never
    // overlap. A handle left poisoned by a command is used as it is: the
    // engine recovers unconfirmed runs by itself, and stopping here would
    // end automatic rebalancing for the life of the process.
    CoreHandle::Guard guard = deps.core->lock_taking_over();
    if (kelvro_core::KelvroCore* engine = guard.core())
      view = run_cycle_view(*engine, scheduler.clocks().wall());
  }
  if (!view) return;

  // Recorded before any notification, so the page shows the result even
  // when the notification is suppressed or fails.
  scheduler.record(kTriggerAuto, view->outcome, view->detail);

  if (!view->notice) return;
  const Notice& notice = *view->notice;
  // A finished rebalance is news every time; anything else repeats only
  // after the window.
  if (notice.kind != NoticeKind::RebalanceDone &&
      !scheduler.admit_notification(notification_key(view->outcome, notice.body)))
    return;
  if (!deps.notifier) return;
  if (auto shown = deps.notifier->try_notify(notice.kind, notice.body); !shown)
    kelvro_base::log::warn(kSchedulerLogTarget, "알림 발송 실패: " + shown.error().display());
}

void run_tick_update_check(const SchedulerLoopDeps& deps, Scheduler& scheduler,
                           SchedulerLoopState& state) {
  const auto now = scheduler.clocks().monotonic();
  if (state.last_update_check && now - *state.last_update_check < kUpdateCheckInterval) return;
  if (deps.check_update) deps.check_update();
  // The interval counts from the start of a check, not its end.
  state.last_update_check = now;
}

}  // namespace

bool SchedulerLoopDeps::sleep_for_real(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
  return true;
}

void run_tick(const SchedulerLoopDeps& deps, Scheduler& scheduler, SchedulerLoopState& state) {
  // Neither step may end the thread: an exception escaping it would end the
  // whole process. One thrown by a cycle leaves the handle poisoned (its
  // guard sees the unwinding), which the next tick takes over.
  try {
    run_tick_cycle(deps, scheduler);
  } catch (...) {
    kelvro_base::log::error(kSchedulerLogTarget, "cycle ended by an exception",
                            {{"error", exception_text(std::current_exception())}});
  }
  try {
    run_tick_update_check(deps, scheduler, state);
  } catch (...) {
    kelvro_base::log::error(kSchedulerLogTarget, "update check ended by an exception",
                            {{"error", exception_text(std::current_exception())}});
  }
}

void run_loop(const SchedulerLoopDeps& deps, Scheduler& scheduler) {
  const auto sleep = [&](std::chrono::milliseconds d) {
    return deps.sleep ? deps.sleep(d) : SchedulerLoopDeps::sleep_for_real(d);
  };
  SchedulerLoopState state;
  if (!sleep(kSchedulerInitialDelay)) return;
  for (;;) {
    run_tick(deps, scheduler, state);
    if (!sleep(kSchedulerTickPause)) return;
  }
}

bool spawn(SchedulerLoopDeps deps, std::shared_ptr<Scheduler> scheduler) {
  try {
    std::thread thread([deps = std::move(deps), scheduler = std::move(scheduler)] {
      // Named from inside, where the thread is sure to exist; a name that
      // cannot be set only makes the thread harder to find.
      const std::string name(kSchedulerThreadName);
      (void)pthread_setname_np(pthread_self(), name.c_str());
      run_loop(deps, *scheduler);
    });
    thread.detach();
    return true;
  } catch (const std::system_error& e) {
    kelvro_base::log::error(kSchedulerLogTarget,
                            std::string("스케줄러 스레드 시작 실패: ") + e.what());
    return false;
  }
}

}  // namespace kelvro_shell
