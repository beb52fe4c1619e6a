// End to end through the real kelvro-cli binary: the engine, the OKX broker
// over HTTP and the signal client against both simulators on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.hpp"
#include "brokers/src/lib.hpp"
#include "tools/tests/cycle_support.hpp"

namespace cycle_e2e {
namespace {

using kelvro_signal_sim::Holding;

struct ExpectedOrder {
  const char* side;
  const char* inst_id;
  const char* sz;
};

void expect_orders(const std::vector<kelvro_okx_sim::SimOrder>& all, std::size_t from,
                   const std::vector<ExpectedOrder>& want, const std::string& hash) {
  ASSERT_EQ(all.size() - from, want.size());
  // qz + the first 12 hex digits of the hash + the order counter + a stamp.
  std::string tag = "qz" + hash.substr(7, 12);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& o = all[from + i];
    SCOPED_TRACE(o.body);
    EXPECT_EQ(o.side, want[i].side);
    EXPECT_EQ(o.inst_id, want[i].inst_id);
    EXPECT_EQ(o.sz.to_string(), want[i].sz);
    EXPECT_EQ(o.ord_type, "market");
    EXPECT_EQ(o.td_mode, "cash");
    EXPECT_EQ(o.tgt_ccy, o.side == "buy" ? "base_ccy" : "");
    EXPECT_EQ(o.state, "filled");
    std::string counter = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    EXPECT_EQ(o.cl_ord_id.substr(0, 16), tag + counter);
    EXPECT_EQ(o.cl_ord_id.size(), 22u);
  }
}

std::string str(const kelvro_base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string("<not a string>");
}

TEST_F(CycleE2e, TwoQuartersTradeExactSizesThenTheNextTickSendsNothing) {
  CalendarDate today = utc_today();
  auto q1 = signal_->set_chain(
      kStrategy, {spec({{"AAPL", "0.5"}, {"MSFT", "0.3"}, {"NVDA", "0.2"}}, today.plus_days(-40))});
  const std::string h1 = q1.back().hash;

  // Quarter one from cash: equity 10000 USDT, buys largest shortfall first.
  auto r1 = cli_cycle();
  ASSERT_EQ(r1.exit_code, 0) << r1.out << r1.err;
  EXPECT_EQ(str(r1.json, "outcome"), "executed");
  EXPECT_EQ(str(r1.json, "artifact_hash"), h1);
  EXPECT_TRUE(r1.json["detail"].is_null());
  EXPECT_TRUE(r1.json["alarm"].is_null());
  EXPECT_EQ(r1.json["pending"], 0);
  // AAPL 5000/100; MSFT 3000/200; NVDA: 2000/50 = 40 wanted, but only the
  // 2000 USDT left x 0.998 / 50 = 39.92 affordable (not underfunded: 39.93
  // is not below 40 x 0.998).
  expect_orders(
      orders(), 0,
      {{"buy", "XAAPL-USDT", "50"}, {"buy", "XMSFT-USDT", "15"}, {"buy", "XNVDA-USDT", "39.92"}},
      h1);
  EXPECT_EQ(okx_->balance("USDT").avail, D("4"));

  // The next tick: already executed, no order, not even an account read.
  std::size_t balance_reads = okx_->request_count("GET", "/api/v5/account/balance");
  auto again = cli_cycle();
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(str(again.json, "outcome"), "already_executed");
  EXPECT_EQ(str(again.json, "artifact_hash"), h1);
  EXPECT_EQ(orders().size(), 3u);
  EXPECT_EQ(okx_->request_count("GET", "/api/v5/account/balance"), balance_reads);

  // Quarter two: MSFT rose to 300; AAPL is dropped, TSLA added.
  set_price("MSFT", "300");
  auto q2 = signal_->publish(
      kStrategy, spec({{"MSFT", "0.3"}, {"NVDA", "0.2"}, {"TSLA", "0.5"}}, today.plus_days(-1)));
  auto r2 = cli_cycle();
  ASSERT_EQ(r2.exit_code, 0) << r2.out << r2.err;
  EXPECT_EQ(str(r2.json, "outcome"), "executed");
  EXPECT_EQ(str(r2.json, "artifact_hash"), q2.hash);
  // Equity = 4 + 15 x 300 + 39.92 x 50 + 50 x 100 = 11500.
  // Sells: MSFT 15 - 0.3 x 11500 / 300 = 3.5; AAPL (weight 0) all 50.
  // Buys by shortfall: TSLA 5750/25 = 230; NVDA (2300 - 1996)/50 = 6.08
  // wanted, 304 x 0.998 / 50 -> 6.06 affordable; MSFT is at target.
  expect_orders(orders(), 3,
                {{"sell", "XMSFT-USDT", "3.5"},
                 {"sell", "XAAPL-USDT", "50"},
                 {"buy", "XTSLA-USDT", "230"},
                 {"buy", "XNVDA-USDT", "6.06"}},
                q2.hash);
  EXPECT_EQ(okx_->balance("XAAPL").avail, D("0"));
  EXPECT_EQ(okx_->balance("XMSFT").avail, D("11.5"));
  EXPECT_EQ(okx_->balance("XNVDA").avail, D("45.98"));
  EXPECT_EQ(okx_->balance("XTSLA").avail, D("230"));
  EXPECT_EQ(okx_->balance("USDT").avail, D("1"));

  auto store = journal();
  auto rows = store.intent_log_rows();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].event, "INTENT");
  EXPECT_EQ((*rows)[0].artifact_hash, h1);
  EXPECT_EQ((*rows)[0].targets_json,
            R"([{"symbol":"AAPL","target_weight":"0.5"},{"symbol":"MSFT","target_weight":"0.3"},)"
            R"({"symbol":"NVDA","target_weight":"0.2"}])");
  EXPECT_EQ((*rows)[1].event, "RECONCILED");
  EXPECT_EQ((*rows)[2].artifact_hash, q2.hash);
  EXPECT_EQ((*rows)[2].targets_json,
            R"([{"symbol":"MSFT","target_weight":"0.3"},{"symbol":"NVDA","target_weight":"0.2"},)"
            R"({"symbol":"TSLA","target_weight":"0.5"},{"symbol":"AAPL","target_weight":"0"}])");
  EXPECT_EQ((*rows)[3].event, "RECONCILED");
  EXPECT_EQ(store.chain_anchor_for_strategy(kStrategy).value(), q2.hash);
  auto accounts = store.list_accounts();
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0], account());

  // Each of the three cycles is in the run history as the command line's,
  // newest first, with the orders the exchange saw.
  auto history = store.run_history(10);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  const std::vector<std::string> outcomes = {"executed", "already_executed", "executed"};
  const std::vector<std::size_t> counts = {4, 0, 3};
  const auto all = orders();
  std::size_t next = all.size();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& run = (*history)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(run.trigger, "cli");
    EXPECT_EQ(run.outcome, outcomes[i]);
    ASSERT_EQ(run.orders.size(), counts[i]);
    next -= counts[i];
    for (std::size_t k = 0; k < counts[i]; ++k) {
      const auto& sent = all[next + k];
      EXPECT_EQ(run.orders[k].client_order_id, sent.cl_ord_id);
      EXPECT_EQ(run.orders[k].state, "filled");
      EXPECT_EQ(run.orders[k].fee_currency, sent.fee_ccy);
    }
  }
  EXPECT_EQ((*history)[0].artifact_hash, q2.hash);
  EXPECT_EQ((*history)[1].artifact_hash, h1);
}

