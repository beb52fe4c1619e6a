// The run history through the run service, over a real engine trading at the
// simulated exchange: who started each run, how it ended, its orders with
// the exchange's fills and fees; then the page's two commands and the CSV
// export's file.
#include "app/shell/src/history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/shell/src/app_context.hpp"
#include "app/shell/src/command_registry.hpp"
#include "app/shell/tests/support/simulated_setup.hpp"

namespace {

using namespace shell_test;
using kelvro_core::RunRecord;
namespace fs = std::filesystem;

// Reads up to limit runs through the same call the shell uses. A failed read is recorded as a test
// failure and gives an empty list, so callers assert the size before they index into it.
std::vector<RunRecord> runs_of(CoreHandle& handle, std::size_t limit = 50) {
  auto runs = kelvro_shell::read_run_history(handle, limit);
  EXPECT_TRUE(runs) << (runs ? "" : runs.error().display());
  return runs ? *runs : std::vector<RunRecord>{};
}

// Opened in binary so that the export's CR LF line ends reach the checks unchanged. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RunHistory, EachWayARunStartsIsRecordedWithItsTriggerAndOutcome) {
  struct Row {
    const char* name;
    // Drives the setup up to and including the run under test. A failed ASSERT in here leaves only
    // the lambda, so the checks in the loop below still go on.
    std::function<void(SimulatedSetup&)> run;
    std::string trigger;
    std::string outcome;
    std::size_t orders;
  };
  const std::vector<Row> rows = {
      {"the page's run",
       [](SimulatedSetup& s) {
         s.publish();
         ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, false));
       },
       "manual", "executed", 2},
      {"the scheduler's tick",
       [](SimulatedSetup& s) {
         s.publish();
         ASSERT_TRUE(s.runs.run_scheduled(s.handle, nullptr));
       },
       "auto", "executed", 2},
      {"the command line's cycle",
       [](SimulatedSetup& s) {
         s.publish();
         ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, false, kelvro_shell::kTriggerCli));
       },
       "cli", "executed", 2},
      {"the retry after an unconfirmed run",
       [](SimulatedSetup& s) {
         // The retry needs three steps in this order: an unconfirmed run is left behind, the
         // exchange's faults are cleared, and the run is started with its last argument true. The
         // final row skips the last two and gets recovery_required with no orders.
         s.publish();
         s.leave_an_unconfirmed_run();
         s.okx.clear_faults();
         ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, true));
       },
       "manual", "executed", 2},
      {"nothing published",
       [](SimulatedSetup& s) { ASSERT_TRUE(s.runs.run_scheduled(s.handle, nullptr)); }, "auto",
       "idle", 0},
      {"blocked by an unconfirmed run",
       [](SimulatedSetup& s) {
         s.publish();
         s.leave_an_unconfirmed_run();
         ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, false));
       },
       "manual", "recovery_required", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new setup for each row, so one row's runs and orders can't count towards the next.
    SimulatedSetup s;
    row.run(s);
    auto runs = runs_of(s.handle);
    // One record even in the rows that leave an unconfirmed run first: that helper adds no history
    // entry of its own, and the entry seen here belongs to the run under test.
    ASSERT_EQ(runs.size(), 1u);
    const RunRecord& r = runs[0];
    EXPECT_EQ(r.trigger, row.trigger);
    EXPECT_EQ(r.outcome, row.outcome);
    // Runs that place no orders, idle and recovery_required, must be closed with a finish time as
    // well.
    EXPECT_TRUE(r.finished_at.has_value());
    EXPECT_EQ(r.orders.size(), row.orders);
    for (const auto& o : r.orders) {
      EXPECT_EQ(o.side, "buy");
      EXPECT_EQ(o.state, "filled");
      // The instrument is derived from the symbol: AAPL trades as XAAPL-USDT.
      EXPECT_EQ(o.inst_id, "X" + o.symbol + "-USDT");
      ASSERT_TRUE(o.filled_quantity.has_value());
      // Quantities are stored as text, so both sides go through dec and are compared as values,
      // not character by character.
      EXPECT_TRUE(dec(o.filled_quantity->c_str()) == dec(o.quantity.c_str()))
          << *o.filled_quantity << " of " << o.quantity;
    }
    if (row.outcome == "executed") {
      EXPECT_TRUE(r.artifact_hash.has_value());
      EXPECT_TRUE(r.effective_from.has_value());
      EXPECT_EQ(r.detail, kExecuted);
    }
  }
}

