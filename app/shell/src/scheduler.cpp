#include "app/shell/src/scheduler.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/shell/src/notify.hpp"
#include "base/src/log.hpp"

namespace kelvro_shell {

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

// A tick's run: its cycle, record and notification. Returns with every lock
// released.
void run_tick_cycle(const SchedulerLoopDeps& deps, Scheduler& scheduler) {
  if (!deps.core || !deps.runs) return;
  if (!scheduler.auto_rebalance.load()) return;
  (void)deps.runs->run_scheduled(*deps.core, deps.notifier.get());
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
