// The read-only views over a real engine that trades at the simulated
// exchange: the state query that must never wait for a running cycle and
// takes the alarm once, and the portfolio and positions as the exchange
// reports them.
#include "app/shell/src/views.hpp"

#include <gtest/gtest.h>

#include "app/shell/tests/support/simulated_setup.hpp"

namespace {

using namespace shell_test;

// ---- the state query ----

TEST(GetAppState, ReportsTheEngineAndTheSchedulerAndTakesTheAlarmOnce) {
  // Each test builds its own setup, so alarms, runs and clock offsets left by one test cannot show
  // up in another.
  SimulatedSetup s;
  s.scheduler.auto_rebalance = true;
  s.scheduler.set_budget_cap("150.00");
  s.publish();
  // The service will answer with an artifact that names a symbol twice, which the engine refuses.
  // That refusal is what raises the alarm the first query has to carry.
  s.signal->set_fault(kLatestPath, kelvro_signal_sim::Fault::with_rule(
                                       kelvro_signal_sim::RuleBreak::DuplicateSymbol));
  s.with_engine([](kelvro_core::KelvroCore& engine) {
    // The cycle counts as successful even though its artifact was refused: the refusal shows only
    // in the alarm. The assertion sits in a lambda, so a failure here leaves the lambda and not
    // the test.
    ASSERT_TRUE(engine.run_cycle(std::chrono::system_clock::now()));
  });

  auto first = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), false);
  ASSERT_TRUE(first) << first.error();
  // No last cycle is reported although one has just run, because it ran on the engine directly and
  // not through `s.runs`. The final 0 is the clock offset: measured and equal, unlike the nullopt
  // of an engine that has never measured it.
  EXPECT_EQ(*first, (AppStateDto{true, "idle", 0, AlarmDto{"artifact_invalid", kDuplicate}, true,
                                 "150.00", std::nullopt, false, "global", false, 0}));
  // The last argument is passed through as `signed_in`, so it is flipped here to show that it
  // follows the caller.
  auto second = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->alarm, std::nullopt) << "the first query took it";
  EXPECT_TRUE(second->signed_in);

  // A manual run shows up as the last cycle; an unconfirmed run is counted.
  s.signal->clear_faults();
  // A 500 to an order does not say whether the exchange took it, so the run can neither be called
  // done nor undone. That is what makes it count in `recovery_pending` below.
  s.okx.script_fault({"POST", kOrderPath, 100, kelvro_okx_sim::Fault::status_code(500)});
  // A failed run still has to be recorded in `s.runs`, since the comparison below dereferences
  // `s.runs.last()`.
  ASSERT_FALSE(kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false));
  auto third = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->state, "idle");
  EXPECT_EQ(third->recovery_pending, 1u);
  // Has to be fatal: the lines below look inside `last_cycle`.
  ASSERT_TRUE(third->last_cycle.has_value());
  EXPECT_EQ(third->last_cycle, kelvro_shell::cycle_dto(*s.runs.last()));
  EXPECT_EQ(third->last_cycle->trigger, "manual");
  EXPECT_EQ(third->last_cycle->outcome, "error");
}

