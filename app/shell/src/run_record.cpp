/*
 * Supplies the real clocks and keeps the latest run's record, which record replaces and get copies
 * out under one mutex.
 */
#include "app/shell/src/run_record.hpp"

#include <utility>

namespace kelvro_shell {

ShellClocks ShellClocks::system() {
  return ShellClocks{[] { return std::chrono::steady_clock::now(); },
                     [] { return std::chrono::system_clock::now(); }};
}

// An empty function is swapped for the system clock here, so record can call wall_ without a test;
// calling an empty std::function would throw.
LastRun::LastRun(std::function<std::chrono::system_clock::time_point()> wall)
    : wall_(wall ? std::move(wall) : [] { return std::chrono::system_clock::now(); }) {}

std::optional<CycleRecord> LastRun::get() const {
  std::lock_guard<std::mutex> held(mu_);
  return last_;
}

void LastRun::record(std::string_view trigger, std::string_view outcome,
                     std::optional<std::string> detail) {
  // Everything is built before the lock, so the lock guards one move only.
  CycleRecord next{std::string(trigger), std::string(outcome), std::move(detail), wall_()};
  std::lock_guard<std::mutex> held(mu_);
  last_ = std::move(next);
}

}  // namespace kelvro_shell
