// A process running an execution cycle is killed with SIGKILL at each step
// in turn; a new engine over the same journal must then do the safe thing.
//
// The test binary runs itself as the child (the EngineCrashChild test, which
// does nothing unless the parent set its environment).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"
#include "base/src/log.hpp"

extern char** environ;

namespace {

using namespace engine_fakes;
using kelvro_core::CoreError;
using kelvro_core::PollOutcome;

const auto kNow = at_noon("2026-05-04");
constexpr const char* kDirVar = "KELVRO_ENGINE_CHILD_DIR";
constexpr const char* kModeVar = "KELVRO_ENGINE_CHILD_MODE";
constexpr int kReadyFd = 3;  // the child's "ready" line; its stdout is discarded

// ---- the child ----

// Modes: "kill-log:<message>" dies when the engine logs that step;
// "kill-order" dies after the first order of the run was placed; "hold"
// keeps the engine open until its standard input closes.
TEST(EngineCrashChild, Run) {
  const char* dir = std::getenv(kDirVar);
  const char* mode_text = std::getenv(kModeVar);
  if (dir == nullptr || mode_text == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  const std::string mode = mode_text;

  auto broker = std::make_shared<BrokerScript>();
  auto source = std::make_shared<SourceScript>();
  source->current = signed_artifact({});
  auto engine = kelvro_core::KelvroCore::open_for_account(
      std::filesystem::path(dir) / "kelvro.db", std::make_unique<ScriptedBroker>(broker),
      std::make_unique<ScriptedSource>(source), verification_key(), test_account());
  if (!engine) _exit(10);

  if (mode == "hold") {
    if (::write(kReadyFd, "ready\n", 6) != 6) _exit(11);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);
  }
  if (mode == "kill-order") {
    broker->after_order = [](const std::string&, std::size_t index) {
      if (index == 0) ::raise(SIGKILL);
    };
  } else if (mode.rfind("kill-log:", 0) == 0) {
    static std::string step;
    step = mode.substr(std::strlen("kill-log:"));
    kelvro_base::log::set_sink([](const kelvro_base::log::Record& r) {
      if (r.target == "kelvro_core::engine" && r.message == step) ::raise(SIGKILL);
    });
  }
  auto r = engine->run_cycle(kNow);
  // Not killed: the step was never reached.
  _exit(r.has_value() ? 20 : 21);
}

// ---- the parent ----

std::string self_exe() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  EXPECT_GT(n, 0);
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // its standard input
  int from_child = -1;  // its ready line
};

Child spawn_child(const std::filesystem::path& dir, const std::string& mode) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], kReadyFd);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The child never writes a test report of its own.
    if (std::strncmp(*e, "KELVRO_ENGINE_CHILD_", 20) == 0 ||
        std::strncmp(*e, "GTEST_OUTPUT=", 13) == 0)
      continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kDirVar) + "=" + dir.string());
  env_text.push_back(std::string(kModeVar) + "=" + mode);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = self_exe();
  std::string filter = "--gtest_filter=EngineCrashChild.Run";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  Child c;
  int rc = posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.to_child = in[1];
  c.from_child = out[0];
  return c;
}

int wait_for(Child& c) {
  int status = 0;
  EXPECT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  if (c.to_child >= 0) ::close(c.to_child);
  if (c.from_child >= 0) ::close(c.from_child);
  return status;
}

struct CrashRow {
  const char* name;
  std::string mode;
  bool intent_committed;  // the kill came after the intent's commit
  bool reconciled;        // ... and after the reconciliation row
};

TEST(EngineCrash, KilledAtEachStepTheNextEngineDoesTheSafeThing) {
  const std::vector<CrashRow> rows = {
      {"after the preflight", "kill-log:preflight passed", false, false},
      {"right after the intent commit", "kill-log:intent committed", true, false},
      {"during placement", "kill-order", true, false},
      {"after the reconciliation row, before the anchor", "kill-log:reconciliation recorded", true,
       true},
  };
  for (const CrashRow& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    const std::string hash = rig.serve({});
    Child child = spawn_child(rig.base_path().parent_path(), row.mode);
    int status = wait_for(child);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "child exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    // The dead engine's lock is gone with it.
    auto& engine = rig.open();
    const auto later = kNow + std::chrono::minutes(5);

    if (!row.intent_committed) {
      // Nothing behind: the next cycle executes the artifact normally.
      EXPECT_TRUE(rig.events().empty());
      EXPECT_TRUE(engine.pending().empty());
      auto r = engine.run_cycle(later);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
      EXPECT_EQ(rig.broker->count("place_orders"), 1u);
      EXPECT_EQ(rig.events(), (std::vector<std::string>{"INTENT", "RECONCILED"}));
      EXPECT_EQ(rig.anchor("balanced"), hash);
      continue;
    }

    if (row.reconciled) {
      // Executed (reconciled) but the anchor never moved: the artifact is
      // not traded again.
      EXPECT_EQ(rig.events(), (std::vector<std::string>{"INTENT", "RECONCILED"}));
      EXPECT_TRUE(engine.pending().empty());
      EXPECT_EQ(rig.anchor("balanced"), std::nullopt);
      auto r = engine.run_cycle(later);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::AlreadyExecuted);
      EXPECT_TRUE(rig.broker->calls.empty());
      continue;
    }

    // Pending: the intent is in the journal, no order is placed again until
    // the user resets.
    EXPECT_EQ(rig.events(), std::vector<std::string>{"INTENT"});
    EXPECT_EQ(engine.pending(), std::vector<std::string>{hash});
    for (int i = 0; i < 2; ++i) {
      auto r = engine.run_cycle(later + std::chrono::minutes(5 * i));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
    }
    auto& reopened = rig.open();  // a second restart changes nothing
    auto blocked = reopened.run_cycle(later + std::chrono::minutes(15));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), CoreError::Kind::PendingIntents);
    EXPECT_EQ(rig.broker->count("place_orders"), 0u);
    EXPECT_EQ(rig.broker->count("prepare"), 0u);

    auto reset = reopened.abandon_pending(later + std::chrono::minutes(20));
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(*reset, 1u);
    auto r = reopened.run_cycle(later + std::chrono::minutes(25));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->outcome.kind, PollOutcome::Kind::Executed);
    // The first intent is still there, aborted by the reset, never lost.
    SideConnection c(rig.journal_file());
    EXPECT_EQ(c.column("SELECT seq || ':' || event FROM intent_log WHERE artifact_hash = '" + hash +
                       "' ORDER BY seq"),
              (std::vector<std::string>{"1:INTENT", "2:INTENT", "3:RECONCILED"}));
    EXPECT_EQ(c.column("SELECT intent_seq FROM intent_abort"), std::vector<std::string>{"1"});
  }
}

TEST(EngineCrash, AnEngineInAnotherProcessHoldsTheJournal) {
  EngineRig rig;
  rig.serve({});
  Child child = spawn_child(rig.base_path().parent_path(), "hold");
  char buf[6];
  ASSERT_EQ(::read(child.from_child, buf, sizeof buf), 6);
  ASSERT_EQ(std::string(buf, 6), "ready\n");

  auto busy = rig.try_open();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().as<kelvro_core::StoreError>()->kind,
            kelvro_core::StoreError::Kind::EngineBusy);

  ::close(child.to_child);
  child.to_child = -1;
  int status = wait_for(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto free = rig.try_open();
  ASSERT_TRUE(free.has_value()) << free.error().display();
}

}  // namespace
