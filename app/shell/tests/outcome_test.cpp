// The outcome description: every engine outcome's kind, text and notice, the
// views of a real cycle run over the engine's doubles (alarm taken exactly
// once and put before the outcome's own notice), the record time's text form
// and the exact JSON of every record the page receives.
#include "app/shell/src/outcome.hpp"

#include <gtest/gtest.h>

// Artifact documents are written with designated initializers naming only the
// members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/tests/support/engine_fakes.hpp"
#include "app/shell/src/dto.hpp"
#include "app/shell/src/run_record.hpp"
#include "app/shell/src/run_service.hpp"
#include "app/shell/src/views.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/temp_dir.hpp"

// Readable failures: the records print as their fields, not as bytes.
namespace kelvro_shell {

namespace {

// The quotes keep a present text "none" apart from an absent one.
std::string opt_text(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : "none";
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The last return covers a value outside the named ones.
std::string notice_text(std::optional<NoticeKind> kind) {
  if (!kind) return "none";
  switch (*kind) {
    case NoticeKind::Alarm:
      return "Alarm";
    case NoticeKind::ReauthRequired:
      return "ReauthRequired";
    case NoticeKind::RebalanceDone:
      return "RebalanceDone";
  }
  return "?";
}

}  // namespace

// gtest finds PrintTo by argument-dependent lookup, so this overload and those below must stand in
// the type's own namespace and outside the unnamed one.
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "(" << notice_text(n.kind) << ", \"" << n.body << "\")";
}

// Prints alarm and notice in full, because a mismatch often lies in which of the two texts became
// the notice's body.
void PrintTo(const CycleView& v, std::ostream* os) {
  *os << "{outcome \"" << v.outcome << "\", hash " << opt_text(v.artifact_hash) << ", detail "
      << opt_text(v.detail) << ", alarm ";
  if (v.alarm) {
    *os << "(" << kelvro_core::alarm_kind_text(v.alarm->kind) << ", \"" << v.alarm->message
        << "\")";
  } else {
    *os << "none";
  }
  *os << ", notice ";
  if (v.notice) {
    PrintTo(*v.notice, os);
  } else {
    *os << "none";
  }
  *os << "}";
}

// The notice here is a kind without a body; the body is settled later, when a cycle's view is put
// together.
void PrintTo(const OutcomeDescription& d, std::ostream* os) {
  *os << "{outcome \"" << d.outcome << "\", hash " << opt_text(d.artifact_hash) << ", detail "
      << opt_text(d.detail) << ", notice " << notice_text(d.notice) << "}";
}

void PrintTo(const SourceProblem& p, std::ostream* os) {
  *os << "{outcome \"" << p.outcome << "\", detail " << opt_text(p.detail) << ", notice "
      << notice_text(p.notice) << "}";
}

}  // namespace kelvro_shell

