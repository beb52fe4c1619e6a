// The exchange's clock: reading its time, the offset from the local clock,
// signing with the corrected time, and the one re-send of a request the
// exchange refused for its time stamp (50102), over the scripted transport
// and against a simulator whose clock is hours off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/tests/support/okx_support.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/log_capture.hpp"

using namespace kelvro_brokers;
using namespace okx_test;
using namespace std::chrono_literals;
using kelvro_okx_sim::OkxSim;

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

// fixed_time() in milliseconds since the epoch.
constexpr std::int64_t kFixedMs = 1704164645678;

// The refusal that triggers a clock read and one re-send. TheRuleTable repeats this text literally
// in its expected errors, because the raw body is part of the display, so both must be changed
// together.
const char* kExpired = R"({"msg":"Timestamp request expired","code":"50102"})";

// Builds the data array of a time answer for push_ok. The stamp is quoted because
// parse_server_time treats a JSON number as a missing field.
std::string time_data(std::int64_t ms) {
  return R"([{"ts":")" + std::to_string(ms) + R"("}])";
}

// Names are compared exactly, including case. A missing header gives empty text, so a comparison
// with an expected time stamp fails instead of reading past the end.
std::string header(const kelvro_testing::RecordedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// ---- the offset ----

TEST(ClockOffset, TheExchangeStampIsTheMiddleOfTheRoundTrip) {
  const TimePoint t0 = fixed_time();
  struct Row {
    const char* name;
    milliseconds trip;          // received - sent
    std::int64_t exchange_ms;   // the exchange's answer
    milliseconds want;
  };
  // The offset is the exchange's stamp minus the middle of the trip. In the slow case the answer
  // is 31000 ms past the start and half the trip is 5000, which leaves 26000. A negative trip
  // counts as none: the last row gives 1000, where half of -3000 would have given 2500.
  const Row rows[] = {
      {"same clock, no trip", 0ms, kFixedMs, 0ms},
      {"same clock, the stamp halfway", 400ms, kFixedMs + 200, 0ms},
      {"exchange two hours ahead", 400ms, kFixedMs + 200 + 7200000, 7200000ms},
      {"exchange two hours behind", 400ms, kFixedMs + 200 - 7200000, -7200000ms},
      {"a slow answer counts half", 10000ms, kFixedMs + 31000, 26000ms},
      {"the local clock stepped back", -3000ms, kFixedMs + 1000, 1000ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The arguments are the time sent, the time received and the exchange's stamp, so the trip is
    // added to the first to get the second.
    EXPECT_EQ(clock_offset_from(t0, t0 + row.trip, row.exchange_ms), row.want);
  }
}

TEST(ClockOffset, ServerTimeAnswer) {
  struct Row {
    const char* data;
    std::optional<std::int64_t> ms;
    const char* error;
  };
  // Zero is a valid stamp, but a sign or a fraction is refused. The sixteen digits of
  // 9999999999999999 would fit the integer type and are refused all the same, so the parser also
  // limits the range. An object in place of the array reads as empty data.
  const Row rows[] = {
      {R"([{"ts":"1704164645678"}])", 1704164645678, nullptr},
      {R"([{"ts":"0"}])", 0, nullptr},
      {R"([])", std::nullopt, "거래소 응답 형식 오류: time data 비어 있음"},
      {R"({})", std::nullopt, "거래소 응답 형식 오류: time data 비어 있음"},
      {R"([{}])", std::nullopt, "거래소 응답 형식 오류: ts 필드 없음"},
      {R"([{"ts":1704164645678}])", std::nullopt, "거래소 응답 형식 오류: ts 필드 없음"},
      {R"([{"ts":"-5"}])", std::nullopt, "거래소 응답 형식 오류: ts 파싱 불가"},
      {R"([{"ts":"17041646456.5"}])", std::nullopt, "거래소 응답 형식 오류: ts 파싱 불가"},
      {R"([{"ts":"9999999999999999"}])", std::nullopt, "거래소 응답 형식 오류: ts 파싱 불가"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    auto data = kelvro_base::parse_json(row.data);
    // The rows must be valid JSON, so that a failure below comes from parse_server_time and not
    // from the JSON parser.
    ASSERT_TRUE(data);
    auto ms = parse_server_time(*data);
    if (row.ms) {
      ASSERT_TRUE(ms) << ms.error().display();
      EXPECT_EQ(*ms, *row.ms);
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().display(), row.error);
    }
  }
}

TEST(ClockOffset, OnlyCode50102IsAnExpiredTimestamp) {
  struct Row {
    std::uint16_t status;
    const char* body;
    bool expired;
  };
  // The code alone decides: 50102 counts under status 401 and under 200. It must be text and stand
  // at the top level, so the number 50102, the bare message and an sCode inside data do not count.
  // Code 50112 also concerns the time stamp but must not cause a re-send.
  const Row rows[] = {
      {401, kExpired, true},
      {200, R"({"code":"50102","msg":"","data":[]})", true},
      {401, R"({"code":"50113","msg":"Invalid Sign"})", false},
      {401, R"({"code":"50112","msg":"Invalid OK-ACCESS-TIMESTAMP"})", false},
      {401, R"({"code":50102})", false},
      {401, "Timestamp request expired", false},
      {200, R"({"code":"0","msg":"","data":[{"sCode":"50102"}]})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(timestamp_expired(TransportResponse{row.status, row.body}), row.expired);
  }
}

// ---- reading the clock ----

TEST(ClockSync, TheReadIsPublicAndLaterRequestsAreSignedWithTheExchangeTime) {
  Scripted s;
  // Before the first read there is no offset, which is different from an offset of zero, and
  // exchange_now falls back to the local clock.
  EXPECT_EQ(s.client.clock_offset(), std::nullopt);
  EXPECT_EQ(s.client.exchange_now(), fixed_time());
  // The fixed clock makes the trip zero long, so the offset is exactly the difference put into the
  // stamp.
  s.transport.push_ok(time_data(kFixedMs - 7200000));
  auto offset = s.client.sync_clock();
  ASSERT_TRUE(offset) << offset.error().display();
  EXPECT_EQ(*offset, -7200000ms);
  EXPECT_EQ(s.client.clock_offset(), -7200000ms);
  EXPECT_EQ(s.client.exchange_now(), fixed_time() - 2h);

  // send_signed_raw returns the body without looking for a success code, so a bare object is
  // enough as an answer.
  s.transport.push(200, "{}");
  ASSERT_TRUE(s.client.send_signed_raw(HttpMethod::Get, "/x", std::nullopt, std::nullopt,
                                       test_credentials()));
  auto reqs = s.transport.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v5/public/time");
  EXPECT_TRUE(reqs[0].headers.empty()) << "the time read carries no key";
  // The local 03:04:05.678 less two hours, with the milliseconds kept.
  EXPECT_EQ(header(reqs[1], "OK-ACCESS-TIMESTAMP"), "2024-01-02T01:04:05.678Z");
}

TEST(ClockSync, AFailedReadKeepsTheOffsetMeasuredBefore) {
  // The sink is created before the client acts, so that it receives the log lines counted at the
  // end.
  kelvro_testing::CapturingSink sink;
  Scripted s;
  s.transport.push_ok(time_data(kFixedMs + 45000));
  ASSERT_TRUE(s.client.sync_clock());
  // Two ways to fail: the request gets no answer, or the answer has a stamp that cannot be read.
  // Neither may reset the offset, since the client would then sign with the uncorrected local time
  // again.
  s.transport.push_error(TransportError::send("Timeout was reached"));
  EXPECT_FALSE(s.client.sync_clock());
  s.transport.push_ok(R"([{"ts":"soon"}])");
  EXPECT_FALSE(s.client.sync_clock());
  EXPECT_EQ(s.client.clock_offset(), 45000ms);
  // One line per failed read, so two in all; the successful read must not log this message.
  std::size_t failed = 0;
  for (const auto& r : sink.records())
    if (r.message == "거래소 시각을 읽지 못함 — 이전에 잰 차이로 계속") ++failed;
  EXPECT_EQ(failed, 2u);
}

TEST(ClockSync, AnOffsetBeyondFiveSecondsIsLogged) {
  struct Row {
    std::int64_t delta_ms;
    const char* logged;  // offset_seconds, or nullptr for no line
  };
  // The offset is rounded to whole seconds before it is compared with five. That is why -5400 ms,
  // rounded to -5, stays silent although it is beyond 5000 ms, while 5600 ms is logged as 6. The
  // sign is kept in the field.
  const Row rows[] = {
      {0, nullptr},          {5000, nullptr},         {-5400, nullptr},
      {5600, "6"},           {-31000, "-31"},         {7200000, "7200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delta_ms);
    // A new sink for each row keeps the lines of earlier rows out of the count.
    kelvro_testing::CapturingSink sink;
    Scripted s;
    s.transport.push_ok(time_data(kFixedMs + row.delta_ms));
    ASSERT_TRUE(s.client.sync_clock());
    std::vector<std::string> seen;
    for (const auto& r : sink.records()) {
      // Other log lines are skipped, so the test does not depend on what else the client logs.
      if (r.message != "컴퓨터 시계가 거래소 시각과 다름 — 거래소 시각으로 보정해 계속") continue;
      EXPECT_EQ(r.level, kelvro_base::log::Level::Warn);
      seen.push_back(r.field("offset_seconds"));
    }
    if (row.logged)
      EXPECT_EQ(seen, std::vector<std::string>{row.logged});
    else
      EXPECT_TRUE(seen.empty());
  }
}

// ---- the re-send after 50102 ----

// What the transport saw, as "METHOD path" lines.
std::vector<std::string> trail(const ScriptedTransport& t) {
  // Refused requests appear as well as answered ones, so the list shows the exact order of sends,
  // including the clock read between two tries.
  std::vector<std::string> out;
  for (const auto& r : t.requests())
    out.push_back(std::string(method_text(r.method)) + " " + r.path);
  return out;
}

TEST(ClockRetry, ARefusedReadIsReadOnceMoreWithTheExchangeTime) {
  Scripted s;
  // The queue follows the expected sequence: the refusal, the time answer, then the reply to the
  // second try.
  s.transport.push(401, kExpired);
  s.transport.push_ok(time_data(kFixedMs + 3600000));
  s.transport.push(200, "answer");
  auto body = s.client.send_signed_raw(HttpMethod::Get, "/api/v5/account/balance", std::nullopt,
                                       std::nullopt, test_credentials());
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, "answer");
  EXPECT_EQ(trail(s.transport), (std::vector<std::string>{"GET /api/v5/account/balance",
                                                          "GET /api/v5/public/time",
                                                          "GET /api/v5/account/balance"}));
  auto reqs = s.transport.requests();
  // The first try carries the local time, since no offset was known. The second is an hour later
  // by the new offset.
  EXPECT_EQ(header(reqs[0], "OK-ACCESS-TIMESTAMP"), "2024-01-02T03:04:05.678Z");
  EXPECT_EQ(header(reqs[2], "OK-ACCESS-TIMESTAMP"), "2024-01-02T04:04:05.678Z");
  // The signature covers the time stamp, so the second try must be signed again; a new stamp with
  // the old signature would be refused.
  EXPECT_NE(header(reqs[0], "OK-ACCESS-SIGN"), header(reqs[2], "OK-ACCESS-SIGN"));
}

// Whatever else goes wrong, a request is sent at most twice, and only when
// the first answer was 50102 and the clock could be read.
TEST(ClockRetry, TheRuleTable) {
  // script queues the replies, and trail lists the requests they should cause. The error is the
  // one the caller gets in the end, which is the exchange's refusal even when the clock read after
  // it fails too.
  struct Row {
    const char* name;
    std::function<void(ScriptedTransport&)> script;
    std::vector<std::string> trail;
    const char* error;  // display of the answer's error, nullptr for success
  };
  const std::string path = "/api/v5/account/balance";
  // In the first row a second 50102 ends the matter, which keeps a wrong clock from causing an
  // endless loop. In the second the time read fails, so no re-send follows and the 500 is not
  // reported. The last two rows never read the clock.
  const Row rows[] = {
      {"refused twice: the second refusal stands",
       [](ScriptedTransport& t) {
         t.push(401, kExpired);
         t.push_ok(time_data(kFixedMs + 3600000));
         t.push(401, kExpired);
       },
       {"GET " + path, "GET /api/v5/public/time", "GET " + path},
       R"(거래소 응답 HTTP 401: {"msg":"Timestamp request expired","code":"50102"})"},
      {"the clock cannot be read: the refusal stands",
       [](ScriptedTransport& t) {
         t.push(401, kExpired);
         t.push(500, "down");
       },
       {"GET " + path, "GET /api/v5/public/time"},
       R"(거래소 응답 HTTP 401: {"msg":"Timestamp request expired","code":"50102"})"},
      {"another refusal is not re-sent",
       [](ScriptedTransport& t) { t.push(401, R"({"code":"50113","msg":"Invalid Sign"})"); },
       {"GET " + path},
       R"(거래소 응답 HTTP 401: {"code":"50113","msg":"Invalid Sign"})"},
      {"a failed send is not re-sent",
       [](ScriptedTransport& t) { t.push_error(TransportError::send("Timeout was reached")); },
       {"GET " + path},
       "HTTP 전송 오류: HTTP 전송 실패: Timeout was reached"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted s;
    row.script(s.transport);
    auto body =
        s.client.send_signed_raw(HttpMethod::Get, path, std::nullopt, std::nullopt,
                                 test_credentials());
    EXPECT_EQ(trail(s.transport), row.trail);
    // A leftover reply would mean that an expected send did not happen.
    EXPECT_EQ(s.transport.remaining(), 0u);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().display(), row.error);
  }
}

TEST(ClockRetry, AnOrderRefusedFor50102GoesOnceMoreWithTheSameBody) {
  Scripted s;
  s.transport.push(401, kExpired);
  // The exchange is an hour behind here, so the correction also has to work backwards.
  s.transport.push_ok(time_data(kFixedMs - 3600000));
  s.transport.push_ok(R"([{"ordId":"7","sCode":"0"}])");
  auto id = s.client.post_market_order(test_credentials(), "XAAPL-USDT", "buy", D("2"),
                                       "qzabc01164645");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "7");
  auto reqs = s.transport.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, HttpMethod::Post);
  EXPECT_EQ(reqs[2].method, HttpMethod::Post);
  // The body must be identical, client order id included, so that both tries name one and the same
  // order. Building it anew could give the exchange a second order to accept.
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_NE(reqs[0].body.find("qzabc01164645"), std::string::npos);
  EXPECT_EQ(header(reqs[2], "OK-ACCESS-TIMESTAMP"), "2024-01-02T02:04:05.678Z");
}

TEST(ClockRetry, AnOrderWhoseFateIsUnknownIsNeverSentAgain) {
  // One body reports a timeout at the top level, the other an sCode inside data under the general
  // code 1. Both leave open whether the order was taken.
  for (const char* body : {R"({"msg":"API endpoint request timeout ","code":"50004"})",
                           R"({"code":"1","msg":"","data":[{"sCode":"51149","sMsg":"x"}]})"}) {
    SCOPED_TRACE(body);
    Scripted s;
    s.transport.push(400, body);
    auto id = s.client.post_market_order(test_credentials(), "XAAPL-USDT", "buy", D("2"),
                                         "qzabc01164645");
    ASSERT_FALSE(id);
    EXPECT_TRUE(outcome_unknown(id.error()));
    // A single request: sending again could buy twice if the first order did go through.
    EXPECT_EQ(s.transport.requests().size(), 1u);
  }
}

// ---- against an exchange whose clock is two hours off ----

struct SkewedSim : ::testing::TestWithParam<int> {
  // The parameter is the exchange's clock offset in hours, so each test runs against a simulator
  // that is ahead and one that is behind.
  OkxSim sim;
  void SetUp() override {
    sim.set_balance("USDT", D("1000"));
    sim.add_stock_token(kelvro_okx_sim::TokenSpec{"AAPL", D("99.9"), D("100")});
    sim.add_stock_token(kelvro_okx_sim::TokenSpec{"MSFT", D("199.9"), D("200")});
    sim.set_balance("XMSFT", D("3"));
    sim.set_clock_offset(std::chrono::hours(GetParam()));
    // A failed start is fatal in SetUp, so the test body does not run against a simulator that is
    // not there.
    ASSERT_TRUE(sim.start());
  }
};

TEST_P(SkewedSim, AnOrderRefusedForItsTimeIsPlacedExactlyOnce) {
  auto client = sim_client(sim);
  // This client has not read the clock, so its very first signed request is the order itself. That
  // forces the refusal and the re-send onto the order.
  auto id = client.post_market_order(sim.api_credentials(), "XAAPL-USDT", "buy", D("1"),
                                     "qzskew01000001");
  ASSERT_TRUE(id) << id.error().display();
  auto orders = sim.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].ord_id, *id);
  // Two posts but one order: the simulator refused the first for its time stamp before recording
  // anything.
  EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 2u) << "the first was refused";
  auto reqs = sim.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_EQ(reqs[1].target, "/api/v5/public/time");
  EXPECT_EQ(reqs[2].status, 200);
  ASSERT_TRUE(client.clock_offset().has_value());
  // The offset comes from a real round trip to the simulator, so it is compared within five
  // seconds and not exactly.
  EXPECT_LT(std::chrono::abs(*client.clock_offset() - std::chrono::hours(GetParam())), 5s);
}

