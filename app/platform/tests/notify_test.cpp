// The system notifier over the session bus, against a stand-in notification
// daemon (tests/support/fake_notification_daemon.py, python3-dbus) that
// records every call. The live tests need a session bus and skip without
// one (set KELVRO_REQUIRE_SECRET_SERVICE=1 to make that a failure), e.g.
//   dbus-run-session -- build/dev/app/platform/platform_notify_test
// The tests without any bus run this program again in a child process with
// no usable bus address, since a process that has connected keeps its bus.
#include "app/platform/src/notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvro_platform::SystemNotifier;

// The shell's three titles, as they are sent.
constexpr const char* kAlarm = "Kelvro 경보";
constexpr const char* kReauth = "Kelvro 구독 인증 필요";
constexpr const char* kDone = "Kelvro 리밸런싱 완료";

constexpr const char* kChildMarker = "KELVRO-NOTIFY-CHILD-PASSED";
constexpr const char* kPython = "/usr/bin/python3";

bool required() {
  const char* v = std::getenv("KELVRO_REQUIRE_SECRET_SERVICE");
  return v && std::string(v) == "1";
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// One Notify call as the daemon recorded it.
struct Seen {
  std::string app_name;
  long long replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::size_t actions = 0;
  std::size_t hints = 0;
  long long expire_timeout = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{app \"" << s.app_name << "\", replaces " << s.replaces_id << ", icon \"" << s.app_icon
      << "\", summary \"" << s.summary << "\", body \"" << s.body << "\", actions " << s.actions
      << ", hints " << s.hints << ", expire " << s.expire_timeout << "}";
}

// What every notification of this application sends besides its title and
// body.
Seen expected(std::string title, std::string body) {
  return Seen{"Kelvro", 0, "", std::move(title), std::move(body), 0, 0, -1};
}

// The stand-in daemon on the session bus, for as long as it lives.
class FakeDaemon {
 public:
  enum class Mode { Answer, Hang };

  explicit FakeDaemon(Mode mode = Mode::Answer) {
    kelvro_testing::ProcessSpec spec;
    spec.argv = {kPython, KELVRO_NOTIFY_DAEMON_SCRIPT, log_.string()};
    if (mode == Mode::Hang) spec.argv.push_back("--hang");
    spec.keep_stdin_open = true;
    auto started = kelvro_testing::Process::start(spec);
    if (!started) {
      ADD_FAILURE() << "cannot start the stand-in daemon: " << started.error();
      return;
    }
    process_.emplace(std::move(*started));
    if (!process_->wait_for_output("ready", 20s)) {
      const auto r = process_->wait();
      ADD_FAILURE() << "the stand-in daemon did not come up: " << r.out << r.err;
      process_.reset();
    }
  }
  ~FakeDaemon() { stop(); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool running() const { return process_.has_value(); }

  // Ends the daemon and waits until it has left the bus.
  void stop() {
    if (!process_) return;
    process_->close_stdin();
    (void)process_->wait();
    process_.reset();
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = kelvro_base::parse_json(line);
      if (!j) {
        ADD_FAILURE() << "bad log line: " << line;
        continue;
      }
      out.push_back(Seen{(*j)["app_name"].get<std::string>(), (*j)["replaces_id"].get<long long>(),
                         (*j)["app_icon"].get<std::string>(), (*j)["summary"].get<std::string>(),
                         (*j)["body"].get<std::string>(), (*j)["actions"].size(),
                         (*j)["hints"].size(), (*j)["expire_timeout"].get<long long>()});
    }
    return out;
  }

 private:
  kelvro_testing::TempDir dir_{"kelvro-notify"};
  fs::path log_ = dir_.path() / "calls.jsonl";
  std::optional<kelvro_testing::Process> process_;
};

class NotifyLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      if (required()) FAIL() << "no session bus";
      GTEST_SKIP() << "no session bus";
    }
    if (::access(kPython, X_OK) != 0) {
      if (required()) FAIL() << kPython << " is missing";
      GTEST_SKIP() << kPython << " is missing";
    }
  }
};

