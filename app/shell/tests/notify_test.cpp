// The shell's side of notifications: the fixed title of each kind, and the
// desktop notifier's failures as Notification errors. The showing itself
// (the session bus, a stand-in daemon) is tested with the platform.
#include "app/shell/src/notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "testing/src/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kelvro_shell::NoticeKind;
using kelvro_shell::ShellError;

TEST(NoticeTitle, OneFixedTitlePerKind) {
  EXPECT_EQ(kelvro_shell::notice_title(NoticeKind::Alarm), "Kelvro 경보");
  EXPECT_EQ(kelvro_shell::notice_title(NoticeKind::ReauthRequired), "Kelvro 구독 인증 필요");
  EXPECT_EQ(kelvro_shell::notice_title(NoticeKind::RebalanceDone), "Kelvro 리밸런싱 완료");
}

// This process never connects to a bus, so the address set here is the one
// the notifier tries: a socket nobody listens on.
TEST(DesktopNotifier, AFailureToShowIsANotificationError) {
  kelvro_testing::TempDir runtime{"kelvro-notify-run"};
  const std::string address = "unix:path=" + (runtime.path() / "no-bus").string();
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
  kelvro_shell::DesktopNotifier notifier(3s);
  for (NoticeKind kind : {NoticeKind::Alarm, NoticeKind::RebalanceDone}) {
    auto shown = notifier.try_notify(kind, "x");
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().kind(), ShellError::Kind::Notification);
    EXPECT_FALSE(shown.error().detail().empty());
    EXPECT_EQ(shown.error().display(), "알림 전송 실패: " + std::string(shown.error().detail()));
  }
}

}  // namespace
