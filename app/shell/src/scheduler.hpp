// The state the scheduler shares with the commands and the window: the
// automatic-rebalancing switch and the displayed budget cap; and the loop
// that runs the engine through the run service on every tick. The record of
// the latest run and the memory of shown notifications are the run
// service's.
//
// The lock is a leaf: no method calls out while holding it. std::mutex has
// no poisoned state: a holder that throws releases it while unwinding, and
// the next holder simply uses the data as it is, which is what the
// scheduler wants (it never stops over a lock).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/src/core_handle.hpp"
#include "app/shell/src/run_record.hpp"
#include "app/shell/src/run_service.hpp"

namespace kelvro_shell {

class Notifier;

// The scheduler counts its intervals on the same clocks as the runs.
using SchedulerClocks = ShellClocks;

class Scheduler {
 public:
  // At start: the stored switch and cap (load_runtime_settings).
  Scheduler(bool auto_rebalance, std::optional<std::string> budget_cap,
            SchedulerClocks clocks = SchedulerClocks::system());
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The switch: read by every tick and by the window-close handler, written
  // by set_auto_rebalance once the setting is saved. Sequentially consistent
  // loads and stores (the defaults).
  std::atomic<bool> auto_rebalance;

  // The cap as the UI shows it; the engine keeps its own copy.
  std::optional<std::string> budget_cap() const;
  void set_budget_cap(std::optional<std::string> cap);

  const SchedulerClocks& clocks() const { return clocks_; }

 private:
  SchedulerClocks clocks_;

  mutable std::mutex budget_cap_mu_;
  std::optional<std::string> budget_cap_;
};

// ---- the loop ----

// The first tick waits this long after the thread starts.
inline constexpr std::chrono::seconds kSchedulerInitialDelay{10};
// The pause after every tick, so ticks start this long plus the tick's own
// duration apart.
inline constexpr std::chrono::seconds kSchedulerTickPause{300};
// At least this much monotonic time between the starts of two update checks.
inline constexpr std::chrono::seconds kUpdateCheckInterval{43200};
// The scheduler thread's name. Linux keeps 15 bytes of a thread name, so the
// longer "kelvro-scheduler" could not be set at all.
inline constexpr std::string_view kSchedulerThreadName = "kelvro-schedule";

// What a tick reaches, looked at afresh on every tick. A null core handle,
// run service or notifier is one not registered (yet); an empty
// check_update does nothing.
// `sleep` waits the given time and says whether the loop goes on: the
// application's (sleep_for_real, also used when `sleep` is empty) really
// waits and always goes on; tests move the scheduler's clocks instead and
// end the loop when they have seen enough.
struct SchedulerLoopDeps {
  std::shared_ptr<CoreHandle> core;
  std::shared_ptr<RunService> runs;
  std::shared_ptr<Notifier> notifier;
  std::function<void()> check_update;
  std::function<bool(std::chrono::milliseconds)> sleep;

  // Blocks the calling thread for the time given; always goes on.
  static bool sleep_for_real(std::chrono::milliseconds duration);
};

// What the loop carries from one tick to the next besides the shared state.
struct SchedulerLoopState {
  // Monotonic start of the latest update check; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_update_check;
};

// One tick: with the switch on, the run service's scheduled run (one cycle
// when an engine is assembled, its record and its notification); then the
// update check when none has run yet or the interval has passed since the
// previous one started.
void run_tick(const SchedulerLoopDeps& deps, Scheduler& scheduler, SchedulerLoopState& state);

// The initial delay, then ticks with a pause after each, until `sleep` says
// stop (the application's never does).
void run_loop(const SchedulerLoopDeps& deps, Scheduler& scheduler);

// Starts the loop on a detached thread named kSchedulerThreadName, which
// owns its copies of `deps` and `scheduler`. A thread that cannot be started
// is logged as an error and the application runs on without automatic
// rebalancing; false then.
bool spawn(SchedulerLoopDeps deps, std::shared_ptr<Scheduler> scheduler);

}  // namespace kelvro_shell
