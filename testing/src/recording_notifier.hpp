// A notifier that remembers every notice handed to it, in order, and can be
// told to fail: what the runs asked to show, without a desktop.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/src/error.hpp"
#include "app/shell/src/notify.hpp"
#include "app/shell/src/outcome.hpp"
#include "base/src/result.hpp"

namespace kelvro_testing {

class RecordingNotifier final : public kelvro_shell::Notifier {
 public:
  // Every try_notify fails with this error once set (the notice is still
  // recorded: it was asked for).
  void fail_with(std::optional<kelvro_shell::ShellError> error) {
    std::lock_guard<std::mutex> held(mu_);
    failure_ = std::move(error);
  }

  kelvro_base::Status<kelvro_shell::ShellError> try_notify(kelvro_shell::NoticeKind kind,
                                                           std::string_view body) override {
    std::lock_guard<std::mutex> held(mu_);
    shown_.push_back(kelvro_shell::Notice{kind, std::string(body)});
    if (failure_) return kelvro_base::fail(*failure_);
    return {};
  }

  std::vector<kelvro_shell::Notice> shown() const {
    std::lock_guard<std::mutex> held(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<kelvro_shell::Notice> shown_;
  std::optional<kelvro_shell::ShellError> failure_;
};

}  // namespace kelvro_testing
