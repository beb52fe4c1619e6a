// A Notifier that shows nothing: it keeps every notification it is asked to
// show and fails those the test tells it to, so the callers' choices of what
// to show, and what they do when showing fails, can be checked.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/src/error.hpp"
#include "app/shell/src/notify.hpp"
#include "base/src/result.hpp"

namespace kelvro_testing {

class ScriptedNotifier final : public kelvro_shell::Notifier {
 public:
  struct Call {
    kelvro_shell::NoticeKind kind;
    std::string body;
    friend bool operator==(const Call&, const Call&) = default;
  };

  // Every call fails with a Notification error carrying `detail`, or none
  // does (nullopt).
  void fail_with(std::optional<std::string> detail) {
    std::lock_guard<std::mutex> held(mu_);
    failure_ = std::move(detail);
  }

  // Runs inside every call, before it is answered (for example to look at
  // what the caller had done by then). Set before the notifier is shared.
  void on_call(std::function<void(const Call&)> hook) { hook_ = std::move(hook); }

  kelvro_base::Status<kelvro_shell::ShellError> try_notify(kelvro_shell::NoticeKind kind,
                                                           std::string_view body) override {
    Call call{kind, std::string(body)};
    if (hook_) hook_(call);
    std::lock_guard<std::mutex> held(mu_);
    calls_.push_back(std::move(call));
    if (failure_) return kelvro_base::fail(kelvro_shell::ShellError::notification(*failure_));
    return {};
  }

  // Every call so far, failed ones included, in order.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> held(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
  std::function<void(const Call&)> hook_;
};

}  // namespace kelvro_testing