TEST_P(SkewedSim, ARunTradesEveryTargetWithOneOrderEach) {
  auto broker = sim_broker(sim);
  // Reading the clock first means that the requests after it are signed with the corrected time;
  // the loop at the end relies on this.
  broker->sync_clock();
  ASSERT_TRUE(broker->clock_offset().has_value());
  const std::vector<OrderIntent> targets{intent("AAPL", "0.5"), intent("MSFT", "0.2")};
  ASSERT_TRUE(broker->prepare(targets));
  auto placed = broker->place_orders("sha256:skewrun", targets);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(*placed, 2u);
  auto fills = broker->read_fills("sha256:skewrun");
  ASSERT_TRUE(fills);
  EXPECT_EQ(fills->size(), 2u);
  std::set<std::string> ids;
  // insert reports false for an id already in the set, so a client order id used for two orders
  // fails here.
  for (const auto& o : sim.orders()) EXPECT_TRUE(ids.insert(o.cl_ord_id).second) << o.cl_ord_id;
  EXPECT_EQ(sim.orders().size(), 2u);
  // Two posts for two orders, so neither of them needed a second try.
  EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 2u);
  // The simulator saw no refused request in the whole run, reads included.
  for (const auto& r : sim.requests()) EXPECT_NE(r.status, 401) << r.target;
}

