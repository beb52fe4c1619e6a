// The engine lock: one engine per journal, within a process and across
// processes; stores that only read or bind the account are not held back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/core/src/store.hpp"
#include "app/core/tests/support/store_testing.hpp"

namespace {

using kelvro_core::AccountMasked;
using kelvro_core::Store;
using kelvro_core::StoreError;
using namespace store_testing;

const std::string kBusyPrefix =
    "다른 실행 엔진이 이미 이 실행 기록을 사용 중입니다 — 동시 실행 거부 (데이터 보존): ";

// Tries to become the engine of `file` in a fresh child process; returns
// "locked" or the error text.
std::string engine_attempt_in_child(const fs::path& file) {
  return in_child(
      [&]() -> std::string {
        auto s = Store::open(file);
        if (!s) return s.error().display();
        auto l = s->lock_for_engine();
        return l ? "locked" : l.error().display();
      },
      /*unprivileged=*/false);
}

TEST(EngineLock, SecondEngineInTheSameProcessFailsAtOnce) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  auto first = Store::open(file);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->holds_engine_lock());
  ASSERT_TRUE(first->lock_for_engine());
  EXPECT_TRUE(first->holds_engine_lock());
  EXPECT_TRUE(first->lock_for_engine());  // again: no-op
  EXPECT_TRUE(fs::exists(Store::engine_lock_path(file)));
  EXPECT_EQ(Store::engine_lock_path(file), dir / "kelvro.db.lock");

  auto second = Store::open(file);
  ASSERT_TRUE(second);
  auto refused = second->lock_for_engine();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::EngineBusy);
  EXPECT_EQ(refused.error().display(), kBusyPrefix + file.string());
  EXPECT_FALSE(second->holds_engine_lock());

  // Stores that only read or bind the account still work meanwhile.
  EXPECT_TRUE(second->pending_intents());
  ASSERT_TRUE(second->put_account_masked({"1", "okx", "1", "k"}));

  // The lock moves with its store and ends with it.
  Store moved = std::move(*first);
  EXPECT_TRUE(moved.holds_engine_lock());
  EXPECT_EQ(second->lock_for_engine().error().kind, StoreError::Kind::EngineBusy);
  { Store gone = std::move(moved); }
  ASSERT_TRUE(second->lock_for_engine());
  EXPECT_TRUE(fs::exists(Store::engine_lock_path(file)));  // never removed
}

TEST(EngineLock, SeparateJournalsDoNotShareTheLock) {
  TempDir dir;
  const AccountMasked a{"1", "okx", "1", "k"};
  const AccountMasked b{"2", "okx", "2", "k"};
  auto sa = Store::open_for_account(dir / "kelvro.db", a);
  auto sb = Store::open_for_account(dir / "kelvro.db", b);
  ASSERT_TRUE(sa && sb);
  EXPECT_TRUE(sa->lock_for_engine());
  EXPECT_TRUE(sb->lock_for_engine());
  // Binding the account again while its engine runs is fine.
  EXPECT_TRUE(Store::open_for_account(dir / "kelvro.db", a));
}

TEST(EngineLock, OtherProcessIsRefusedWhileHeldAndAdmittedAfter) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  {
    auto engine = Store::open(file);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->lock_for_engine());
    EXPECT_EQ(engine_attempt_in_child(file), kBusyPrefix + file.string());
  }
  EXPECT_EQ(engine_attempt_in_child(file), "locked");
}

TEST(EngineLock, ProcessKilledWhileHoldingTheLockReleasesIt) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  ASSERT_TRUE(Store::open(file));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = Store::open(file);
    char c = (s && s->lock_for_engine()) ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');

  auto mine = Store::open(file);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->lock_for_engine().error().kind, StoreError::Kind::EngineBusy);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(mine->lock_for_engine());
}

TEST(EngineLock, LockFileThatCannotBeOpened) {
  TempDir dir;
  auto file = dir / "kelvro.db";
  fs::create_directory(Store::engine_lock_path(file));  // something else stands there
  auto s = Store::open(file);
  ASSERT_TRUE(s);
  auto r = s->lock_for_engine();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::EngineLock);
  EXPECT_EQ(r.error().display(),
            "실행 기록 잠금 실패(" + Store::engine_lock_path(file).string() + "): Is a directory");
  EXPECT_FALSE(s->holds_engine_lock());
}

}  // namespace