TEST_F(CycleE2e, BudgetCapLimitsTheEquityBasis) {
  signal_->set_chain(kStrategy,
                     {spec({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, utc_today().plus_days(-3))});
  auto r = cli_cycle({"--budget-cap", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(str(r.json, "outcome"), "executed");
  // 1000 USDT of the 10000 on hand: 500 each; equal shortfalls keep intent order.
  expect_orders(orders(), 0, {{"buy", "XAAPL-USDT", "5"}, {"buy", "XMSFT-USDT", "2.5"}},
                str(r.json, "artifact_hash"));
  EXPECT_EQ(okx_->balance("USDT").avail, D("9000"));
}

TEST_F(CycleE2e, IdleCyclePrintsTheWholeObjectAndBindsTheMaskedAccount) {
  // No artifact published: the server answers 404.
  auto r = cli_cycle();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true,"outcome":"idle","artifact_hash":null,"detail":null,"alarm":null,)"
                   R"("recovery":null,"pending":0,"reset":null})"
                   "\n");
  auto reset = cli_cycle({"--reset-pending"});
  ASSERT_EQ(reset.exit_code, 0);
  EXPECT_EQ(reset.json["reset"], 0);

  struct Case {
    std::string uid;
    std::optional<std::string> acct_id;
    std::string account_id;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{"44700000001", std::nullopt, "44700000001", "4***1"},
                                         {"1234", std::nullopt, "1234", "***"},
                                         {"12345", std::nullopt, "12345", "1***5"},
                                         {"555", std::string("98765"), "98765", "9***5"}}) {
    SCOPED_TRACE(c.account_id);
    kelvro_okx_sim::KeyInfo info;
    info.uid = c.uid;
    info.acct_id = c.acct_id;
    okx_->set_key_info(info);
    auto run = cli_cycle();
    ASSERT_EQ(run.exit_code, 0) << run.out;
    kelvro_core::AccountMasked want{c.account_id, "okx", c.label, "okx-api-key"};
    auto store =
        kelvro_core::Store::open(kelvro_core::Store::account_file_path(journal_base(), want));
    ASSERT_TRUE(store.has_value());
    auto accounts = store->list_accounts();
    ASSERT_TRUE(accounts.has_value());
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0], want);
  }
}

