#include "app/shell/src/scheduler.hpp"

#include <utility>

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

}  // namespace kelvro_shell
