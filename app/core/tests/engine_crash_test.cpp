// A process running an execution cycle is killed with SIGKILL at each step
// in turn; a new engine over the same journal must then do the safe thing.
//
// The test binary runs itself as the child (the EngineCrashChild test, which
// does nothing unless the parent set its environment). The child says
// "ready" on its standard output, among GoogleTest's own lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/src/engine.hpp"
#include "app/core/tests/support/engine_fakes.hpp"
#include "base/src/log.hpp"
#include "testing/src/process.hpp"

namespace {

using namespace engine_fakes;
using kelvro_core::CoreError;
using kelvro_core::PollOutcome;

const auto kNow = at_noon("2026-05-04");
constexpr const char* kDirVar = "KELVRO_ENGINE_CHILD_DIR";
constexpr const char* kModeVar = "KELVRO_ENGINE_CHILD_MODE";

// ---- the child ----

// Modes: "kill-log:<message>" dies when the engine logs that step;
// "kill-order" dies after the first order of the run was placed
// ("kill-order-recorded": of a run recorded in the history); "hold"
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
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) _exit(11);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);
  }
  if (mode == "kill-order" || mode == "kill-order-recorded") {
    broker->after_order = [](const std::string&, std::size_t index) {
      if (index == 0) ::raise(SIGKILL);
    };
    if (mode == "kill-order-recorded" && !engine->begin_recorded_run("manual", kNow)) _exit(12);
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

// The child runs this test binary's EngineCrashChild test with its standard
// input held open (the "hold" mode's signal to end).
kelvro_base::Result<kelvro_testing::Process, std::string> spawn_child(
    const std::filesystem::path& dir, const std::string& mode) {
  kelvro_testing::ProcessSpec spec;
  spec.argv = {self_exe(), "--gtest_filter=EngineCrashChild.Run"};
  spec.env = {{kDirVar, dir.string()}, {kModeVar, mode}};
  spec.unset_env = {"GTEST_OUTPUT"};  // the child never writes a test report of its own
  spec.keep_stdin_open = true;
  return kelvro_testing::Process::start(spec);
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
    auto child = spawn_child(rig.base_path().parent_path(), row.mode);
    ASSERT_TRUE(child.has_value()) << child.error();
    auto ended = child->wait();
    ASSERT_EQ(ended.signal, SIGKILL) << "child exit status " << ended.exit_code;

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

TEST(EngineCrash, AKillBetweenOrdersLeavesTheRunInTheHistoryAndRecoveryCompletesItsFill) {
  EngineRig rig;
  const std::string hash = rig.serve({});
  auto child = spawn_child(rig.base_path().parent_path(), "kill-order-recorded");
  ASSERT_TRUE(child.has_value()) << child.error();
  auto ended = child->wait();
  ASSERT_EQ(ended.signal, SIGKILL) << "child exit status " << ended.exit_code;

  auto& engine = rig.open();
  auto runs = engine.store().run_history(10);
  ASSERT_TRUE(runs) << runs.error().display();
  ASSERT_EQ(runs->size(), 1u);
  const auto& run = runs->front();
  EXPECT_EQ(run.trigger, "manual");
  EXPECT_EQ(run.artifact_hash, hash);
  EXPECT_EQ(run.outcome, std::string(kelvro_core::kRunInterrupted));
  EXPECT_EQ(run.finished_at, std::nullopt);
  // The first order was journaled before it went out; the second never was.
  ASSERT_EQ(run.orders.size(), 1u);
  EXPECT_EQ(run.orders[0].symbol, "AAPL");
  EXPECT_EQ(run.orders[0].state, "sent");

  const std::string cl = run.orders[0].client_order_id;
  kelvro_brokers::OrderReport report;
  report.client_order_id = cl;
  report.state = "filled";
  report.filled_quantity = dec("3");
  report.average_price = dec("150.25");
  report.fee = dec("-0.003");
  report.fee_currency = "XAAPL";
  rig.broker->order_reports[cl] = report;
  auto r = engine.run_cycle(kNow + std::chrono::minutes(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::PendingIntents);
  auto after = engine.store().run_history(10).value();
  ASSERT_EQ(after.front().orders.size(), 1u);
  EXPECT_EQ(after.front().orders[0].state, "filled");
  EXPECT_EQ(after.front().orders[0].filled_quantity, "3");
  EXPECT_EQ(after.front().orders[0].average_price, "150.25");
  EXPECT_EQ(after.front().orders[0].fee, "-0.003");
  EXPECT_EQ(after.front().orders[0].fee_currency, "XAAPL");
}

TEST(EngineCrash, AnEngineInAnotherProcessHoldsTheJournal) {
  EngineRig rig;
  rig.serve({});
  auto child = spawn_child(rig.base_path().parent_path(), "hold");
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->wait_for_output("ready\n", std::chrono::seconds(60)));

  auto busy = rig.try_open();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().as<kelvro_core::StoreError>()->kind,
            kelvro_core::StoreError::Kind::EngineBusy);

  child->close_stdin();
  auto ended = child->wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  auto free = rig.try_open();
  ASSERT_TRUE(free.has_value()) << free.error().display();
}

}  // namespace