TEST(RunHistory, FeesAndPricesAreTheExchangesOwn) {
  SimulatedSetup s;
  s.okx.set_taker_fee(dec("0.001"));
  s.okx.set_balance("XMSFT", dec("60"));  // above its half: a sell first
  const std::string hash = s.publish();
  auto run = s.runs.run_manual(s.handle, nullptr, false);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->view.outcome, "executed");

  auto runs = runs_of(s.handle);
  ASSERT_EQ(runs.size(), 1u);
  // The record names the very artifact that publish returned, which links a run to what it
  // executed.
  EXPECT_EQ(runs[0].artifact_hash, hash);
  const auto sims = s.okx.orders();
  // The loop pairs the two lists by index, so the sizes have to agree first. The history must also
  // keep the orders in the sequence in which the exchange lists them.
  ASSERT_EQ(runs[0].orders.size(), sims.size());
  for (std::size_t i = 0; i < sims.size(); ++i) {
    SCOPED_TRACE(sims[i].cl_ord_id);
    const auto& o = runs[0].orders[i];
    EXPECT_EQ(o.client_order_id, sims[i].cl_ord_id);
    EXPECT_EQ(o.side, sims[i].side);
    EXPECT_EQ(o.state, "filled");
    ASSERT_TRUE(o.fee.has_value());
    // The sign flips between the two sides: a fee the simulator holds as 0.05 has to be recorded
    // as -0.05.
    EXPECT_TRUE(dec(o.fee->c_str()) == sims[i].fee.negated()) << *o.fee;
    EXPECT_EQ(o.fee_currency, sims[i].fee_ccy);
    ASSERT_TRUE(o.average_price.has_value());
    EXPECT_TRUE(dec(o.average_price->c_str()) == sims[i].avg_px);
    EXPECT_TRUE(dec(o.filled_quantity->c_str()) == sims[i].fill_sz);
  }
  // The fee currency follows the side: the sell is charged in the USDT it brings in, the buy in
  // the coin it acquires, here XAAPL.
  EXPECT_EQ(runs[0].orders.front().side, "sell");
  EXPECT_EQ(runs[0].orders.front().fee_currency, "USDT");
  EXPECT_EQ(runs[0].orders.back().fee_currency, "XAAPL");
}

TEST(RunHistory, AnOrderStillOpenWhenItsRunEndsGetsItsFillAtTheNextRun) {
  SimulatedSetup s;
  s.publish();
  // Every order stays open through the run's polls: the run is unconfirmed.
  s.okx.set_fill_progress({100, 0, kelvro_okx_sim::FillProgress::End::Filled});
  // The call itself succeeds although its orders are still open; the unfinished state shows only
  // in the result and in the history.
  ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, false));
  auto runs = runs_of(s.handle);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].orders.size(), 2u);
  EXPECT_EQ(runs[0].orders[0].state, "live");

  // The fills now exist at the exchange, but the history learns of them through the run that
  // follows.
  s.okx.finish_all_orders();
  ASSERT_TRUE(s.runs.run_scheduled(s.handle, nullptr));
  runs = runs_of(s.handle);
  ASSERT_EQ(runs.size(), 2u);
  // The list is newest first, so index 1 is the earlier run, whose orders were live a moment ago.
  // Its record is updated in place instead of the fills being credited to the second run.
  for (const auto& o : runs[1].orders) {
    EXPECT_EQ(o.state, "filled");
    ASSERT_TRUE(o.filled_quantity.has_value());
      EXPECT_TRUE(dec(o.filled_quantity->c_str()) == dec(o.quantity.c_str()))
          << *o.filled_quantity << " of " << o.quantity;
  }
}

// ---- the page's commands ----

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setup owns the handle, so the shared pointer gets a deleter that does nothing; the
    // default one would delete a member of s. Because s is declared before app, it is also
    // destroyed after it.
    app.core = std::shared_ptr<CoreHandle>(&s.handle, [](CoreHandle*) {});
    app.scheduler = std::make_shared<Scheduler>(false, std::nullopt);
    // This run service is a different object from s.runs, which the tests use to trade. The
    // commands still see those runs because both work on the same engine handle. Only the wall
    // clock is fixed; the steady clock is real.
    app.runs = std::make_shared<RunService>(kelvro_shell::ShellClocks{
        [] { return std::chrono::steady_clock::now(); }, [this] { return wall; }});
    // The lambda reads the member on each call, so a test can change or reset downloads after
    // SetUp and the next command sees it. The wall clock above works in the same way.
    app.env.download_dir = [this] { return downloads; };
  }
  // Folds both outcomes into one string, compact JSON or "error: " and the text, so a test can
  // compare either with a single expectation.
  std::string call(std::string_view command, std::string_view args = "") {
    auto r = kelvro_shell::run_command(app, command, args);
    return r ? kelvro_base::dump_compact(*r) : "error: " + r.error();
  }

  SimulatedSetup s;
  kelvro_shell::AppContext app;
  // Fixed at 2026-05-04 13:04:05, which the export turns into the 20260504-130405 in its file
  // name.
  std::chrono::system_clock::time_point wall =
      kelvro_base::CalendarDate::parse("2026-05-04")->midnight() + std::chrono::hours(13) +
      std::chrono::minutes(4) + std::chrono::seconds(5);
  // The space and the Korean letters make the path travel through the JSON answer as more than
  // plain ASCII.
  std::optional<fs::path> downloads = s.dir.path() / "home" / "내 다운로드";
};