// A computer clock two hours off the exchange's, either way: the run still
// trades, each order once, and the state tells the page how far off the
// clock is (exchange minus computer), in its place after the environment.
TEST(GetAppState, ReportsTheExchangeClockOffsetOnceMeasured) {
  for (int ahead : {2, -2}) {
    SCOPED_TRACE(ahead);
    // A new setup for each direction, because the first query must see an engine that has not
    // measured the offset yet.
    SimulatedSetup s;
    auto before = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->clock_offset_seconds, std::nullopt) << "never measured";

    const auto offset = std::chrono::hours(ahead);
    s.okx.set_clock_offset(offset);
    // The artifact is dated by the exchange's day, not the computer's. With the exchange two hours
    // ahead, 23:00 here is already 01:00 of the next day there, and two hours behind, 01:00 here
    // is still the day before.
    const auto exchange_today =
        kelvro_base::CalendarDate::of(std::chrono::system_clock::now() + offset);
    kelvro_signal_sim::ArtifactSpec artifact;
    artifact.holdings = {{"AAPL", "0.5"}, {"MSFT", "0.5"}};
    artifact.effective_from = exchange_today.to_string();
    artifact.as_of = exchange_today.plus_days(-1).to_string();
    s.signal->publish(kStrategy, artifact);

    auto run = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->outcome, "executed");
    EXPECT_EQ(s.okx.orders().size(), 2u);
    // Counts requests as well as orders: a repeated POST that the exchange turned down would leave
    // two orders but raise this count.
    EXPECT_EQ(s.okx.request_count("POST", kOrderPath), 2u);

    auto state = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->clock_offset_seconds.has_value());
    // About +7200 or -7200 seconds. The two seconds of slack cover the time that passes and the
    // rounding to whole seconds, while a wrong sign would miss by four hours.
    EXPECT_NEAR(static_cast<double>(*state->clock_offset_seconds), ahead * 3600.0, 2.0);
    auto json = kelvro_shell::to_json(*state);
    // Its place is after the keys that came before it, ahead of those of the key.
    std::vector<std::string> keys;
    // Iteration has to yield the keys in the order they were written, so this also fails if the
    // JSON type sorts its keys.
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // The whole list is compared, so a new key in the state has to be added here at its exact
    // place.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "configured", "state", "recovery_pending", "alarm", "auto_rebalance",
                        "budget_cap_usdt", "last_cycle", "signed_in", "okx_region",
                        "okx_demo_trading", "clock_offset_seconds", "okx_key_stored",
                        "okx_account_label", "okx_last_read_at"}));
    EXPECT_EQ(json["clock_offset_seconds"], *state->clock_offset_seconds);
  }
}

