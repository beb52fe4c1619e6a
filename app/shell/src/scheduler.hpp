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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro_shell {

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

}  // namespace kelvro_shell