TEST_F(CycleE2e, OutcomesWithoutTradesCarryTheirDetailAndAlarm) {
  signal_->set_chain(kStrategy, {spec({{"AAPL", "1"}}, utc_today().plus_days(-2))});
  struct Case {
    const char* outcome;
    std::function<void()> arrange;
    const char* detail_contains;
    const char* alarm_kind;  // nullptr: no alarm
  };
  kelvro_signal_sim::Fault foreign;
  foreign.envelope = kelvro_signal_sim::EnvelopeFault::ForeignKey;
  foreign.times = 1;
  kelvro_signal_sim::Fault down = kelvro_signal_sim::Fault::with_status(500);
  down.times = 1;
  std::vector<Case> cases = {
      {"source_unavailable", [&] { signal_->set_fault("/v1/artifact/latest", down); }, "HTTP 500",
       nullptr},
      {"artifact_invalid", [&] { signal_->set_fault("/v1/artifact/latest", foreign); }, "",
       "artifact_invalid"},
      {"broker_unavailable",
       [&] {
         okx_->script_fault(
             {"GET", "/api/v5/account/balance", 1, kelvro_okx_sim::Fault::ip_refused()});
       },
       "50110", nullptr},
      {"orders_not_submitted",
       [&] {
         okx_->script_fault({"POST", kOrderPath, 1, kelvro_okx_sim::Fault::insufficient_balance()});
       },
       "AAPL: ", "orders_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    c.arrange();
    auto r = cli_cycle();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(str(r.json, "outcome"), c.outcome);
    EXPECT_TRUE(r.json["artifact_hash"].is_null());
    std::string detail = str(r.json, "detail");
    EXPECT_FALSE(detail.empty());
    EXPECT_NE(detail.find(c.detail_contains), std::string::npos) << detail;
    if (c.alarm_kind == nullptr) {
      EXPECT_TRUE(r.json["alarm"].is_null());
    } else {
      ASSERT_TRUE(r.json["alarm"].is_object());
      EXPECT_EQ(str(r.json["alarm"], "kind"), c.alarm_kind);
      EXPECT_EQ(str(r.json["alarm"], "message"), detail);
    }
    EXPECT_EQ(r.json["pending"], 0);
  }
  // Nothing was traded and no run is left open; the artifact goes through now.
  auto store = journal();
  EXPECT_TRUE(store.pending_intents().value().empty());
  auto r = cli_cycle();
  EXPECT_EQ(str(r.json, "outcome"), "executed");
}

// A token the service refuses needs a new sign-in, which no later cycle can
// mend: the command line names the outcome as the application does.
TEST_F(CycleE2e, ARefusedTokenIsReauthRequiredAsTheApplicationNamesIt) {
  signal_->set_chain(kStrategy, {spec({{"AAPL", "1"}}, utc_today().plus_days(-2))});
  const std::string refused = "refused-token-value";
  auto env = cli_env();
  env["KELVRO_SIGNAL_TOKEN"] = refused;
  auto r = parse(kelvro_testing::run_process(cycle_argv(), env));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(str(r.json, "outcome"), "reauth_required");
  EXPECT_TRUE(r.json["artifact_hash"].is_null());
  EXPECT_NE(str(r.json, "detail").find("HTTP 401"), std::string::npos) << r.out;
  EXPECT_TRUE(r.json["alarm"].is_null());
  EXPECT_EQ(r.json["pending"], 0);
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(r.out.find(refused), std::string::npos);
  EXPECT_EQ(r.err.find(refused), std::string::npos);
}

TEST_F(CycleE2e, WrongUsageExitsTwoAndPrintsNoJson) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  };
  auto env = cli_env();
  auto without = [&](const char* name) {
    auto e = env;
    e[name] = "";
    return e;
  };
  std::vector<std::string> base = cycle_argv();
  auto replaced = [&](const std::string& flag, const std::string& value) {
    auto a = base;
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == flag) a[i + 1] = value;
    return a;
  };
  auto plus = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::vector<Case> cases = {
      {"no signal token", base, without("KELVRO_SIGNAL_TOKEN")},
      {"no api secret", base, without("OKX_API_SECRET")},
      {"short pubkey", replaced("--pubkey", "abcd"), env},
      {"strategy with a query", replaced("--strategy", "a&b=c"), env},
      {"plain http off this machine", replaced("--okx-url", "http://192.0.2.1:80"), env},
      {"zero budget cap", plus({"--budget-cap", "0"}), env},
      {"unknown flag", plus({"--dry-walk"}), env},
      {"missing value", plus({"--budget-cap"}), env},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(kelvro_testing::run_process(c.argv, c.env));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage"), std::string::npos);
  }
  EXPECT_TRUE(okx_->requests().empty());
}

