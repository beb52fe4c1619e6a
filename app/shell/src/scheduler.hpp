// The state the scheduler shares with the commands and the window: the
// automatic-rebalancing switch, the displayed budget cap, the record of the
// latest run, and the memory of which notifications were shown when.
//
// The three locks are leaves and independent: no method holds two of them,
// and none calls out while holding one. std::mutex has no poisoned state: a
// holder that throws releases it while unwinding, and the next holder simply
// uses the data as it is, which is what the scheduler wants (it never stops
// over a lock).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro_shell {

class CoreHandle;
class Notifier;

inline constexpr std::string_view kSchedulerLogTarget = "kelvro_shell::scheduler";

inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kTriggerManual = "manual";

// An identical notification is shown again only once this much monotonic
// time has passed since it was last shown.
inline constexpr std::chrono::seconds kNotificationRepeatWindow{21600};

// The latest run, automatic or manual.
struct CycleRecord {
  std::string trigger;  // "auto" or "manual"
  std::string outcome;  // the view's outcome kind ("idle", "executed", "error", ...)
  std::optional<std::string> detail;
  std::chrono::system_clock::time_point at;  // wall clock, after the cycle finished

  friend bool operator==(const CycleRecord&, const CycleRecord&) = default;
};

// Where the scheduler's time comes from. Windows and intervals use the
// monotonic clock so that a wall-clock jump neither floods nor silences
// notifications; tests hand in clocks they move by hand.
struct SchedulerClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  static SchedulerClocks system();
};

// The key under which a notification is remembered: the outcome kind, ":"
// and the body, so two notice kinds with the same outcome and body share it.
std::string notification_key(std::string_view outcome, std::string_view body);

class Scheduler {
 public:
  // At start: the stored switch and cap (load_runtime_settings); no record
  // and nothing notified yet.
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

  // A copy: later records do not change it.
  std::optional<CycleRecord> last() const;
  // Takes the wall clock first, then replaces the record whole.
  void record(std::string_view trigger, std::string_view outcome,
              std::optional<std::string> detail);

  // Whether a notification under `key` may be shown now: not when the same
  // key was let through less than the repeat window ago. Letting it through
  // stores the current monotonic instant, so the window counts from the
  // latest showing; whether the showing then succeeds does not matter.
  // Entries are never removed.
  bool admit_notification(const std::string& key);

  const SchedulerClocks& clocks() const { return clocks_; }

 private:
  SchedulerClocks clocks_;

  mutable std::mutex budget_cap_mu_;
  std::optional<std::string> budget_cap_;

  mutable std::mutex last_mu_;
  std::optional<CycleRecord> last_;

  std::mutex notified_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> notified_;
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

// What a tick reaches, looked at afresh on every tick. A null core handle or
// notifier is one not registered (yet); an empty check_update does nothing.
// `sleep` waits the given time and says whether the loop goes on: the
// application's (sleep_for_real, also used when `sleep` is empty) really
// waits and always goes on; tests move the scheduler's clocks instead and
// end the loop when they have seen enough.
struct SchedulerLoopDeps {
  std::shared_ptr<CoreHandle> core;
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

// One tick: with the switch on and an engine assembled, one cycle under the
// handle's lock (taken over when poisoned), its record with trigger "auto",
// then its notification unless the same one was shown within the repeat
// window (a finished rebalance always is); then the update check when none
// has run yet or the interval has passed since the previous one started.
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
