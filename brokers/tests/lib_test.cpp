// The broker vocabulary: the intent list's stored JSON form and the display
// texts of BrokerError.
#include "brokers/src/lib.hpp"

#include <gtest/gtest.h>

using namespace kelvro_brokers;

namespace {
Decimal dec(const char* s) { return Decimal::parse(s).value(); }
}  // namespace

TEST(IntentsJson, WritesCompactOrderedAndKeepsTheScale) {
  std::vector<OrderIntent> intents = {
      {"AAPL", dec("0.2500")}, {"MSFT", dec("0")}, {"NVDA", dec("1")}};
  const std::string text = intents_to_json(intents);
  EXPECT_EQ(text,
            R"([{"symbol":"AAPL","target_weight":"0.2500"},{"symbol":"MSFT","target_weight":"0"},)"
            R"({"symbol":"NVDA","target_weight":"1"}])");
  auto back = intents_from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, intents);  // symbols, values and scales
  EXPECT_EQ((*back)[0].target_weight.to_string(), "0.2500");
  EXPECT_EQ(intents_to_json({}), "[]");
}

TEST(IntentsJson, ReadsAnyKeyOrderAndIgnoresUnknownKeys) {
  auto r = intents_from_json(R"([{"note":[1,2],"target_weight":"0.50","symbol":"AAPL"}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].symbol, "AAPL");
  EXPECT_EQ((*r)[0].target_weight.to_string(), "0.50");
}

TEST(IntentsJson, RefusesMissingRepeatedAndNumericFields) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"([{"target_weight":"0.5"}])", "missing field `symbol`"},
      {R"([{"symbol":"A"}])", "missing field `target_weight`"},
      {R"([{"symbol":"A","target_weight":"0.5","target_weight":"0.6"}])",
       "duplicate field `target_weight`"},
      {R"([{"symbol":"A","symbol":"B","target_weight":"0.5"}])", "duplicate field `symbol`"},
      {R"([{"symbol":"A","target_weight":0.5}])", "invalid type"},
      {R"([{"symbol":"A","target_weight":"1e-1"}])", "target_weight"},
      {R"([{"symbol":7,"target_weight":"0.5"}])", "invalid type"},
      {R"({"symbol":"A","target_weight":"0.5"})", "invalid type"},
      {R"([1])", "invalid type"},
      {"[", ""},
  };
  for (const auto& c : cases) {
    auto r = intents_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(BrokerErrorText, EveryVariantHasItsFixedText) {
  using K = BrokerError::Kind;
  TransportError t;
  t.kind = TransportError::Kind::Send;
  t.error = "connection refused";
  std::pair<BrokerError, std::string> cases[] = {
      {BrokerError::of(K::SubmitRefused, "m"), "브로커 주문 접수 거부: m"},
      {BrokerError::of(K::FillReadFailed, "m"), "브로커 체결 되읽기 실패: m"},
      {BrokerError::of(K::PositionsFailed, "m"), "브로커 포지션 조회 실패: m"},
      {BrokerError::of(K::BalanceFailed, "m"), "브로커 잔액 조회 실패: m"},
      {BrokerError::of_transport(t), "브로커 전송 오류: " + t.display()},
      {BrokerError::of_http(503, "busy"), "브로커 HTTP 오류 503: busy"},
      {BrokerError::of_api("50110", "IP not allowed"),
       "브로커 API 오류 code=50110: IP not allowed"},
      {BrokerError::of(K::BadResponse, "m"), "브로커 응답 형식 오류: m"},
      {BrokerError::of(K::NotSubmitted, "m"), "주문 준비 실패(주문 미접수): m"},
      {BrokerError::of(K::AllRejected, "A: x; B: y"), "주문 전부 거부(접수 0건): A: x; B: y"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}