// Without a read of the clock, the first signed request meets 50102 and the
// client learns the offset from it; the run still sends each order once.
TEST_P(SkewedSim, ARunThatNeverReadTheClockFirstStillSendsEachOrderOnce) {
  auto broker = sim_broker(sim);
  const std::vector<OrderIntent> targets{intent("AAPL", "0.5")};
  // Neither sync_clock nor prepare has been called, so place_orders has to recover from the
  // refusal on its own.
  auto placed = broker->place_orders("sha256:skewrun", targets);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(*placed, 1u);
  EXPECT_EQ(sim.orders().size(), 1u);
  // One post and not two: the refusal hit a signed read that comes before the order, and by the
  // time of the order the offset was known.
  EXPECT_EQ(sim.request_count("POST", "/api/v5/trade/order"), 1u);
  // A single clock read serves the rest of the run, because the client keeps the offset.
  EXPECT_EQ(sim.request_count("GET", "/api/v5/public/time"), 1u);
  EXPECT_TRUE(broker->clock_offset().has_value());
}

// The names come from the sign alone. Test names within a suite must be unique, so another
// positive or negative value needs a different naming rule.
INSTANTIATE_TEST_SUITE_P(TwoHours, SkewedSim, ::testing::Values(2, -2),
                         [](const auto& p) { return p.param > 0 ? "Ahead" : "Behind"; });