TEST_F(HistoryCommands, GetRunHistoryAnswersTheRunsNewestFirstWithinTheLimit) {
  EXPECT_EQ(call("get_run_history"), "{\"runs\":[]}");
  // With nothing published yet this run is idle and has no artifact. It goes first so that it ends
  // up second in the newest-first list.
  ASSERT_TRUE(s.runs.run_scheduled(s.handle, nullptr));  // idle
  s.publish();
  ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, false));

  // The ordered parser keeps members as they were written, which the key comparisons below depend
  // on.
  auto all = kelvro_base::parse_json_ordered(call("get_run_history", "{}"));
  ASSERT_TRUE(all);
  const auto& runs = (*all)["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["trigger"], "manual");
  EXPECT_EQ(runs[1]["trigger"], "auto");
  // A missing value is sent as null, not left out, so each run has the same set of keys.
  EXPECT_TRUE(runs[1]["artifact_hash"].is_null());
  std::vector<std::string> keys;
  for (auto it = runs[0].begin(); it != runs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "trigger", "started_at", "finished_at",
                                            "artifact_hash", "effective_from", "outcome", "detail",
                                            "orders"}));
  std::vector<std::string> order_keys;
  const auto& order = runs[0]["orders"][0];
  for (auto it = order.begin(); it != order.end(); ++it) order_keys.push_back(it.key());
  EXPECT_EQ(order_keys,
            (std::vector<std::string>{"side", "symbol", "inst_id", "client_order_id", "quantity",
                                      "filled_quantity", "average_price", "fee", "fee_currency",
                                      "state"}));

  auto one = kelvro_base::parse_json(call("get_run_history", "{\"limit\":1}"));
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)["runs"].size(), 1u);
  EXPECT_EQ((*one)["runs"][0]["trigger"], "manual");
  // An explicit null counts as no limit given.
  EXPECT_EQ(call("get_run_history", "{\"limit\":null}"), call("get_run_history"));
  EXPECT_EQ((*kelvro_base::parse_json(call("get_run_history", "{\"limit\":500}")))["runs"].size(),
            2u);

  const std::string out_of_range = "error: " + std::string(kelvro_shell::kHistoryLimitText);
  // The accepted range is 1 to 500, so 0 and 501 sit just outside it. The last value is the
  // largest unsigned 64-bit number, which would turn into -1 if it were forced into a signed one;
  // it must get the range text too.
  for (const char* bad : {"0", "-1", "501", "18446744073709551615"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("get_run_history", std::string("{\"limit\":") + bad + "}"), out_of_range);
  }
  // A wrong type gets a different error from a wrong size: it names the command and the argument.
  for (const char* bad : {"\"5\"", "2.5", "true"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("get_run_history", std::string("{\"limit\":") + bad + "}"),
              "error: 명령 인자 형식 오류(get_run_history): limit은(는) 정수 또는 null여야 합니다");
  }
}

TEST_F(HistoryCommands, WithoutAnEngineThereIsNoHistory) {
  kelvro_shell::AppContext empty;
  // A handle that was never given an engine. The command has to succeed with an empty list, not
  // report an error.
  empty.core = std::make_shared<CoreHandle>();
  empty.scheduler = app.scheduler;
  empty.runs = app.runs;
  auto r = kelvro_shell::run_command(empty, "get_run_history", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kelvro_base::dump_compact(*r), "{\"runs\":[]}");
}

