#include "app/shell/src/notify.hpp"

namespace kelvro_shell {

DesktopNotifier::DesktopNotifier(std::chrono::milliseconds timeout) : system_(timeout) {}

kelvro_base::Status<ShellError> DesktopNotifier::try_notify(NoticeKind kind,
                                                            std::string_view body) {
  auto shown = system_.show(notice_title(kind), body);
  if (!shown) return kelvro_base::fail(ShellError::notification(std::move(shown.error())));
  return {};
}

}  // namespace kelvro_shell
