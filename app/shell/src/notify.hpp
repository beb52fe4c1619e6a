// System notifications: how a run's result reaches a user whose window is
// usually hidden. Which result asks for which notice is the outcome views'
// business and suppressing repeats is the scheduler's; this is only the
// showing.
#pragma once

#include <string_view>

#include "app/shell/src/error.hpp"
#include "app/shell/src/views.hpp"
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

}  // namespace kelvro_shell