TEST_F(HistoryCommands, ExportWritesANewOwnerOnlyFileInTheDownloadFolder) {
  s.publish();
  ASSERT_TRUE(s.runs.run_manual(s.handle, nullptr, false));
  // This gives the export one run without order lines next to one with two.
  ASSERT_TRUE(s.runs.run_scheduled(s.handle, nullptr));  // already executed: no orders

  ::umask(022);
  auto answer = kelvro_base::parse_json(call("export_run_history"));
  ASSERT_TRUE(answer) << call("export_run_history");
  const fs::path file = (*answer)["path"].get<std::string>();
  EXPECT_EQ(file, *downloads / "kelvro-runs-20260504-130405.csv");

  struct stat st {};
  ASSERT_EQ(::stat(downloads->c_str(), &st), 0);
  // A umask of 022 would leave default modes at 0755 for folders and 0644 for files. Finding 0700
  // and 0600 shows that the export asks for the tighter modes itself, for the parent folder as
  // well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(downloads->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = read_file(file);
  std::vector<std::string> lines;
  // Splits on CR LF and requires it after the last line too. The assertion also keeps the loop
  // finite: npos plus 2 wraps round to 1, and the scan would start over.
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // The header, the newest run (no orders) as one line, two order lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "run_id,trigger,started_at,finished_at,artifact_hash,effective_from,outcome,detail,"
            "side,symbol,inst_id,client_order_id,quantity,filled_quantity,average_price,fee,"
            "fee_currency,state");
  EXPECT_EQ(lines[1].substr(0, 7), "2,auto,");
  EXPECT_NE(lines[1].find(",already_executed,"), std::string::npos);
  // Eight run columns are followed by ten order columns. Without an order those ten are empty, so
  // the line ends in one comma for each of them.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 10), ",,,,,,,,,,");
  // A run with orders repeats its own columns on each order's line.
  EXPECT_EQ(lines[2].substr(0, 9), "1,manual,");
  EXPECT_NE(lines[2].find(",buy,AAPL,XAAPL-USDT,"), std::string::npos);
  EXPECT_NE(lines[3].find(",buy,MSFT,XMSFT-USDT,"), std::string::npos);

  // The same second again: the file there is never replaced.
  const std::string before = read_file(file);
  const std::string again = call("export_run_history");
  EXPECT_EQ(again.rfind("error: 저장소 오류: 실행 기록 내보내기 실패: ", 0), 0u) << again;
  EXPECT_EQ(read_file(file), before);

  // Nor is a link planted under the next name followed.
  wall += std::chrono::seconds(1);
  const fs::path target = s.dir.path() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, *downloads / "kelvro-runs-20260504-130406.csv");
  EXPECT_EQ(call("export_run_history").rfind("error: ", 0), 0u);
  EXPECT_EQ(read_file(target), "keep");

  // No download folder: a clear refusal, nothing written.
  downloads.reset();
  // The clock moves on again so that the name is unused and the refusal can only come from the
  // missing folder.
  wall += std::chrono::seconds(1);
  EXPECT_EQ(call("export_run_history"),
            "error: 저장소 오류: 실행 기록 내보내기 실패: 다운로드 폴더를 찾을 수 없습니다");
}

// ---- the CSV text ----

TEST(RunHistoryCsv, FieldsAreQuotedAndFormulasDefused) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The apostrophe is put in front before the quoting, so the HYPERLINK case gets both: it starts
  // with = and holds quotes, which are doubled inside the outer pair. A leading minus is exempt
  // only if a plain decimal follows, so "-1.2.3" and a lone "-" are still defused, while "+1" has
  // no such exemption.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTAB", "'\tTAB"},
      {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
      {"-", "'-"},
      {"-.", "'-."},
      {"-1.2.3", "'-1.2.3"},
      // A plain negative number is a number, not a formula: fees stay numbers.
      {"-0.25375", "-0.25375"},
      {"-3", "-3"},
      {"-.5", "-.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kelvro_shell::csv_field(c.in), c.out);
  }
}

TEST(RunHistoryCsv, FileNameIsTheUtcTimeToTheSecond) {
  // The 999 milliseconds are cut off, not rounded: the name ends in 58, where rounding would give
  // 59.
  const auto t = kelvro_base::CalendarDate::parse("2026-12-31")->midnight() +
                 std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(58) +
                 std::chrono::milliseconds(999);
  EXPECT_EQ(kelvro_shell::run_history_file_name(t), "kelvro-runs-20261231-235958.csv");
}

TEST(RunHistoryCsv, ADetailThatLooksLikeAFormulaIsDefusedInTheFile) {
  RunRecord r;
  r.id = 7;
  r.trigger = "auto";
  r.started_at = "2026-05-04T13:00:00Z";
  r.outcome = "orders_not_submitted";
  r.detail = "=cmd|' /C calc'!A0";
  // The record has no finish time, artifact hash or effective date, which gives the four commas in
  // a row after the start time. The detail holds no comma or double quote, so it gets the
  // apostrophe but no surrounding quotes.
  const std::string text = kelvro_shell::run_history_csv({r});
  EXPECT_NE(text.find("\r\n7,auto,2026-05-04T13:00:00Z,,,,orders_not_submitted,'=cmd|' /C "
                      "calc'!A0,,,,,,,,,,\r\n"),
            std::string::npos)
      << text;
}

}  // namespace
