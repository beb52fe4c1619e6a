/*
 * Delivers notices to the desktop, with a wrapper that marks those sent during demo trading. The
 * wrapper forwards to another notifier and returns its result as is.
 */
#include "app/shell/src/notify.hpp"

namespace kelvro_shell {

DesktopNotifier::DesktopNotifier(std::chrono::milliseconds timeout) : system_(timeout) {}

kelvro_base::Status<ShellError> DesktopNotifier::try_notify(NoticeKind kind,
                                                            std::string_view body) {
  auto shown = system_.show(notice_title(kind), body);
  if (!shown) return kelvro_base::fail(ShellError::notification(std::move(shown.error())));
  return {};
}

EnvironmentNotifier::EnvironmentNotifier(std::shared_ptr<Notifier> inner,
                                         std::function<bool()> demo_trading)
    : inner_(std::move(inner)), demo_trading_(std::move(demo_trading)) {}

kelvro_base::Status<ShellError> EnvironmentNotifier::try_notify(NoticeKind kind,
                                                                std::string_view body) {
  // Without an inner notifier the notice is dropped and still counts as success.
  if (!inner_) return {};
  // Asked anew for each notice, so a switch of environment shows from the next one; an empty
  // function means no prefix.
  if (demo_trading_ && demo_trading_())
    return inner_->try_notify(kind, "[모의투자] " + std::string(body));
  return inner_->try_notify(kind, body);
}

}  // namespace kelvro_shell