// Polls the state `calls_for` long while the handle is busy; every answer
// must be "running" and come at once. Returns the slowest call.
std::chrono::microseconds poll_while_busy(SimulatedSetup& s, std::chrono::milliseconds calls_for,
                                          int& calls) {
  using clock = std::chrono::steady_clock;
  std::chrono::microseconds slowest{0};
  const auto until = clock::now() + calls_for;
  while (clock::now() < until) {
    // Only the query is timed; the checks and the pause below stay outside the measurement.
    const auto before = clock::now();
    auto state = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - before);
    slowest = std::max(slowest, took);
    ++calls;
    EXPECT_TRUE(state) << state.error();
    // A fatal assertion cannot be used in a function that returns a value, so a failed query is
    // recorded above and the loop left here, before `*state` is read.
    if (!state) break;
    // Compares every field, so callers must come with an untouched scheduler (no rebalancing, no
    // cap) and no finished run; otherwise the comparison fails for reasons unrelated to waiting.
    EXPECT_EQ(*state, (AppStateDto{true, "running", 0, std::nullopt, false, std::nullopt,
                                   std::nullopt, true, "global", false, std::nullopt}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return slowest;
}

// Far above what a query that does not wait takes, far below the 2 s the
// holders keep the engine: a query that waited would blow it at once.
constexpr auto kAtOnce = std::chrono::milliseconds(50);

TEST(GetAppState, AnswersRunningAtOnceWhileAnotherThreadHoldsTheEngine) {
  SimulatedSetup s;
  std::promise<void> held;
  std::thread holder([&] {
    // The guard lives until the lambda returns, so the engine stays held through the whole sleep.
    auto guard = s.handle.lock();
    held.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  // Without this wait the first poll could come before the lock is taken and see "idle".
  held.get_future().wait();
  int calls = 0;
  // Polls for 1.5 s of the 2 s hold; the remaining half second keeps a late last poll from running
  // into the release.
  const auto slowest = poll_while_busy(s, std::chrono::milliseconds(1500), calls);
  // Once joined, the guard is gone, so the query below must find the engine free.
  holder.join();
  std::cout << "state queries while the engine was held: " << calls << ", slowest took "
            << slowest.count() << " us\n";
  // Guards against passing on too few samples: a query that waited for the holder would end the
  // polling after about one call.
  EXPECT_GT(calls, 10);
  EXPECT_LT(slowest, kAtOnce);

  auto after = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->state, "idle");
}

TEST(GetAppState, AnswersRunningAtOnceDuringAManualRun) {
  SimulatedSetup s;
  const std::string hash = s.publish();
  // The service keeps the run waiting for its artifact.
  s.signal->set_fault(kLatestPath,
                      kelvro_signal_sim::Fault::with_delay(std::chrono::milliseconds(2000)));
  // `done` is read while the run is going and so is atomic. `answer` needs no lock because it is
  // read only after the join.
  std::atomic<bool> done{false};
  std::optional<kelvro_base::Result<RunOutcomeDto, ShellError>> answer;
  std::thread run([&] {
    answer = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, false);
    done = true;
  });
  // Until the run has the engine the query may still see it idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool running = false;
  // Ends on the first "running", when the run finishes early, or at the deadline, so a run that
  // never takes the engine cannot hang the test.
  while (!running && !done && std::chrono::steady_clock::now() < deadline) {
    auto state = kelvro_shell::get_app_state(s.handle, s.scheduler, s.runs.last_run(), true);
    running = state && state->state == "running";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!running) {
    // The thread must be joined before FAIL returns from the test: destroying a joinable
    // `std::thread` terminates the process.
    run.join();
    FAIL() << "never saw the run in progress";
  }
  int calls = 0;
  // One second of polling fits inside the two seconds the service delays its answer, so the run
  // should still be waiting when the polling ends.
  const auto slowest = poll_while_busy(s, std::chrono::milliseconds(1000), calls);
  // Not fatal on purpose, since returning here would skip the join.
  EXPECT_FALSE(done) << "the run ended while it was expected to be in progress";
  run.join();
  std::cout << "state queries during the manual run: " << calls << ", slowest took "
            << slowest.count() << " us\n";
  EXPECT_LT(slowest, kAtOnce);
  ASSERT_TRUE(answer.has_value());
  // Two layers: the optional says that the thread stored an answer, the result inside it whether
  // the run succeeded.
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_EQ(**answer, (RunOutcomeDto{"executed", hash, kExecuted, std::nullopt}));
}

// ---- portfolio and positions ----

TEST(Portfolio, HoldingsAsTheExchangeReportsThem) {
  SimulatedSetup s;
  // The exchange's own answer, its numbers written with the scales they
  // have there; no value is given for one holding, and none is made up.
  s.okx.script_fault(
      {"GET", "/api/v5/account/balance", 100,
       kelvro_okx_sim::Fault::raw(
           200, R"({"code":"0","msg":"","data":[{"totalEq":"1270.5000","details":[)"
                R"({"ccy":"USDT","availBal":"1000.50","frozenBal":"0","eqUsd":"1000.50"},)"
                R"({"ccy":"XAAPL","availBal":"2.50000000","frozenBal":"0","eqUsd":""},)"
                R"({"ccy":"XMSFT","availBal":"1.10","frozenBal":"0.00","eqUsd":"220.000"}]}]})")});

  // The exchange's XAAPL and XMSFT appear as AAPL and MSFT, an empty `eqUsd` becomes no value
  // instead of zero, and cash comes last although the exchange lists it first. The weights are
  // empty because no run has set targets.
  const std::vector<PositionDto> expected = {
      {"AAPL", "2.50000000", std::nullopt, "stock", std::nullopt},
      {"MSFT", "1.10", "220.000", "stock", std::nullopt},
      {"현금(USDT)", "1000.50", "1000.50", "cash", std::nullopt},
  };
  auto portfolio = kelvro_shell::get_portfolio(s.handle);
  ASSERT_TRUE(portfolio) << portfolio.error();
  EXPECT_EQ(portfolio->positions, expected);
  EXPECT_EQ(portfolio->currency, "USD");
  // The cash symbol's ")" before a quote would end a plain raw string.
  const std::string json =
      R"j({"positions":[{"symbol":"AAPL","quantity":"2.50000000","value":null,"kind":"stock",)j"
      R"j("target_weight":null},)j"
      R"j({"symbol":"MSFT","quantity":"1.10","value":"220.000","kind":"stock","target_weight":null},)j"
      R"j({"symbol":"현금(USDT)","quantity":"1000.50","value":"1000.50","kind":"cash",)j"
      R"j("target_weight":null}],)j"
      R"j("total_equity":"1270.5000","currency":"USD","next_signal_from":null,"unheld_targets":[]})j";
  // The total is the exchange's `totalEq` and not a sum: the values given add up to 1000.50 +
  // 220.000 = 1220.500, while 1270.5000 is reported. Comparing the text also fixes the key order
  // and the explicit nulls.
  EXPECT_EQ(kelvro_base::dump_compact(kelvro_shell::to_json(*portfolio)), json);

  auto positions = kelvro_shell::get_positions(s.handle);
  ASSERT_TRUE(positions) << positions.error();
  EXPECT_EQ(*positions, expected);
}

TEST(Portfolio, PositionDtoKeepsTheDecimalsAsHeld) {
  struct Row {
    const char* name;
    kelvro_brokers::Position position;
    PositionDto expected;
  };
  // A missing value and a value of zero must stay apart: MSFT has none and gives nullopt, NVDA has
  // "0" and keeps it.
  const std::vector<Row> rows = {
      {"stock with value",
       {"AAPL", dec("0.50000000"), dec("50.00"), false, false},
       {"AAPL", "0.50000000", "50.00", "stock", std::nullopt}},
      {"stock without value",
       {"MSFT", dec("3"), std::nullopt, false, false},
       {"MSFT", "3", std::nullopt, "stock", std::nullopt}},
      {"cash",
       {"현금(USDC+USDT)", dec("10.000"), dec("10.000"), true, false},
       {"현금(USDC+USDT)", "10.000", "10.000", "cash", std::nullopt}},
      {"zero kept with its scale",
       {"NVDA", dec("0.00"), dec("0"), false, false},
       {"NVDA", "0.00", "0", "stock", std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_shell::position_dto(row.position), row.expected);
  }
}

// ---- targets against holdings ----

kelvro_brokers::OrderIntent target(const char* symbol, const char* weight) {
  return {symbol, dec(weight)};
}

TEST(Portfolio, HoldingsMeetTheTargetsInForce) {
  kelvro_core::Portfolio held;
  // The order differs from that of the targets below, so a weight matched by position instead of
  // symbol would land on the wrong holding. In "h1" MSFT is named first, yet its 0.40 belongs to
  // the second row.
  held.positions = {
      {"AAPL", dec("2"), dec("400.00"), false, false},
      {"MSFT", dec("1"), dec("200"), false, false},
      {"OLD", dec("0.001"), dec("0.10"), false, true},
      {"USDT", dec("399.90"), dec("399.90"), true, false},
  };
  // Equals the sum of the values above: 400.00 + 200 + 0.10 + 399.90.
  held.balance = {"USD", dec("1000.00")};
  const auto date = kelvro_base::CalendarDate::from_ymd;

  struct Row {
    const char* name;
    std::optional<kelvro_core::TargetsInForce> targets;
    std::optional<kelvro_base::CalendarDate> last_executed;
    std::vector<std::optional<std::string>> weights;  // per holding, in order
    std::vector<kelvro_shell::UnheldTargetDto> unheld;
    std::optional<std::string> next;
  };
  // Targets and the last executed date vary independently: "h3" is pending and still has a next
  // date from an earlier execution, while "h4" has targets but no date and so no next one.
  const std::vector<Row> rows = {
      {"before any run",
       std::nullopt,
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {},
       std::nullopt},
      {"executed run: weights as stored, a sell-out at zero, cash without",
       kelvro_core::TargetsInForce{
           "h1", {target("MSFT", "0.40"), target("AAPL", "0.6"), target("OLD", "0")}, false},
       date(2026, 4, 1),
       {"0.6", "0.40", "0", std::nullopt},
       {},
       "2026-07-01"},
      {"a symbol the run does not name has none; a named one not held is unheld",
       kelvro_core::TargetsInForce{
           "h2", {target("AAPL", "0.5"), target("NVDA", "0.25"), target("KO", "0.25")}, false},
       date(2026, 12, 31),
       {"0.5", std::nullopt, std::nullopt, std::nullopt},
       {{"NVDA", "0.25"}, {"KO", "0.25"}},
       "2027-01-01"},
      {"pending run's targets; an unheld sell-out is not missing anything",
       kelvro_core::TargetsInForce{"h3", {target("MSFT", "1"), target("GONE", "0")}, true},
       date(2026, 1, 2),
       {std::nullopt, "1", std::nullopt, std::nullopt},
       {},
       "2026-04-01"},
      {"symbols match by exact text only",
       kelvro_core::TargetsInForce{"h4", {target("aapl", "1")}, false},
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {{"aapl", "1"}},
       std::nullopt},
      {"cash never takes a target even when a symbol spells like it",
       kelvro_core::TargetsInForce{"h5", {target("USDT", "1")}, false},
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {{"USDT", "1"}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dto = kelvro_shell::portfolio_dto(held, row.targets, row.last_executed);
    // Fatal because the loop indexes `dto.positions` by the holdings' positions. Each row must
    // likewise give exactly one weight per holding.
    ASSERT_EQ(dto.positions.size(), held.positions.size());
    for (std::size_t i = 0; i < held.positions.size(); ++i) {
      SCOPED_TRACE(held.positions[i].symbol);
      EXPECT_EQ(dto.positions[i].target_weight, row.weights[i]);
      EXPECT_EQ(dto.positions[i].symbol, held.positions[i].symbol);
    }
    // Order counts here: unheld targets are expected in the order the run names them, NVDA before
    // KO.
    EXPECT_EQ(dto.unheld_targets, row.unheld);
    EXPECT_EQ(dto.next_signal_from, row.next);
    EXPECT_EQ(dto.total_equity, "1000.00");
    EXPECT_EQ(dto.currency, "USD");
  }
}

TEST(Portfolio, NextQuarterStartsOnTheFirstDayOfTheFollowingQuarter) {
  const auto date = kelvro_base::CalendarDate::from_ymd;
  // The first and last days of quarters are the edges: 1 January gives 1 April and not itself, and
  // any day from October on moves into the next year.
  const std::vector<std::pair<kelvro_base::CalendarDate, std::string>> rows = {
      {date(2026, 1, 1), "2026-04-01"},  {date(2026, 3, 31), "2026-04-01"},
      {date(2026, 4, 1), "2026-07-01"},  {date(2026, 6, 30), "2026-07-01"},
      {date(2026, 7, 15), "2026-10-01"}, {date(2026, 9, 30), "2026-10-01"},
      {date(2026, 10, 1), "2027-01-01"}, {date(2026, 12, 31), "2027-01-01"},
      {date(2028, 2, 29), "2028-04-01"},
  };
  for (const auto& [day, expected] : rows) {
    SCOPED_TRACE(day.to_string());
    EXPECT_EQ(kelvro_shell::next_quarter_start(day).to_string(), expected);
  }
}

TEST(Portfolio, TargetsFollowTheRunsAtTheSimulatedExchange) {
  SimulatedSetup s;
  auto before = kelvro_shell::get_portfolio(s.handle);
  ASSERT_TRUE(before) << before.error();
  for (const auto& p : before->positions) EXPECT_EQ(p.target_weight, std::nullopt) << p.symbol;
  EXPECT_EQ(before->next_signal_from, std::nullopt);

  // An unconfirmed run: its targets are what the account is measured against.
  s.publish();
  s.leave_an_unconfirmed_run();
  // A fatal assertion inside the helper returns only from the helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  s.okx.clear_faults();
  auto pending = kelvro_shell::get_portfolio(s.handle);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->next_signal_from, std::nullopt) << "nothing executed yet";
  // The test does not fix how much of the unconfirmed run was filled, so it counts AAPL and MSFT
  // on both sides: 2 + 0, 1 + 1 and 0 + 2 are all accepted.
  std::size_t named = 0;
  for (const auto& p : pending->positions) {
    if (p.kind == "cash") {
      EXPECT_EQ(p.target_weight, std::nullopt);
      continue;
    }
    ++named;
    EXPECT_EQ(p.target_weight, "0.5") << p.symbol;
  }
  std::size_t unheld = 0;
  for (const auto& u : pending->unheld_targets) {
    EXPECT_EQ(u.target_weight, "0.5") << u.symbol;
    ++unheld;
  }
  EXPECT_EQ(named + unheld, 2u) << "AAPL and MSFT, held or not";

  // Confirmed after the reset and a new run: both held at their targets.
  auto run = kelvro_shell::manual_run(s.runs, s.handle, &s.notifier, true);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->outcome, "executed");
  auto after = kelvro_shell::get_portfolio(s.handle);
  ASSERT_TRUE(after) << after.error();
  const std::string today =
      kelvro_base::CalendarDate::of(std::chrono::system_clock::now()).to_string();
  // The next date now follows from the run that has just executed, where the pending one gave
  // none.
  EXPECT_EQ(after->next_signal_from,
            kelvro_shell::next_quarter_start(*kelvro_base::CalendarDate::parse(today)).to_string());
  EXPECT_TRUE(after->unheld_targets.empty());
  auto positions = kelvro_shell::get_positions(s.handle);
  ASSERT_TRUE(positions) << positions.error();
  // Equality covers `target_weight` too, so the positions query has to match holdings with targets
  // just as the portfolio does.
  EXPECT_EQ(*positions, after->positions);
  for (const auto& p : *positions) {
    SCOPED_TRACE(p.symbol);
    if (p.symbol == "AAPL" || p.symbol == "MSFT")
      EXPECT_EQ(p.target_weight, "0.5");
    else
      EXPECT_EQ(p.target_weight, std::nullopt);
  }
}

TEST(Portfolio, AnExchangeFailureIsACoreError) {
  SimulatedSetup s;
  for (const char* which : {"portfolio", "positions"}) {
    SCOPED_TRACE(which);
    s.okx.script_fault(
        {"GET", "/api/v5/account/balance", 100, kelvro_okx_sim::Fault::status_code(500)});
    // The two queries return different result types, so only their error is carried out of the
    // branches for the shared checks below.
    std::optional<ShellError> error;
    if (std::string(which) == "portfolio") {
      auto r = kelvro_shell::get_portfolio(s.handle);
      if (!r) error = r.error();
    } else {
      auto r = kelvro_shell::get_positions(s.handle);
      if (!r) error = r.error();
    }
    // Cleared before the fatal check, so the second pass starts with only the fault it scripts
    // itself.
    s.okx.clear_faults();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ShellError::Kind::Core);
    // The detail must open with the prefix that names the broker as the source; the text after it
    // is left open.
    EXPECT_TRUE(std::string(error->detail()).starts_with("브로커: ")) << error->display();
  }
}

}  // namespace