TEST(SkewedSimWindow, AClockWithinThirtySecondsNeedsNoCorrection) {
  OkxSim sim;
  // At 20 seconds the simulator still accepts the stamp, so the request succeeds at the first try.
  sim.set_clock_offset(20s);
  ASSERT_TRUE(sim.start());
  auto client = sim_client(sim);
  auto body = client.send_signed_raw(HttpMethod::Get, "/api/v5/account/balance", std::nullopt,
                                     std::nullopt, sim.api_credentials());
  ASSERT_TRUE(body) << body.error().display();
  // No time read means that the client did not correct anything, although the clocks differ.
  EXPECT_EQ(sim.request_count("GET", "/api/v5/public/time"), 0u);
  // The simulator keeps running while its clock moves to 31 seconds behind, just past the window.
  // The same client is now refused, reads the time and succeeds on the second try.
  sim.set_clock_offset(-31s);
  body = client.send_signed_raw(HttpMethod::Get, "/api/v5/account/balance", std::nullopt,
                                std::nullopt, sim.api_credentials());
  ASSERT_TRUE(body) << body.error().display();
  // The count covers the whole test, so the one read belongs to the second request.
  EXPECT_EQ(sim.request_count("GET", "/api/v5/public/time"), 1u);
}

}  // namespace
