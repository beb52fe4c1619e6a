// The record of the latest run, automatic or manual, and the clocks the runs
// and the scheduler take their time from. The run service writes the record;
// the state view reads it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvro_shell {

inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerCli = "cli";

// Where the shell's time comes from. Windows and intervals use the monotonic
// clock so that a wall-clock jump neither floods nor silences notifications;
// tests hand in clocks they move by hand.
struct ShellClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  static ShellClocks system();
};

// The latest run, automatic or manual.
struct CycleRecord {
  std::string trigger;  // "auto", "manual" or "cli"
  std::string outcome;  // the view's outcome kind ("idle", "executed", "error", ...)
  std::optional<std::string> detail;
  std::chrono::system_clock::time_point at;  // wall clock, after the cycle finished

  friend bool operator==(const CycleRecord&, const CycleRecord&) = default;
};

// The one record, behind a leaf lock that is never held while calling out.
class LastRun {
 public:
  // `wall` stamps each record; none: the system clock.
  explicit LastRun(std::function<std::chrono::system_clock::time_point()> wall = {});
  LastRun(const LastRun&) = delete;
  LastRun& operator=(const LastRun&) = delete;

  // A copy: later records do not change it.
  std::optional<CycleRecord> get() const;
  // Takes the wall clock first, then replaces the record whole.
  void record(std::string_view trigger, std::string_view outcome,
              std::optional<std::string> detail);

 private:
  std::function<std::chrono::system_clock::time_point()> wall_;
  mutable std::mutex mu_;
  std::optional<CycleRecord> last_;
};

}  // namespace kelvro_shell