namespace {

using namespace engine_fakes;
using kelvro_core::Alarm;
using kelvro_core::AlarmKind;
using kelvro_core::PollOutcome;
using kelvro_core::SourceError;
using kelvro_shell::CycleView;
using kelvro_shell::Notice;
using kelvro_shell::NoticeKind;
using kelvro_shell::OutcomeDescription;
using kelvro_shell::SourceProblem;

// Begins with its own separator, so it is appended directly to the broker's text and the original
// reason stays readable in front of it.
const std::string kHint =
    " — OKX가 이 컴퓨터의 IP를 허용하지 않습니다. 「OKX 계좌 인증」 카드의 공인 IP를 OKX API 키의 "
    "IP 화이트리스트에 추가하세요.";
// One text for a refused refresh token and for an access token denied with 401 or 403, since the
// user has to do the same thing in each case.
const std::string kReauth =
    "로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.";
// Serves both as the detail of an executed cycle and as the body of its notice, unless a waiting
// alarm takes the notice.
const std::string kExecuted = "리밸런싱 주문이 체결 확인까지 완료되었습니다.";
// Shown when the engine declines to start a cycle because an earlier run is still pending.
const std::string kRecovery =
    "이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 "
    "「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 "
    "삽니다).";
// Has the shape of a SHA-256 digest but belongs to no artifact. That is enough here, because
// describing an outcome only copies the hash.
const std::string kHash = "sha256:" + std::string(64, 'a');

// ---- source problems ----

TEST(SourceProblemView, EachSourceErrorKind) {
  struct Row {
    const char* name;
    SourceError error;
    SourceProblem expected;
  };
  // The reason of an unreachable source is passed on bare and without a notice, while a lost
  // sign-in swaps the reason for the fixed text and does notify.
  const std::vector<Row> rows = {
      {"unreachable: the inner reason, no prefix, no notice",
       SourceError::unavailable("연결 실패: timeout"),
       {"source_unavailable", "연결 실패: timeout", std::nullopt}},
      {"refresh token refused",
       SourceError::reauth_required(),
       {"reauth_required", kReauth, NoticeKind::ReauthRequired}},
      // The server still refused the access token after a renewal: only a new
      // sign-in can mend it, so the user is told so.
      {"access token refused after renewal (401)",
       SourceError::denied(401),
       {"reauth_required", kReauth, NoticeKind::ReauthRequired}},
      {"access token refused after renewal (403)",
       SourceError::denied(403),
       {"reauth_required", kReauth, NoticeKind::ReauthRequired}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_shell::source_problem_view(row.error), row.expected);
  }
}

// ---- engine outcomes ----

TEST(DescribeOutcome, EveryOutcomeKind) {
  // Pairs an outcome built by hand with its description, so wording and notice kinds are checked
  // without running the engine.
  struct Row {
    const char* name;
    PollOutcome outcome;
    OutcomeDescription expected;
  };
  // The whitelist hint depends on finding the digits 50110 in a row anywhere in the broker's text.
  // "code=50110" gets it at the very end, while "5011" and "501 10" do not. Rejected orders get a
  // sentence in front instead, and a source outcome is described as the problem it wraps.
  const std::vector<Row> rows = {
      {"idle", PollOutcome::idle(), {"idle", std::nullopt, std::nullopt, std::nullopt}},
      {"executed",
       PollOutcome::executed(kHash),
       {"executed", kHash, kExecuted, NoticeKind::RebalanceDone}},
      {"already executed",
       PollOutcome::already_executed(kHash),
       {"already_executed", kHash, std::nullopt, std::nullopt}},
      {"artifact invalid",
       PollOutcome::artifact_invalid(kelvro_artifact::VerifyError::duplicate_symbol("AAPL")),
       {"artifact_invalid", std::nullopt, "중복 심볼 AAPL (A5)", NoticeKind::Alarm}},
      {"verify mismatch",
       PollOutcome::verify_mismatch("체결 대조 불일치: 미체결 심볼 AAPL"),
       {"verify_mismatch", std::nullopt, "체결 대조 불일치: 미체결 심볼 AAPL", NoticeKind::Alarm}},
      {"source unavailable",
       PollOutcome::source_unavailable(SourceError::unavailable("HTTP 502")),
       {"source_unavailable", std::nullopt, "HTTP 502", std::nullopt}},
      {"source: sign-in ended",
       PollOutcome::source_unavailable(SourceError::reauth_required()),
       {"reauth_required", std::nullopt, kReauth, NoticeKind::ReauthRequired}},
      {"source: token denied",
       PollOutcome::source_unavailable(SourceError::denied(401)),
       {"reauth_required", std::nullopt, kReauth, NoticeKind::ReauthRequired}},
      {"broker unavailable",
       PollOutcome::broker_unavailable("잔고 조회 실패: HTTP 500"),
       {"broker_unavailable", std::nullopt, "잔고 조회 실패: HTTP 500", NoticeKind::Alarm}},
      {"broker unavailable, 50110 inside the text",
       PollOutcome::broker_unavailable("OKX 오류 50110: Invalid IP"),
       {"broker_unavailable", std::nullopt, "OKX 오류 50110: Invalid IP" + kHint,
        NoticeKind::Alarm}},
      {"broker unavailable, 50110 at the very end",
       PollOutcome::broker_unavailable("code=50110"),
       {"broker_unavailable", std::nullopt, "code=50110" + kHint, NoticeKind::Alarm}},
      {"broker unavailable, 5011 only: no hint",
       PollOutcome::broker_unavailable("OKX 오류 5011: x"),
       {"broker_unavailable", std::nullopt, "OKX 오류 5011: x", NoticeKind::Alarm}},
      {"broker unavailable, 501 10 split: no hint",
       PollOutcome::broker_unavailable("501 10"),
       {"broker_unavailable", std::nullopt, "501 10", NoticeKind::Alarm}},
      {"orders not submitted",
       PollOutcome::orders_not_submitted("AAPL: 잔고 부족; MSFT: 잔고 부족"),
       {"orders_not_submitted", std::nullopt,
        "주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 시도합니다): AAPL: 잔고 부족; "
        "MSFT: 잔고 부족",
        NoticeKind::Alarm}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_shell::describe_outcome(row.outcome), row.expected);
  }
}

// What the command line prints as the detail: the engine's own text, which
// scripts may already match on, beside describe_outcome's kind.
TEST(EngineDetail, TheEnginesOwnTextOfEveryOutcomeKind) {
  struct Row {
    const char* name;
    PollOutcome outcome;
    std::optional<std::string> expected;
  };
  // Differs from the description above in what is added. An unreachable source keeps the engine's
  // prefix, a denied token keeps its HTTP status, 50110 brings no hint, rejected orders get no
  // introduction, and an executed cycle has no detail at all.
  const std::vector<Row> rows = {
      {"idle", PollOutcome::idle(), std::nullopt},
      {"executed", PollOutcome::executed(kHash), std::nullopt},
      {"already executed", PollOutcome::already_executed(kHash), std::nullopt},
      {"artifact invalid",
       PollOutcome::artifact_invalid(kelvro_artifact::VerifyError::duplicate_symbol("AAPL")),
       "중복 심볼 AAPL (A5)"},
      {"verify mismatch", PollOutcome::verify_mismatch("체결 대조 불일치: 미체결 심볼 AAPL"),
       "체결 대조 불일치: 미체결 심볼 AAPL"},
      {"source unavailable", PollOutcome::source_unavailable(SourceError::unavailable("HTTP 502")),
       "서버 응답 없음: HTTP 502"},
      {"source: token denied", PollOutcome::source_unavailable(SourceError::denied(401)),
       "신호 서버가 접근 토큰을 거부했습니다 (HTTP 401)"},
      {"broker unavailable: no hint added",
       PollOutcome::broker_unavailable("OKX 오류 50110: Invalid IP"), "OKX 오류 50110: Invalid IP"},
      {"orders not submitted: no prefix added",
       PollOutcome::orders_not_submitted("AAPL: 잔고 부족"), "AAPL: 잔고 부족"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_shell::engine_detail(row.outcome), row.expected);
  }
}

// ---- a cycle run through the view ----

const auto kNow = at_noon("2026-05-04");

// Shortens the rows below, which queue these errors in the broker double.
BrokerError broker_err(BrokerError::Kind k, const char* msg) { return BrokerError::of(k, msg); }

// Each row adjusts a rig that would otherwise execute a valid artifact, then runs one cycle
// through the view and compares the whole result.
TEST(RunCycleView, EachEndingOfARealCycle) {
  struct Row {
    const char* name;
    // Arranges the doubles and may run earlier cycles on the engine.
    std::function<void(EngineRig&, kelvro_core::KelvroCore&)> arrange;
    bool hash_set;       // the view carries the served artifact's hash
    CycleView expected;  // artifact_hash filled in from the served artifact
  };
  // A row's lambda captures this by reference, so it must be declared before the table and outlive
  // the loop that calls the lambda.
  const std::string rejected = "AAPL: 잔고 부족; MSFT: 잔고 부족";
  // The engine's display text of an unknown order outcome: its own prefix followed by the
  // "timeout" queued in the broker double.
  const std::string unknown = "브로커: 주문 접수 여부 불확실(거래소 확인 필요): timeout";
  const std::vector<Row> rows = {
      {"nothing to do",
       [](EngineRig& rig, kelvro_core::KelvroCore&) { rig.source->current.reset(); },
       false,
       {"idle", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"executed",
       [](EngineRig&, kelvro_core::KelvroCore&) {},
       true,
       {"executed", std::nullopt, kExecuted, std::nullopt,
        Notice{NoticeKind::RebalanceDone, kExecuted}}},
      {"already executed: no notice",
       [](EngineRig&, kelvro_core::KelvroCore& engine) { ASSERT_TRUE(engine.run_cycle(kNow)); },
       true,
       {"already_executed", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"executed while an earlier alarm waits: the alarm's notice wins",
       [](EngineRig& rig, kelvro_core::KelvroCore& engine) {
         // The two weights of 0.5 add up to 1, so the repeated symbol is what the check reports.
         rig.serve({.holdings = {{"AAPL", "0.5"}, {"AAPL", "0.5"}}});
         // Run on the engine itself and not through the view, so the alarm stays inside and waits
         // for the cycle under test. A rejected artifact is an outcome, not an engine error, hence
         // ASSERT_TRUE.
         ASSERT_TRUE(engine.run_cycle(kNow));
         // Serves the default artifact again. The row expects the hash taken before arrange ran,
         // so serving the same content twice must give the same hash.
         rig.serve({});
       },
       true,
       {"executed", std::nullopt, kExecuted,
        Alarm{AlarmKind::ArtifactInvalid, "중복 심볼 AAPL (A5)"},
        Notice{NoticeKind::Alarm, "중복 심볼 AAPL (A5)"}}},
      {"artifact invalid: the alarm is taken and notified",
       [](EngineRig& rig, kelvro_core::KelvroCore&) {
         // Here the bad artifact is met by the view's own cycle. Its alarm is raised and taken in
         // one step, and no hash is carried because the artifact was not accepted.
         rig.serve({.holdings = {{"AAPL", "0.5"}, {"AAPL", "0.5"}}});
       },
       false,
       {"artifact_invalid", std::nullopt, "중복 심볼 AAPL (A5)",
        Alarm{AlarmKind::ArtifactInvalid, "중복 심볼 AAPL (A5)"},
        Notice{NoticeKind::Alarm, "중복 심볼 AAPL (A5)"}}},
      {"orders rejected: the alarm's message is the body",
       [&](EngineRig& rig, kelvro_core::KelvroCore&) {
         // The alarm holds the bare rejection text while the detail gets the introductory
         // sentence. The notice follows the alarm, so its body lacks that sentence.
         rig.broker->place_errors.push_back(
             broker_err(BrokerError::Kind::AllRejected, rejected.c_str()));
       },
       false,
       {"orders_not_submitted", std::nullopt,
        "주문이 모두 거부되어 접수되지 않았습니다(다음 확인 때 다시 시도합니다): " + rejected,
        Alarm{AlarmKind::OrdersRejected, rejected}, Notice{NoticeKind::Alarm, rejected}}},
      {"preflight refused with 50110: whitelist hint",
       [](EngineRig& rig, kelvro_core::KelvroCore&) {
         // Failing in preparation means no order was placed and no alarm is raised. The notice
         // therefore takes its body from the detail, hint included.
         rig.broker->prepare_results.push_back(kelvro_base::fail(
             broker_err(BrokerError::Kind::NotSubmitted, "OKX 50110 Invalid IP")));
       },
       false,
       {"broker_unavailable", std::nullopt,
        "주문 준비 실패(주문 미접수): OKX 50110 Invalid IP" + kHint, std::nullopt,
        Notice{NoticeKind::Alarm, "주문 준비 실패(주문 미접수): OKX 50110 Invalid IP" + kHint}}},
      {"source denied the token after renewal",
       [](EngineRig& rig, kelvro_core::KelvroCore&) {
         // A queued result answers the fetch in place of the artifact the rig already serves.
         rig.source->next.push_back(kelvro_base::fail(SourceError::denied(403)));
       },
       false,
       {"reauth_required", std::nullopt, kReauth, std::nullopt,
        Notice{NoticeKind::ReauthRequired, kReauth}}},
      {"source unreachable: no notice",
       [](EngineRig& rig, kelvro_core::KelvroCore&) {
         // Unlike the denied token above, a failing server may recover by itself, so the view
         // carries the reason but no notice.
         rig.source->next.push_back(kelvro_base::fail(SourceError::unavailable("HTTP 503")));
       },
       false,
       {"source_unavailable", std::nullopt, "HTTP 503", std::nullopt, std::nullopt}},
      {"engine error: its display text",
       [](EngineRig& rig, kelvro_core::KelvroCore&) {
         // An order whose fate is unknown makes run_cycle return an error instead of an outcome.
         // The view maps that to "error" and still notifies, although the engine raised no alarm.
         rig.broker->place_errors.push_back(
             broker_err(BrokerError::Kind::OutcomeUnknown, "timeout"));
       },
       false,
       {"error", std::nullopt, unknown, std::nullopt, Notice{NoticeKind::Alarm, unknown}}},
      {"refused for an unconfirmed earlier run",
       [](EngineRig& rig, kelvro_core::KelvroCore& engine) {
         // The same failure as in the row above, but spent on an earlier cycle so that its
         // unfinished run is what the view's cycle meets.
         rig.broker->place_errors.push_back(
             broker_err(BrokerError::Kind::OutcomeUnknown, "timeout"));
         ASSERT_FALSE(engine.run_cycle(kNow));
         // Confirms the precondition: without a pending run the next cycle would not be refused
         // for recovery.
         ASSERT_FALSE(engine.pending().empty());
       },
       false,
       {"recovery_required", std::nullopt, kRecovery, std::nullopt,
        Notice{NoticeKind::Alarm, kRecovery}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    // Served before arrange runs, so a row that changes nothing gets a complete, successful cycle.
    // The hash is kept for the rows that expect it.
    const std::string hash = rig.serve({});
    auto& engine = rig.open();
    row.arrange(rig, engine);
    // A fatal assertion inside a lambda returns from that lambda only. Without this check the row
    // would go on with a rig that is only half arranged.
    if (HasFatalFailure()) return;
    // A copy, because the table is const and the hash is known only once the artifact has been
    // served.
    CycleView expected = row.expected;
    if (row.hash_set) expected.artifact_hash = hash;
    // One comparison covers outcome, hash, detail, alarm and notice, so a field filled in by
    // mistake fails as well as a missing one.
    EXPECT_EQ(kelvro_shell::run_cycle_view(engine, kNow), expected);
    EXPECT_FALSE(engine.alarm().has_value()) << "the view takes the alarm out of the engine";
  }
}

TEST(RunCycleView, AnAlarmIsReportedByOneRunOnly) {
  EngineRig rig;
  // A repeated symbol again, this time to leave an alarm for the first view to take.
  rig.serve({.holdings = {{"AAPL", "0.5"}, {"AAPL", "0.5"}}});
  auto& engine = rig.open();
  const CycleView first = kelvro_shell::run_cycle_view(engine, kNow);
  ASSERT_TRUE(first.alarm.has_value());
  // With nothing to fetch the second cycle can only be idle, so any alarm or notice in its view
  // would be left over from the first.
  rig.source->current.reset();
  const CycleView second = kelvro_shell::run_cycle_view(engine, kNow);
  EXPECT_EQ(second.outcome, "idle");
  EXPECT_EQ(second.alarm, std::nullopt);
  EXPECT_EQ(second.notice, std::nullopt);
}

// The exchange refusing this computer's IP, as the real broker reports it
// from the simulated OKX: the user is pointed at the whitelist.
TEST(RunCycleView, AnIpRefusedByTheExchangeGetsTheWhitelistHint) {
  using kelvro_okx_sim::Fault;
  using kelvro_okx_sim::FaultRule;
  // The real broker and transport are used here, so the error text the hint looks at is the one
  // they form and not one written into a double.
  kelvro_okx_sim::OkxSim sim;
  // Funds and a tradable token are set up so that the scripted refusal is what stops the cycle,
  // not an empty account.
  sim.set_balance("USDT", dec("1000"));
  sim.add_stock_token(kelvro_okx_sim::TokenSpec{"AAPL", dec("99.9"), dec("100")});
  ASSERT_TRUE(sim.start());
  kelvro_testing::TempDir dir{"kelvro-views-sim"};
  auto source = std::make_shared<SourceScript>();
  // The source is still a double: one holding with the full weight, signed so that it passes the
  // check with verification_key().
  source->current = signed_artifact({.holdings = {{"AAPL", "1"}}});
  auto transport = kelvro_brokers::NetTransport::with_base_url(sim.url());
  ASSERT_TRUE(transport.has_value());
  // Zero timings keep the broker's waits from slowing the test.
  auto broker = std::make_unique<kelvro_brokers::OkxBroker>(
      std::make_unique<kelvro_brokers::NetTransport>(std::move(*transport)), sim.api_credentials(),
      kelvro_brokers::OkxTimings::zero());
  auto engine = kelvro_core::KelvroCore::open_for_account(
      dir.path() / "kelvro.db", std::move(broker), std::make_unique<ScriptedSource>(source),
      verification_key(), test_account());
  ASSERT_TRUE(engine.has_value());
  // Scripted after the engine is open, so the refusal is met by the cycle and not by the opening.
  sim.script_fault(FaultRule{"", "", 1000, Fault::ip_refused()});

  const CycleView view = kelvro_shell::run_cycle_view(*engine, kNow);
  EXPECT_EQ(view.outcome, "broker_unavailable");
  ASSERT_TRUE(view.detail.has_value());
  // The exchange's wording in front of the hint is left free; only the code in it and the hint at
  // the end are fixed.
  EXPECT_NE(view.detail->find("50110"), std::string::npos) << *view.detail;
  EXPECT_TRUE(view.detail->ends_with(kHint)) << *view.detail;
  // No alarm is raised on this path, so the notice must repeat the detail word for word.
  EXPECT_EQ(view.notice, (Notice{NoticeKind::Alarm, *view.detail}));
  EXPECT_TRUE(sim.orders().empty());
}

// The signal source's failures as the real HTTP source meets them at the
// simulated signal service. The token the service refuses even after a
// successful renewal cannot be mended by another tick either, so it is shown
// as the end of the sign-in, like a refused refresh token.
TEST(RunCycleView, SignalServiceRefusalsFromTheSimulatedService) {
  struct Row {
    const char* name;
    // Sets up the service; returns the access and refresh tokens to use.
    std::function<std::pair<std::string, std::string>(kelvro_signal_sim::SignalSim&)> arrange;
    // Tells apart two paths that end in the same view: a renewal that worked but did not help
    // counts 1, and a renewal that was itself refused counts 0.
    int renewals;  // refreshed token pairs handed to the shell
    CycleView expected;
  };
  using kelvro_signal_sim::Fault;
  // A 401 makes the source renew its tokens and ask again, which is why the first row sees one
  // renewal before giving up. A 503 says nothing about the token, so the last row ends without a
  // renewal.
  const std::vector<Row> rows = {
      {"still refused after a renewal",
       [](kelvro_signal_sim::SignalSim& sim) {
         // The fault sits on the artifact path alone. Renewal still succeeds, and the fresh token
         // is then refused too.
         sim.set_fault("/v1/artifact/latest", Fault::with_status(401));
         auto tokens = sim.issue_tokens();
         return std::pair{tokens.access_token, tokens.refresh_token};
       },
       1,
       {"reauth_required", std::nullopt, kReauth, std::nullopt,
        Notice{NoticeKind::ReauthRequired, kReauth}}},
      {"the refresh token refused",
       [](kelvro_signal_sim::SignalSim&) {
         // The service issued neither of these, so first the fetch and then the renewal is
         // refused, and the callback is not reached.
         return std::pair<std::string, std::string>{"expired-access", "unknown-refresh"};
       },
       0,
       {"reauth_required", std::nullopt, kReauth, std::nullopt,
        Notice{NoticeKind::ReauthRequired, kReauth}}},
      {"service failing: shown quietly",
       [](kelvro_signal_sim::SignalSim& sim) {
         // The tokens are valid here, so the failure shown is the service's own and must not be
         // taken for a lost sign-in.
         sim.set_fault("/v1/artifact/latest", Fault::with_status(503));
         auto tokens = sim.issue_tokens();
         return std::pair{tokens.access_token, tokens.refresh_token};
       },
       0,
       {"source_unavailable", std::nullopt, "HTTP 503", std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto started = kelvro_signal_sim::SignalSim::start({});
    ASSERT_TRUE(started) << started.error();
    // Dereferenced twice, through the result and then the pointer it holds. The reference is good
    // only while started lives, which is to the end of the row.
    kelvro_signal_sim::SignalSim& sim = **started;
    const auto [access, refresh] = row.arrange(sim);
    // The refresher's callback holds a reference to this counter, so it is declared before the
    // source and the engine and outlives both.
    int renewals = 0;
    // The access token is used first; the refresh token and the callback come into play when that
    // one is refused. The callback receives the renewed pair, which the shell would have to keep.
    kelvro_core::HttpSource source =
        kelvro_core::HttpSource(sim.url(), kelvro_base::SecretString(access), "balanced",
                                std::make_shared<kelvro_base::CurlHttpClient>())
            .with_refresher({sim.url(), kelvro_base::SecretString(refresh),
                             [&](const kelvro_core::TokenPair&) { ++renewals; }});
    kelvro_testing::TempDir dir{"kelvro-views-signal"};
    // Shared with the broker that moves into the engine, so the recorded calls can still be read
    // afterwards.
    auto broker = std::make_shared<BrokerScript>();
    auto engine = kelvro_core::KelvroCore::open_for_account(
        dir.path() / "kelvro.db", std::make_unique<ScriptedBroker>(broker),
        std::make_unique<kelvro_core::HttpSource>(std::move(source)), verification_key(),
        test_account());
    ASSERT_TRUE(engine.has_value());

    EXPECT_EQ(kelvro_shell::run_cycle_view(*engine, kNow), row.expected);
    EXPECT_EQ(renewals, row.renewals);
    // A cycle that gets no artifact must end before it touches the account.
    EXPECT_TRUE(broker->calls.empty());
  }
}

// ---- the record time ----

TEST(CycleTimeText, UtcWithOffsetAndTheShortestExactFraction) {
  using namespace std::chrono;
  // A whole second, so each row's fraction comes entirely from what it adds.
  const sys_seconds base = sys_days{2026y / May / 4} + 9h + 5min + 7s;
  struct Row {
    const char* name;
    // The rows that add nanoseconds compile only where system_clock counts in nanoseconds, as in
    // libstdc++, because a coarser clock would need an explicit cast.
    system_clock::time_point at;
    const char* expected;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing. Zeros inside a group stay:
  // 100010us gives .100010, and 500001000ns gives .500001. Times before the epoch round down to
  // the second, so one milli before it is 23:59:59 with .999 and not a negative fraction.
  const std::vector<Row> rows = {
      {"whole seconds", base, "2026-05-04T09:05:07+00:00"},
      {"millis", base + 250ms, "2026-05-04T09:05:07.250+00:00"},
      {"one milli", base + 1ms, "2026-05-04T09:05:07.001+00:00"},
      {"micros", base + 123456us, "2026-05-04T09:05:07.123456+00:00"},
      {"micros with a zero tail of its group", base + 100010us, "2026-05-04T09:05:07.100010+00:00"},
      {"one micro", base + 1us, "2026-05-04T09:05:07.000001+00:00"},
      {"nanos", base + 123456789ns, "2026-05-04T09:05:07.123456789+00:00"},
      {"one nano", base + 1ns, "2026-05-04T09:05:07.000000001+00:00"},
      {"nanos that are whole millis", base + 500000000ns, "2026-05-04T09:05:07.500+00:00"},
      {"nanos that are whole micros", base + 500001000ns, "2026-05-04T09:05:07.500001+00:00"},
      {"the epoch", system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {"before the epoch", system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999+00:00"},
      {"end of a leap day", sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns,
       "2024-02-29T23:59:59.999999999+00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kelvro_shell::cycle_time_text(row.at), row.expected);
  }
}

// Trigger, outcome and detail pass through unchanged, and the time is formed by the same rule as
// above.
TEST(CycleDtoOfRecord, CopiesTheRecordAndFormsTheTime) {
  using namespace std::chrono;
  // The 30ms must come out as .030, with the leading zero that keeps it from reading as 300ms.
  const kelvro_shell::CycleRecord record{"auto", "broker_unavailable", "잔고 조회 실패",
                                         sys_days{2026y / May / 4} + 12h + 30ms};
  EXPECT_EQ(kelvro_shell::cycle_dto(record),
            (kelvro_shell::CycleDto{"2026-05-04T12:00:00.030+00:00", "auto", "broker_unavailable",
                                    "잔고 조회 실패"}));
  // An alarm's kind turns from an enumerator into fixed text here; the message is copied as it is.
  EXPECT_EQ(kelvro_shell::alarm_dto(Alarm{AlarmKind::VerifyMismatch, "불일치"}),
            (kelvro_shell::AlarmDto{"verify_mismatch", "불일치"}));
}

// ---- JSON of the records ----

TEST(ViewDtoJson, ExactKeysOrderAndNulls) {
  using kelvro_base::dump_compact;
  using namespace kelvro_shell;
  // Used on its own and nested in larger records, so both places are held to the same JSON form.
  const AlarmDto alarm{"orders_rejected", "AAPL: 잔고 부족"};
  const CycleDto cycle{"2026-05-04T12:00:00+00:00", "manual", "idle", std::nullopt};
  // The JSON is made while the table is being built, so the loop only has to print and compare it.
  struct Row {
    const char* name;
    kelvro_base::OrderedJson json;
    const char* expected;
  };
  // Absent values appear as null and are not left out, so a record always has the same keys.
  // Amounts and weights are strings, which keeps "150.00" and "0.50000000" exact, while the clock
  // offset is a signed number. Times are copied as given, even "00.5". The unconfigured state
  // leaves its last members to their defaults, such as region "global" with demo trading off.
  const std::vector<Row> rows = {
      {"alarm", to_json(alarm), R"({"kind":"orders_rejected","message":"AAPL: 잔고 부족"})"},
      {"run outcome, all present", to_json(RunOutcomeDto{"executed", "sha256:ab", "완료", alarm}),
       R"({"outcome":"executed","artifact_hash":"sha256:ab","detail":"완료","alarm":{"kind":"orders_rejected","message":"AAPL: 잔고 부족"}})"},
      {"run outcome, all absent",
       to_json(RunOutcomeDto{"idle", std::nullopt, std::nullopt, std::nullopt}),
       R"({"outcome":"idle","artifact_hash":null,"detail":null,"alarm":null})"},
      {"cycle without detail", to_json(cycle),
       R"({"at":"2026-05-04T12:00:00+00:00","trigger":"manual","outcome":"idle","detail":null})"},
      {"cycle with detail",
       to_json(CycleDto{"2026-05-04T12:00:00.5+00:00", "auto", "error", "오류"}),
       R"({"at":"2026-05-04T12:00:00.5+00:00","trigger":"auto","outcome":"error","detail":"오류"})"},
      {"app state, unconfigured",
       to_json(AppStateDto{false, "unconfigured", 0, std::nullopt, false, std::nullopt,
                           std::nullopt, false}),
       R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,"auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"signed_in":false,"okx_region":"global","okx_demo_trading":false,"clock_offset_seconds":null,"okx_key_stored":null,"okx_account_label":null,"okx_last_read_at":null})"},
      {"app state, everything present",
       to_json(AppStateDto{true, "idle", 2, alarm, true, "150.00", cycle, true, "eea", true, -7201,
                           true, "4***1", "2026-05-04T12:00:00.25+00:00"}),
       R"({"configured":true,"state":"idle","recovery_pending":2,"alarm":{"kind":"orders_rejected","message":"AAPL: 잔고 부족"},"auto_rebalance":true,"budget_cap_usdt":"150.00","last_cycle":{"at":"2026-05-04T12:00:00+00:00","trigger":"manual","outcome":"idle","detail":null},"signed_in":true,"okx_region":"eea","okx_demo_trading":true,"clock_offset_seconds":-7201,"okx_key_stored":true,"okx_account_label":"4***1","okx_last_read_at":"2026-05-04T12:00:00.25+00:00"})"},
      {"app state, no key stored",
       to_json(AppStateDto{true, "idle", 0, std::nullopt, false, std::nullopt, std::nullopt, true,
                           "global", false, std::nullopt, false}),
       R"({"configured":true,"state":"idle","recovery_pending":0,"alarm":null,"auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"signed_in":true,"okx_region":"global","okx_demo_trading":false,"clock_offset_seconds":null,"okx_key_stored":false,"okx_account_label":null,"okx_last_read_at":null})"},
      {"position without value",
       to_json(PositionDto{"AAPL", "0.50000000", std::nullopt, "stock", std::nullopt}),
       R"({"symbol":"AAPL","quantity":"0.50000000","value":null,"kind":"stock","target_weight":null})"},
      {"position with its target", to_json(PositionDto{"AAPL", "1", "100.0", "stock", "0.2500"}),
       R"({"symbol":"AAPL","quantity":"1","value":"100.0","kind":"stock","target_weight":"0.2500"})"},
      {"portfolio",
       to_json(PortfolioDto{{PositionDto{"USDT", "100.5", "100.5", "cash", std::nullopt},
                             PositionDto{"AAPL", "1.00", std::nullopt, "stock", "0"}},
                            "300.50",
                            "USD",
                            "2026-07-01",
                            {{"MSFT", "0.5"}}}),
       R"({"positions":[{"symbol":"USDT","quantity":"100.5","value":"100.5","kind":"cash","target_weight":null},{"symbol":"AAPL","quantity":"1.00","value":null,"kind":"stock","target_weight":"0"}],"total_equity":"300.50","currency":"USD","next_signal_from":"2026-07-01","unheld_targets":[{"symbol":"MSFT","target_weight":"0.5"}]})"},
      {"empty portfolio", to_json(PortfolioDto{{}, "0", "USD", std::nullopt, {}}),
       R"({"positions":[],"total_equity":"0","currency":"USD","next_signal_from":null,"unheld_targets":[]})"},
      {"position list", to_json(std::vector<PositionDto>{}), "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the printed text and not parsed JSON, so a change in key order or spacing fails as
    // well as a changed value.
    EXPECT_EQ(dump_compact(row.json), row.expected);
  }
}

}  // namespace
