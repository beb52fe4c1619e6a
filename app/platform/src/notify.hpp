// System notifications: a title and a body shown by the desktop's
// notification service. Which result asks for which notice, and under which
// title, is the shell's business; this is only the showing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace kelvro_platform {

// The application name every notification is shown under.
inline constexpr std::string_view kNotificationAppName = "Kelvro";

// The desktop's notification service (org.freedesktop.Notifications on the
// session bus). GLib is loaded on the first notification, not with the
// program, so the command line and the simulators never load it.
class SystemNotifier {
 public:
  // A notification daemon that stops answering must not hold the scheduler
  // or a command: past this much time the call fails.
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  explicit SystemNotifier(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~SystemNotifier();
  SystemNotifier(const SystemNotifier&) = delete;
  SystemNotifier& operator=(const SystemNotifier&) = delete;

  // Blocking D-Bus traffic: never from a UI thread. No session bus, no
  // notification service on it, its refusal and the time-out all fail with
  // GLib's text (or what the deadline did). Safe from several threads at
  // once.
  kelvro_base::Status<std::string> show(std::string_view title, std::string_view body);

 private:
  struct Bus;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace kelvro_platform
