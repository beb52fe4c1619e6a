// System notifications: how a run's result reaches a user whose window is
// usually hidden. Which result asks for which notice is the outcome
// description's business and suppressing repeats is the run service's; the
// showing is the platform's. Here: the fixed title of each kind of notice and
// the one interface the scheduler and the commands notify through.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/src/notify.hpp"
#include "app/shell/src/error.hpp"
#include "app/shell/src/outcome.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

// One fixed title per kind; titles are neither translated nor configurable.
constexpr std::string_view notice_title(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Alarm:
      return "Kelvro 경보";
    case NoticeKind::ReauthRequired:
      return "Kelvro 구독 인증 필요";
    case NoticeKind::RebalanceDone:
      return "Kelvro 리밸런싱 완료";
  }
  return "Kelvro";
}

// Called from the scheduler thread and from command threads, possibly at
// once: implementations keep no state that needs a lock of ours. A failure is
// a Notification error; callers log it and go on, nothing is retried.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual kelvro_base::Status<ShellError> try_notify(NoticeKind kind, std::string_view body) = 0;
};

// The desktop's notifications: each kind under its title, and the
// platform's failure text as the Notification error's detail.
class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(
      std::chrono::milliseconds timeout = kelvro_platform::SystemNotifier::kDefaultTimeout);

  // Blocking D-Bus traffic: never from a UI thread. Safe from several
  // threads at once.
  kelvro_base::Status<ShellError> try_notify(NoticeKind kind, std::string_view body) override;

 private:
  kelvro_platform::SystemNotifier system_;
};

// Says "[모의투자]" before every notice while `demo_trading` answers true, so
// a rehearsal's result is never taken for the real account's; otherwise the
// notice goes to `inner` unchanged.
class EnvironmentNotifier final : public Notifier {
 public:
  EnvironmentNotifier(std::shared_ptr<Notifier> inner, std::function<bool()> demo_trading);
  kelvro_base::Status<ShellError> try_notify(NoticeKind kind, std::string_view body) override;

 private:
  std::shared_ptr<Notifier> inner_;
  std::function<bool()> demo_trading_;
};

}  // namespace kelvro_shell
