// The broker vocabulary: the display texts of BrokerError.
#include "brokers/src/lib.hpp"

#include <gtest/gtest.h>

using namespace kelvro_brokers;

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
