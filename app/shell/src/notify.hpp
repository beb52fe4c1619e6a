// System notifications: how a run's result reaches a user whose window is
// usually hidden. Which result asks for which notice is the outcome
// description's business and suppressing repeats is the run service's; this
// is only the showing.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "app/shell/src/error.hpp"
#include "app/shell/src/outcome.hpp"
#include "base/src/result.hpp"

namespace kelvro_shell {

// The application name every notification is shown under.
inline constexpr std::string_view kNotificationAppName = "Kelvro";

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

// The desktop's notification service (org.freedesktop.Notifications on the
// session bus). GLib is loaded on the first notification, not with the
// program, so the command line and the simulators never load it.
class SystemNotifier final : public Notifier {
 public:
  // A notification daemon that stops answering must not hold the scheduler
  // or a command: past this much time the call fails.
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit SystemNotifier(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~SystemNotifier() override;
  SystemNotifier(const SystemNotifier&) = delete;
  SystemNotifier& operator=(const SystemNotifier&) = delete;

  // Blocking D-Bus traffic: never from a UI thread. No session bus, no
  // notification service on it, its refusal and the time-out are all
  // Notification errors with GLib's text. Safe from several threads at once.
  kelvro_base::Status<ShellError> try_notify(NoticeKind kind, std::string_view body) override;

 private:
  struct Bus;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace kelvro_shell
