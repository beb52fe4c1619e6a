// A start-at-login facility that remembers what it was asked and answers as
// told: whether it reports the item enabled afterwards, or fails.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/src/autostart.hpp"
#include "base/src/result.hpp"

namespace kelvro_testing {

class FakeAutostart final : public kelvro_platform::Autostart {
 public:
  // What is_enabled answers; none: whatever was last asked.
  std::optional<bool> reported;
  std::optional<std::string> enable_error;
  std::optional<std::string> query_error;

  kelvro_base::Status<std::string> enable(bool on) override {
    std::lock_guard held(mu_);
    asked_.push_back(on);
    if (enable_error) return kelvro_base::fail(*enable_error);
    state_ = on;
    return {};
  }
  kelvro_base::Result<bool, std::string> is_enabled() override {
    std::lock_guard held(mu_);
    if (query_error) return kelvro_base::fail(*query_error);
    return reported.value_or(state_);
  }
  std::vector<bool> asked() {
    std::lock_guard held(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  bool state_ = false;
  std::vector<bool> asked_;
};

}  // namespace kelvro_testing
