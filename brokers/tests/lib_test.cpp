// The broker vocabulary: the display texts and payloads of BrokerError.
#include "brokers/src/lib.hpp"

#include <gtest/gtest.h>

using namespace kelvro_brokers;

// Pins what callers and users see of a BrokerError. One table compares display() with literal
// Korean texts. The other compares kind() and the payload accessors with expected values,
// including the empty ones. Errors are built through the factories of, of_transport, of_http and
// of_api, so a change to a factory, an accessor or a text shows up here.
TEST(BrokerErrorText, EveryVariantHasItsFixedText) {
  using K = BrokerError::Kind;
  // The expected text below is built from t.display(), so the row checks the broker's prefix and
  // leaves the transport's own wording open.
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

// Callers switch on kind() and read the payload through the accessors; each
// kind must report its own payload and nothing of any other kind's.
TEST(BrokerErrorPayload, KindAndFieldsFollowTheVariant) {
  using K = BrokerError::Kind;
  // Zero, empty text and false mean that the kind carries no such payload: of_api("51008",
  // "funds") fills code and message but leaves status 0 and body empty.
  struct Case {
    BrokerError error;
    K kind;
    std::string message;
    std::uint16_t status;
    std::string body;
    std::string code;
    bool transport;
  };
  const Case cases[] = {
      {BrokerError::of(K::SubmitRefused, "a"), K::SubmitRefused, "a", 0, "", "", false},
      {BrokerError::of(K::FillReadFailed, "b"), K::FillReadFailed, "b", 0, "", "", false},
      {BrokerError::of(K::PositionsFailed, "c"), K::PositionsFailed, "c", 0, "", "", false},
      {BrokerError::of(K::BalanceFailed, "d"), K::BalanceFailed, "d", 0, "", "", false},
      {BrokerError::of_transport(TransportError::send("refused")), K::Transport, "", 0, "", "",
       true},
      {BrokerError::of_http(502, "gateway"), K::Http, "", 502, "gateway", "", false},
      {BrokerError::of_api("51008", "funds"), K::Api, "funds", 0, "", "51008", false},
      {BrokerError::of(K::BadResponse, "e"), K::BadResponse, "e", 0, "", "", false},
      {BrokerError::of(K::NotSubmitted, "f"), K::NotSubmitted, "f", 0, "", "", false},
      {BrokerError::of(K::AllRejected, "g"), K::AllRejected, "g", 0, "", "", false},
      {BrokerError::of(K::OutcomeUnknown, "h"), K::OutcomeUnknown, "h", 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.body(), c.body);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.transport() != nullptr, c.transport);
    // exchange() is non-null for just these four kinds. SubmitRefused, for example, has a message
    // but a null exchange().
    bool exchange =
        c.kind == K::Transport || c.kind == K::Http || c.kind == K::Api || c.kind == K::BadResponse;
    EXPECT_EQ(c.error.exchange() != nullptr, exchange);
  }
  // The error stays in a local that outlives the pointer read from it, and ASSERT_NE stops the
  // test before a null one is dereferenced.
  const BrokerError refused = BrokerError::of_transport(TransportError::send("refused"));
  const TransportError* t = refused.transport();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->error, "refused");
}