// The Unix second, modulo 1 000 000, that a client order id carries in its
// last six digits.
std::int64_t order_id_second(const std::string& cl_ord_id) {
  return std::stoll(cl_ord_id.substr(cl_ord_id.size() - 6));
}

std::int64_t current_order_second() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs % 1000000;
}

TEST_F(CycleE2e, ProcessKilledWhilePlacingOrdersStaysPendingUntilReset) {
  signal_->set_chain(kStrategy, {spec({{"AAPL", "0.4"}, {"MSFT", "0.3"}, {"NVDA", "0.3"}},
                                      utc_today().plus_days(-2))});
  // An uninterrupted run from 10000 USDT: AAPL 4000/100, MSFT 3000/200, then
  // NVDA 3000/50 = 60 wanted but 3000 x 0.998 / 50 = 59.88 affordable.
  const std::vector<ExpectedOrder> full = {
      {"buy", "XAAPL-USDT", "40"}, {"buy", "XMSFT-USDT", "15"}, {"buy", "XNVDA-USDT", "59.88"}};

  // The CLI waits 300 ms before each order: kill it right after the first.
  kelvro_testing::ProcessSpec spec;
  spec.argv = cycle_argv();
  spec.env = cli_env();
  spec.capture_output = false;
  auto child = kelvro_testing::Process::start(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (okx_->orders().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(child->send_signal(SIGKILL));
  auto ended = child->wait();
  EXPECT_EQ(ended.signal, SIGKILL);
  const auto before = orders();
  ASSERT_GE(before.size(), 1u);
  ASSERT_LT(before.size(), 3u);
  const std::string hash = signal_->latest(kStrategy)->hash;
  expect_orders(before, 0, std::vector<ExpectedOrder>(full.begin(), full.begin() + before.size()),
                hash);
  const std::size_t posts_before = okx_->request_count("POST", kOrderPath);
  EXPECT_EQ(posts_before, before.size());
  {
    auto store = journal();
    EXPECT_EQ(store.pending_intents().value(), std::vector<std::string>{hash});
  }

  // Restarted: the broker knows no fills of that run, so it stays pending and
  // blocks every cycle; nothing is sent again, not even a refused order.
  for (int i = 0; i < 2; ++i) {
    auto r = cli_cycle();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, std::string(R"({"ok":false,"error":")") +
                         kelvro_core::CoreError::pending_intents().display() + "\"}\n");
    EXPECT_EQ(okx_->request_count("POST", kOrderPath), posts_before);
  }

  // A re-run of the same artifact restarts the order counter, so its ids
  // differ from the killed run's only by the second they are stamped with.
  // A user's reset never comes within the same second as the kill; here it
  // could, and the exchange would refuse the reused id as a duplicate. Let
  // the clock move past the killed run's second first.
  const std::int64_t killed_second = order_id_second(before.front().cl_ord_id);
  auto clock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (current_order_second() == killed_second &&
         std::chrono::steady_clock::now() < clock_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(current_order_second(), killed_second);

  // The user's reset aborts the run; the same artifact is traded again,
  // only for what is still missing, largest shortfall first and equal
  // shortfalls in intent order.
  auto r = cli_cycle({"--reset-pending"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.json["reset"], 1);
  EXPECT_EQ(str(r.json, "outcome"), "executed") << r.out;
  EXPECT_EQ(r.json["pending"], 0);
  auto after = orders();
  ASSERT_EQ(after.size(), 3u);
  expect_orders(after, before.size(),
                std::vector<ExpectedOrder>(full.begin() + before.size(), full.end()), hash);
  EXPECT_EQ(okx_->request_count("POST", kOrderPath), 3u);  // none refused
  for (std::size_t i = before.size(); i < after.size(); ++i)
    for (const auto& old : before) {
      EXPECT_NE(after[i].inst_id, old.inst_id);
      EXPECT_NE(after[i].cl_ord_id, old.cl_ord_id);
    }
  EXPECT_EQ(okx_->balance("USDT").avail, D("6"));
  auto store = journal();
  auto aborts = store.intent_abort_rows();
  ASSERT_TRUE(aborts.has_value());
  ASSERT_EQ(aborts->size(), 1u);
  EXPECT_EQ((*aborts)[0].reason, std::string(kelvro_core::kResetReason));
  EXPECT_TRUE(store.pending_intents().value().empty());
}

// Without the four flags the command runs on the application's own setup.
// Nothing is set up in this (custom-profile) data directory, so it stops
// before any keychain or network access.
TEST_F(CycleE2e, WithoutFlagsTheApplicationsSetupIsUsedAndMustBeComplete) {
  const auto xdg = dir_ / "xdg";
  kelvro_testing::ProcessSpec spec;
  spec.argv = {cli_path(), "cycle"};
  spec.env = {{"XDG_DATA_HOME", xdg.string()},
              {"HOME", (dir_ / "home").string()},
              {"KELVRO_SIGNAL_URL", signal_->url()},
              {"KELVRO_OKX_URL", okx_->url()},
              {"KELVRO_ARTIFACT_PUBKEY", signal_->public_key_hex()}};
  spec.unset_env = {"KELVRO_SITE_URL", "KELVRO_UPDATER_PUBKEY", "KELVRO_SIGNAL_TOKEN"};
  auto r = parse(kelvro_testing::run_process(spec));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(str_or_empty(r.json, "error"),
            "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다");
  // The custom profile says so once and keeps its own directory.
  EXPECT_NE(r.err.find("사용자 지정 엔드포인트 프로필"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(xdg / "io.kelvro.Kelvro-custom"));
  EXPECT_FALSE(std::filesystem::exists(xdg / "io.kelvro.Kelvro"));
  EXPECT_TRUE(okx_->requests().empty());

  // A URL that would carry tokens in clear text is refused at start.
  spec.env["KELVRO_OKX_URL"] = "http://192.0.2.1:80";
  r = parse(kelvro_testing::run_process(spec));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(str_or_empty(r.json, "error").rfind("셸 초기화 실패: KELVRO_OKX_URL: ", 0), 0u)
      << r.out;

  // The endpoints come from the configuration, never from a flag.
  spec.argv = {cli_path(), "cycle", "--okx-url", okx_->url()};
  r = parse(kelvro_testing::run_process(spec));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage"), std::string::npos);
}

}  // namespace
}  // namespace cycle_e2e