TEST_F(NotifyLive, EachKindWithItsTitleAndTheBodyAsGiven) {
  struct Row {
    const char* name;
    const char* title;
    std::string body;
    std::string sent;
  };
  const std::vector<Row> rows = {
      {"alarm", kAlarm, "잔고 조회 실패: HTTP 500", "잔고 조회 실패: HTTP 500"},
      {"sign-in ended", kReauth, "로그인 세션이 끝났습니다", "로그인 세션이 끝났습니다"},
      {"rebalance done", kDone, "완료", "완료"},
      // Shown all the same: an empty text is no reason to stay silent.
      {"empty body", kAlarm, "", ""},
      // D-Bus carries only valid UTF-8 without NUL; such bytes in a server's
      // text become U+FFFD rather than losing the notification.
      {"broken UTF-8", kAlarm,
       "x\xff"
       "y",
       "x\uFFFDy"},
      {"a NUL byte", kAlarm, std::string("a\0b", 3), "a\uFFFDb"},
  };
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.running());
  SystemNotifier notifier(3s);
  std::vector<Seen> want;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto shown = notifier.show(row.title, row.body);
    EXPECT_TRUE(shown.has_value()) << shown.error();
    want.push_back(expected(row.title, row.sent));
  }
  EXPECT_EQ(daemon.seen(), want);
}

// The scheduler and command threads may notify at the same moment.
TEST_F(NotifyLive, SeveralThreadsAtOnceAllArrive) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.running());
  SystemNotifier notifier(5s);
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!notifier.show(kAlarm, std::to_string(t) + "-" + std::to_string(i)))
          ++failures[static_cast<std::size_t>(t)];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  std::vector<std::string> bodies;
  for (const Seen& s : daemon.seen()) bodies.push_back(s.body);
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) want.push_back(std::to_string(t) + "-" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bodies, want);
}

// Nobody owns the service name: the bus says so at once, long before the
// time-out. A daemon that starts later is found by the same notifier, and
// one that goes away again fails the next call without waiting.
TEST_F(NotifyLive, NoServiceFailsAtOnceAndADaemonStartedLaterIsUsed) {
  // A bus that can start a notification daemon of its own has no "no
  // service" to test.
  const auto activatable =
      kelvro_testing::run_process({kPython, "-c",
                                   "import dbus; print('org.freedesktop.Notifications' in "
                                   "dbus.SessionBus().list_activatable_names())"});
  ASSERT_EQ(activatable.exit_code, 0) << activatable.err;
  if (activatable.out.find("True") != std::string::npos)
    GTEST_SKIP() << "this session bus can start a notification daemon itself";
  SystemNotifier notifier(5s);
  auto before = std::chrono::steady_clock::now();
  auto shown = notifier.show(kAlarm, "x");
  ASSERT_FALSE(shown.has_value());
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos)
      << shown.error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

  {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.running());
    auto later = notifier.show(kDone, "later");
    EXPECT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(daemon.seen(), std::vector<Seen>{expected(kDone, "later")});
  }

  before = std::chrono::steady_clock::now();
  auto gone = notifier.show(kAlarm, "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// A daemon that takes the call and never answers holds the caller only for
// the time-out.
TEST_F(NotifyLive, AHangingDaemonFailsAfterTheTimeOut) {
  FakeDaemon daemon(FakeDaemon::Mode::Hang);
  ASSERT_TRUE(daemon.running());
  SystemNotifier notifier(400ms);
  const auto before = std::chrono::steady_clock::now();
  auto shown = notifier.show(kAlarm, "x");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(shown.has_value());
  EXPECT_FALSE(shown.error().empty());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(daemon.seen(), std::vector<Seen>{expected(kAlarm, "x")});
}

// ---- no session bus at all ----

// Runs only inside the child processes started below, whose environment
// leaves no way to a bus.
TEST(NotifyChild, NoBusIsANotificationErrorAtOnce) {
  if (!std::getenv("KELVRO_NOTIFY_CHILD")) GTEST_SKIP() << "runs in a child process only";
  SystemNotifier notifier(5s);
  for (const char* title : {kAlarm, kDone}) {
    const auto before = std::chrono::steady_clock::now();
    auto shown = notifier.show(title, "x");
    ASSERT_FALSE(shown.has_value());
    EXPECT_FALSE(shown.error().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  }
  if (!::testing::Test::HasFailure()) std::printf("%s\n", kChildMarker);
}

TEST(NotifyNoBus, EveryCallFailsWithANotificationError) {
  kelvro_testing::TempDir runtime{"kelvro-notify-run"};
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
  };
  const std::vector<Row> rows = {
      {"an address where no bus listens",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-bus").string()}},
       {}},
      // Without an address GLib looks in XDG_RUNTIME_DIR, then tries to
      // start a bus for the X display: neither is there.
      {"no address, no bus socket, no display",
       {{"XDG_RUNTIME_DIR", runtime.path().string()}},
       {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kelvro_testing::ProcessSpec spec;
    spec.argv = {self_path(), "--gtest_filter=NotifyChild.*"};
    spec.env = row.env;
    spec.env["KELVRO_NOTIFY_CHILD"] = "1";
    spec.unset_env = row.unset;
    const auto r = kelvro_testing::run_process(spec);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kChildMarker), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
