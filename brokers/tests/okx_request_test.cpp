// Request layer of the OKX client over the scripted transport: the exact
// bytes of signed and public requests, the HTTP check and the envelope.
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/tests/support/okx_support.hpp"
#include "testing/src/log_capture.hpp"

using namespace kelvro_brokers;
using namespace okx_test;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The query is passed without its question mark and joined to the path before signing, so the
// signed text and the URL sent agree. OKX signs timestamp, method, path with query, and body; with
// the clock and the credentials fixed, the signature is a constant that changes if one of those
// parts does.
TEST(OkxSigning, GetWithQuerySignsPathAndQueryWithEmptyBodyAndSendsFiveHeadersInOrder) {
  Scripted s;
  s.transport.push(200, "raw answer");
  auto body = s.client.send_signed_raw(HttpMethod::Get, "/api/v5/trade/order",
                                       std::string_view("instId=XAAPL-USDT&ordId=42"), std::nullopt,
                                       test_credentials());
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(*body, "raw answer");
  auto reqs = s.transport.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HttpMethod::Get);
  EXPECT_EQ(reqs[0].path, "/api/v5/trade/order?instId=XAAPL-USDT&ordId=42");
  EXPECT_EQ(reqs[0].body, "");
  // Vectors of pairs compare by position, so an extra header, a missing one or a changed order
  // fails. Later tests rely on this order when they read the signature at index 2 and the
  // timestamp at index 3.
  Headers want{{"Content-Type", "application/json"},
               {"OK-ACCESS-KEY", "test-key"},
               {"OK-ACCESS-SIGN", "/XKsCbYSXXKzqijINEaikOWISWqF4edKXIIqeUDt9s4="},
               {"OK-ACCESS-TIMESTAMP", "2024-01-02T03:04:05.678Z"},
               {"OK-ACCESS-PASSPHRASE", "test-pass"}};
  EXPECT_EQ(reqs[0].headers, want);
}

// The signature covers the body, so the bytes signed must be the bytes sent. Building the JSON a
// second time with other spacing or key order would make the exchange reject the request. The size
// 1.50 is already shortened to 1.5 before signing.
TEST(OkxSigning, PostSignsItsBodyExactlyAsSent) {
  Scripted s;
  s.transport.push_ok(R"([{"ordId":"1","sCode":"0"}])");
  auto id = s.client.post_market_order(test_credentials(), "XAAPL-USDT", "sell", D("1.50"),
                                       "qz0123456789ab01164645");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "1");
  auto reqs = s.transport.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, HttpMethod::Post);
  EXPECT_EQ(reqs[0].path, "/api/v5/trade/order");
  EXPECT_EQ(
      reqs[0].body,
      R"({"clOrdId":"qz0123456789ab01164645","instId":"XAAPL-USDT","ordType":"market","side":"sell","sz":"1.5","tdMode":"cash"})");
  // Index 2 is OK-ACCESS-SIGN, in the header order fixed by the test above.
  EXPECT_EQ(reqs[0].headers[2].second, "tb6H3Q82tPrgAXi1cR+0R0HrzOdtXGyU6sUtpIK0Pgc=");
}

// The timestamp is cut to milliseconds, never rounded. 1704164645 is 03:04:05 on 2 January 2024,
// and 999999 microseconds more must give 05.999; rounding would move it on to 06.000, a time the
// clock has not reached.
TEST(OkxSigning, TimestampHasExactlyThreeFractionDigitsTruncated) {
  ScriptedTransport t;
  using namespace std::chrono;
  auto at = system_clock::time_point(seconds(1704164645)) + microseconds(999999);
  OkxClient c(std::make_unique<ScriptedTransport>(t), OkxTimings::zero(), [at] { return at; });
  t.push(200, "{}");
  ASSERT_TRUE(
      c.send_signed_raw(HttpMethod::Get, "/x", std::nullopt, std::nullopt, test_credentials()));
  EXPECT_EQ(t.requests()[0].headers[3].second, "2024-01-02T03:04:05.999Z");

  ScriptedTransport t2;
  // A whole second still prints .000, so the text keeps the same length whatever the clock says.
  auto whole = system_clock::time_point(seconds(1704164645));
  OkxClient c2(std::make_unique<ScriptedTransport>(t2), OkxTimings::zero(),
               [whole] { return whole; });
  t2.push(200, "{}");
  ASSERT_TRUE(
      c2.send_signed_raw(HttpMethod::Get, "/x", std::nullopt, std::nullopt, test_credentials()));
  EXPECT_EQ(t2.requests()[0].headers[3].second, "2024-01-02T03:04:05.000Z");
}

TEST(OkxSigning, LogsMethodAndPathAtDebugAndNeverASecret) {
  // The sink is created before the request, since it has to be in place when the line is logged.
  kelvro_testing::CapturingSink sink;
  Scripted s;
  s.transport.push(200, "{}");
  ASSERT_TRUE(s.client.send_signed_raw(HttpMethod::Get, "/api/v5/account/balance", std::nullopt,
                                       std::nullopt, test_credentials()));
  auto recs = sink.records();
  // Exactly one record: neither the answer nor the signing step adds a line of its own.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, kelvro_base::log::Level::Debug);
  EXPECT_EQ(recs[0].target, "kelvro_brokers::okx");
  EXPECT_EQ(recs[0].message, "okx 요청 전송");
  EXPECT_EQ(recs[0].field("method"), "GET");
  EXPECT_EQ(recs[0].field("path"), "/api/v5/account/balance");
  std::string all = sink.all_text();
  for (const char* secret : {"test-key", "test-secret", "test-pass", "/XKsC"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// A public request needs no credentials and carries none. Unlike send_signed_raw, which returns
// the body untouched, send_public also opens the envelope, so the caller gets the data array
// itself.
TEST(OkxPublic, SendsNoHeadersAndNoBodyAndUnwrapsData) {
  kelvro_testing::CapturingSink sink;
  Scripted s;
  s.transport.push_ok(R"([{"a":"1"}])");
  auto data = s.client.send_public("/api/v5/market/books?instId=XAAPL-USDT&sz=1");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 1u);
  auto reqs = s.transport.requests();
  EXPECT_TRUE(reqs[0].headers.empty());
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].path, "/api/v5/market/books?instId=XAAPL-USDT&sz=1");
  auto recs = sink.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "okx 공개 요청 전송");
  EXPECT_EQ(recs[0].field("method"), "GET");
}

// The kept part of an error body is limited by characters, not bytes: 200 characters of 3 bytes
// are 600 of the 900 bytes. A cut at 200 bytes would fall inside the 67th character and leave
// broken UTF-8 in the message. 201 is in the list because only 200 counts as success.
TEST(OkxHttp, NonOkStatusIsHttpErrorWithFirst200CodePoints) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "가";  // 3 bytes each
  for (std::uint16_t status : std::initializer_list<std::uint16_t>{201, 404, 500}) {
    Scripted s;
    s.transport.push(status, body);
    auto r = s.client.send_signed_raw(HttpMethod::Get, "/x", std::nullopt, std::nullopt,
                                      test_credentials());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OkxError::Kind::Http);
    EXPECT_EQ(r.error().status(), status);
    EXPECT_EQ(r.error().body().size(), 600u);
    s.transport.push(status, body);
    auto p = s.client.send_public("/y");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), OkxError::Kind::Http);
    // Comparing with the start of the body shows that it is the first characters that are kept,
    // not merely the right number of them.
    EXPECT_EQ(p.error().body(), body.substr(0, 600));
  }
  // A status other than 200 is an error even with a good envelope.
  Scripted s;
  s.transport.push(401, R"({"code":"50110","msg":"ip"})");
  auto r = s.client.send_public("/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), R"(거래소 응답 HTTP 401: {"code":"50110","msg":"ip"})");
  // The same error is worded differently once converted for the broker, while status and body are
  // carried over.
  EXPECT_EQ(r.error().to_broker().display(),
            R"(브로커 HTTP 오류 401: {"code":"50110","msg":"ip"})");
}

// A request beyond the end of the script fails as a transport error too. A test that sends more
// than it prepared therefore gets an error to look at instead of blocking.
TEST(OkxHttp, TransportFailureAndExhaustedScript) {
  Scripted s;
  s.transport.push_error(TransportError::send("Timeout was reached"));
  auto r = s.client.send_public("/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "HTTP 전송 오류: HTTP 전송 실패: Timeout was reached");
  auto e = s.client.send_signed_raw(HttpMethod::Get, "/x", std::nullopt, std::nullopt,
                                    test_credentials());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "HTTP 전송 오류: HTTP 전송 실패: script exhausted");
  EXPECT_EQ(e.error().to_broker().display(), "브로커 전송 오류: HTTP 전송 실패: script exhausted");
}

// The checks run in a fixed order. The code must be a string, so a numeric 0 is refused; a code
// other than "0" is an API error even if data is absent; and only a success needs data to be an
// array. A msg that is missing or not a string becomes empty text, so it cannot hide the code.
TEST(OkxEnvelope, Cases) {
  struct Case {
    const char* body;
    const char* error;  // display text, or nullptr for success
  };
  const Case cases[] = {
      {R"({"code":"0","msg":"","data":[1,2]})", nullptr},
      {R"({"code":0,"data":[]})", "거래소 응답 형식 오류: code 필드 없음"},
      {R"({"data":[]})", "거래소 응답 형식 오류: code 필드 없음"},
      {R"([1])", "거래소 응답 형식 오류: code 필드 없음"},
      {R"({"code":"0","data":{}})", "거래소 응답 형식 오류: data 배열 없음"},
      {R"({"code":"0"})", "거래소 응답 형식 오류: data 배열 없음"},
      {R"({"code":"50011"})", "거래소 API 오류 code=50011: "},
      {R"({"code":"50011","msg":7})", "거래소 API 오류 code=50011: "},
      {R"({"code":"51001","msg":"Instrument ID does not exist"})",
       "거래소 API 오류 code=51001: Instrument ID does not exist"},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope(c.body);
    if (!c.error) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->size(), 2u);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().display(), c.error) << c.body;
    }
  }
  // Inputs that are not one valid JSON document. The last has the code key twice: a parser that
  // kept either value could read a refusal as a success, so duplicates count as a parse error.
  for (const char* junk :
       {"", "not json", "{\"code\":\"0\"", "<html>", "{\"code\":\"0\",\"code\":\"1\"}"}) {
    auto r = parse_envelope(junk);
    ASSERT_FALSE(r) << junk;
    EXPECT_EQ(r.error().kind(), OkxError::Kind::BadResponse);
    // rfind with position 0 tests for a prefix. What follows is the parser's own wording, which is
    // not pinned here.
    EXPECT_EQ(r.error().message().rfind("JSON 파싱: ", 0), 0u) << r.error().message();
  }
}

// str_field treats an absent value, an empty one and one of another JSON type alike, as a missing
// field. dec_field builds on the same rule and then adds its own error for text that is not a
// plain decimal.
TEST(OkxFields, StrAndDecFieldsAndFormatting) {
  auto obj = kelvro_base::Json::parse(
      R"({"s":"abc","e":"","n":5,"d":"0.2500","x":"1e3","neg":"-1.5","sp":" 1"})");
  EXPECT_EQ(*str_field(obj, "s"), "abc");
  for (const char* name : {"e", "n", "missing"})
    EXPECT_EQ(str_field(obj, name).error().display(),
              std::string("거래소 응답 형식 오류: ") + name + " 필드 없음");
  EXPECT_TRUE(dec_field(obj, "d")->identical(D("0.2500")));
  EXPECT_EQ(*dec_field(obj, "neg"), D("-1.5"));
  // These are present and are strings, so they fail at the second stage: an exponent, a leading
  // space and letters are all refused. The number 5 on the line after next already fails at the
  // first stage, because amounts are expected as strings.
  for (const char* name : {"x", "sp", "s"})
    EXPECT_EQ(dec_field(obj, name).error().message(), std::string(name) + " 파싱 불가");
  EXPECT_EQ(dec_field(obj, "n").error().message(), "n 필드 없음");
  // Looking for a name in something that is not an object gives the ordinary error instead of an
  // exception.
  EXPECT_EQ(str_field(kelvro_base::Json::array(), "s").error().message(), "s 필드 없음");

  // Only zeros after the decimal point are dropped, along with the point if nothing remains behind
  // it. The zeros of 100 carry value and stay.
  EXPECT_EQ(fmt_decimal(D("0.5000")), "0.5");
  EXPECT_EQ(fmt_decimal(D("12.000")), "12");
  EXPECT_EQ(fmt_decimal(D("2.500")), "2.5");
  EXPECT_EQ(fmt_decimal(D("0.00")), "0");
  EXPECT_EQ(fmt_decimal(D("100")), "100");
}

// A ticker is 1 to 16 ASCII capitals or digits. The longest accepted sample has 16 characters and
// the first non-empty bad one has 17. The ticker becomes part of an instrument id in request
// paths, so separators such as "/" or "-" would change what is asked for.
TEST(OkxSymbols, TickersAndNames) {
  for (const char* ok : {"ABC", "A1", "A", "ABCDEFGHIJKLMNOP"}) EXPECT_TRUE(valid_ticker(ok)) << ok;
  for (const char* bad : {"", "ABCDEFGHIJKLMNOPQ", "abc", "BRK.B", "BRK/B", "BRK-B", "ÄPL", "A B"})
    EXPECT_FALSE(valid_ticker(bad)) << bad;
  EXPECT_EQ(inst_id_for("AAPL"), "XAAPL-USDT");
  EXPECT_EQ(base_ccy_for("AAPL"), "XAAPL");
}

// The size of a market buy on OKX counts quote currency unless tgtCcy says otherwise, so without
// base_ccy an order for 3 tokens would spend 3 USDT. Sells are counted in tokens anyway and leave
// the key out. The fixed key order gives the same body, and so the same signature, for the same
// order.
TEST(OkxOrderBody, KeysInByteOrderAndBuysCountTokens) {
  EXPECT_EQ(
      market_order_body("XAAPL-USDT", "sell", D("1.50"), "id1"),
      R"({"clOrdId":"id1","instId":"XAAPL-USDT","ordType":"market","side":"sell","sz":"1.5","tdMode":"cash"})");
  EXPECT_EQ(
      market_order_body("XAAPL-USDT", "buy", D("3.000"), "id2"),
      R"({"clOrdId":"id2","instId":"XAAPL-USDT","ordType":"market","side":"buy","sz":"3","tdMode":"cash","tgtCcy":"base_ccy"})");
}

// When an order fails, the envelope often says only code 1, and the real reason is in the sCode of
// the first data entry, so that is read first. With 1 outside and 51008 inside, the error is
// 51008; with an empty sCode it falls back to code 1 and the envelope's msg.
TEST(OkxOrderAnswer, PerOrderCodeFirstThenEnvelopeThenData) {
  struct Case {
    const char* body;
    const char* result;  // ordId, or the error display text
    bool ok;
  };
  const Case cases[] = {
      {R"({"code":"0","msg":"","data":[{"ordId":"123","sCode":"0","sMsg":""}]})", "123", true},
      {R"({"code":"1","msg":"All operations failed","data":[{"ordId":"","sCode":"51008","sMsg":"Insufficient balance"}]})",
       "거래소 API 오류 code=51008: Insufficient balance", false},
      {R"({"code":"1","data":[{"sCode":"51008"}]})", "거래소 API 오류 code=51008: ", false},
      {R"({"code":"50011","msg":"Too Many Requests","data":[]})",
       "거래소 API 오류 code=50011: Too Many Requests", false},
      {R"({"code":"1","msg":"failed","data":[{"sCode":""}]})", "거래소 API 오류 code=1: failed",
       false},
      // Not an envelope with a string code: no refusal can be read from it.
      {R"({"data":[{"ordId":"9"}]})", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"({"code":0,"data":[{"ordId":"9"}]})", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"({"code":"","data":[{"ordId":"9"}]})", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"({"code":1,"data":[{"sCode":"51008"}]})", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"({})", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"(null)", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"("0")", "거래소 응답 형식 오류: code 필드 없음", false},
      {R"({"code":"0","msg":"","data":[]})", "거래소 응답 형식 오류: 주문 응답 data 없음", false},
      {R"({"code":"0","msg":"","data":{}})", "거래소 응답 형식 오류: 주문 응답 data 없음", false},
      {R"({"code":"0","data":[{"sCode":"0","ordId":""}]})",
       "거래소 응답 형식 오류: ordId 필드 없음", false},
      {R"({"code":"0","data":[{"sCode":"0","ordId":123}]})",
       "거래소 응답 형식 오류: ordId 필드 없음", false},
      {R"([])", "거래소 응답 형식 오류: code 필드 없음", false},
  };
  for (const auto& c : cases) {
    auto r = parse_order_answer(c.body);
    if (c.ok) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().display(), c.result) << c.body;
    }
  }
  // A truncated answer is reported as a parse error and never taken for a refusal by the exchange.
  auto junk = parse_order_answer("{\"code\":");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message().rfind("JSON 파싱: ", 0), 0u);
}

// An id is the tag, a counter of at least two digits and a six-digit stamp. The tag is "qz" plus
// up to 12 ASCII letters or digits of the hash, after every leading "sha256:" is removed; other
// characters are dropped. That makes 14 + 2 + 6 = 22 characters for a full hash.
TEST(OkxClientOrderId, TagCounterAndStamp) {
  const std::string hash =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(order_tag(hash), "qz0123456789ab");
  EXPECT_EQ(order_tag("sha256:sha256:ab-cd_ef"), "qzabcdef");
  // An empty hash still gives a usable tag, just the two-letter prefix.
  EXPECT_EQ(order_tag("sha256:"), "qz");
  EXPECT_EQ(order_tag("한글run!id"), "qzrunid");
  EXPECT_EQ(client_order_id(order_tag(hash), 1, 164645), "qz0123456789ab01164645");
  EXPECT_EQ(client_order_id(order_tag(hash), 1, 164645).size(), 22u);
  // Short stamps are padded with zeros, 7 becoming 000007. The counter is padded to two digits but
  // not cut, so 100 takes three and cannot collide with 10 or 00.
  EXPECT_EQ(client_order_id("qz", 99, 7), "qz99000007");
  EXPECT_EQ(client_order_id("qz", 100, 999999), "qz100999999");
}

// A partially filled order is still pending, because more of it may trade. An unknown state is an
// error and not a guess, since taking it for filled or canceled would settle an order whose fate
// is not known.
TEST(OkxOrderState, StatesAndErrors) {
  // The input is the data array already taken out of its envelope, which is why an empty array is
  // a case of its own.
  auto state = [](const char* data) { return parse_order_state(kelvro_base::Json::parse(data)); };
  EXPECT_EQ(*state(R"([{"state":"filled"}])"), OrderState::Filled);
  EXPECT_EQ(*state(R"([{"state":"live"}])"), OrderState::Pending);
  EXPECT_EQ(*state(R"([{"state":"partially_filled"}])"), OrderState::Pending);
  EXPECT_EQ(*state(R"([{"state":"canceled"}])"), OrderState::Canceled);
  EXPECT_EQ(*state(R"([{"state":"mmp_canceled"}])"), OrderState::Canceled);
  EXPECT_EQ(state("[]").error().display(), "브로커 체결 되읽기 실패: order data 비어 있음");
  EXPECT_EQ(state(R"([{"state":"weird"}])").error().display(),
            "브로커 체결 되읽기 실패: 알 수 없는 주문 상태: weird");
  EXPECT_EQ(state(R"([{}])").error().display(), "브로커 응답 형식 오류: state 필드 없음");
  EXPECT_EQ(state(R"([{"state":1}])").error().display(), "브로커 응답 형식 오류: state 필드 없음");
}

TEST(OkxOrderState, ReadsTheOrderWithSignedQuery) {
  Scripted s;
  s.transport.push_ok(R"([{"state":"filled"}])");
  auto st = s.client.order_state(test_credentials(), "XAAPL-USDT", "42");
  ASSERT_TRUE(st);
  EXPECT_EQ(s.transport.requests()[0].path, "/api/v5/trade/order?instId=XAAPL-USDT&ordId=42");
  // An id with characters that would change the query is escaped, not spliced.
  s.transport.push_ok(R"([{"state":"filled"}])");
  // Here & becomes %26 and = becomes %3D. Spliced in as it stands, the text would end ordId at 1
  // and add a second ordId of 2, and the state of another order might be read.
  ASSERT_TRUE(s.client.order_state(test_credentials(), "XAAPL-USDT", "1&ordId=2"));
  EXPECT_EQ(s.transport.requests()[1].path,
            "/api/v5/trade/order?instId=XAAPL-USDT&ordId=1%26ordId%3D2");
}

// await_fill ends at the first filled or canceled state, or when its polls are used up. A read
// that fails costs one poll but does not end the wait, because it says nothing about the order
// itself.
TEST(OkxAwaitFill, PollsBoundedAndToleratesFailedReads) {
  const std::string pending = R"([{"state":"partially_filled"}])";
  {
    Scripted s;
    for (int i = 0; i < 6; ++i) s.transport.push_ok(pending);
    s.transport.push_ok(R"([{"state":"filled"}])");  // never reached
    // Running out of polls gives unconfirmed, not failed: the order is live and may still fill.
    EXPECT_EQ(s.client.await_fill(test_credentials(), "XAAPL-USDT", "1"), LegStatus::unconfirmed());
    EXPECT_EQ(s.transport.requests().size(), 6u);
  }
  {
    // Three failures of different kinds, an HTTP error, a broken connection and an empty data
    // array, use up polls one to three. The fourth finds the order live and the fifth finds it
    // filled, within the limit of six.
    Scripted s;
    s.transport.push(500, "oops");
    s.transport.push_error(TransportError::send("reset"));
    s.transport.push_ok("[]");
    s.transport.push_ok(R"([{"state":"live"}])");
    s.transport.push_ok(R"([{"state":"filled"}])");
    EXPECT_EQ(s.client.await_fill(test_credentials(), "XAAPL-USDT", "1"), LegStatus::filled());
    EXPECT_EQ(s.transport.requests().size(), 5u);
  }
  {
    Scripted s;
    // Only one answer is scripted. Had the loop gone on after the cancellation, the remaining
    // reads would have failed and the result would be unconfirmed.
    s.transport.push_ok(R"([{"state":"canceled"}])");
    EXPECT_EQ(s.client.await_fill(test_credentials(), "XAAPL-USDT", "1"),
              LegStatus::failed("주문이 취소됨"));
  }
  {
    ScriptedTransport t;
    OkxTimings none = OkxTimings::zero();
    // A limit of zero means no read at all, and the result is still unconfirmed, since nothing has
    // been learned about the order.
    none.max_polls = 0;
    OkxClient c(std::make_unique<ScriptedTransport>(t), none, fixed_clock());
    EXPECT_EQ(c.await_fill(test_credentials(), "XAAPL-USDT", "1"), LegStatus::unconfirmed());
    EXPECT_TRUE(t.requests().empty());
  }
}

// Built from a transport alone, the client uses its default timings: six polls at 500 ms let a leg
// wait for about three seconds before it is left unconfirmed. There is no budget cap until one is
// set.
TEST(OkxDefaults, TimingsOfTheProductClient) {
  OkxClient c(std::make_unique<ScriptedTransport>());
  EXPECT_EQ(c.timings().poll_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(c.timings().order_pause, std::chrono::milliseconds(300));
  EXPECT_EQ(c.timings().max_polls, 6u);
  EXPECT_FALSE(c.budget_cap());
  EXPECT_FALSE(c.last_run());
}

// True means the order may be live although the call failed, so sending it again could trade
// twice. A lost connection, a 5xx status, an unreadable answer and three particular API codes
// belong here. A 4xx status or another non-empty code is a definite refusal.
TEST(OkxOutcome, WhichFailuresLeaveAnOrderPossiblyAccepted) {
  EXPECT_TRUE(outcome_unknown(OkxError::of_transport(TransportError::send("Timeout was reached"))));
  EXPECT_TRUE(outcome_unknown(OkxError::of_http(500, "")));
  EXPECT_TRUE(outcome_unknown(OkxError::of_http(503, "")));
  EXPECT_TRUE(outcome_unknown(OkxError::bad("주문 응답 data 없음")));
  for (const char* code : {"50004", "51054", "51149"})
    EXPECT_TRUE(outcome_unknown(OkxError::of_api(code, ""))) << code;
  EXPECT_FALSE(outcome_unknown(OkxError::of_http(400, "")));
  EXPECT_FALSE(outcome_unknown(OkxError::of_http(401, "")));
  EXPECT_FALSE(outcome_unknown(OkxError::of_http(429, "")));
  for (const char* code : {"51008", "50011", "50110", "1", "51001"})
    EXPECT_FALSE(outcome_unknown(OkxError::of_api(code, ""))) << code;
  EXPECT_TRUE(outcome_unknown(OkxError::of_api("", ""))) << "only a garbled answer has no code";
}

// What a failed order placement means, from the raw HTTP answer: a definite
// refusal needs a well-formed envelope with a code other than the three
// "outcome unknown" codes, whatever the status.
TEST(OkxOutcome, OrderAnswersByStatusAndBody) {
  // A null display marks a row in which the order was accepted and there is no error to examine.
  struct Case {
    std::uint16_t status;
    const char* body;
    bool unknown;
    const char* display;  // of the error
  };
  const Case cases[] = {
      {200, R"({"code":"0","data":[{"ordId":"1","sCode":"0"}],"msg":""})", false, nullptr},
      {200, R"({"code":0,"data":[{"ordId":"1","sCode":"0"}]})", true,
       "거래소 응답 형식 오류: code 필드 없음"},
      {200, R"({"data":[{"ordId":"1"}]})", true, "거래소 응답 형식 오류: code 필드 없음"},
      {200, "{}", true, "거래소 응답 형식 오류: code 필드 없음"},
      {200, "[]", true, "거래소 응답 형식 오류: code 필드 없음"},
      {200, "null", true, "거래소 응답 형식 오류: code 필드 없음"},
      {200, R"({"code":"50004","msg":"timeout","data":[]})", true,
       "거래소 API 오류 code=50004: timeout"},
      {200, R"({"code":"1","data":[{"sCode":"51149","sMsg":"t"}]})", true,
       "거래소 API 오류 code=51149: t"},
      {200, R"({"code":"1","data":[{"sCode":"51008","sMsg":"no"}]})", false,
       "거래소 API 오류 code=51008: no"},
      {200, R"({"code":"50011","msg":"slow","data":[]})", false,
       "거래소 API 오류 code=50011: slow"},
      // OKX sends 50004 with HTTP 400: the code decides, not the status.
      {400, R"({"msg":"API endpoint request timeout ","code":"50004"})", true,
       "거래소 API 오류 code=50004: API endpoint request timeout "},
      {400, R"({"code":"51054","msg":"t","data":[]})", true, "거래소 API 오류 code=51054: t"},
      {400, R"({"code":"1","msg":"","data":[{"sCode":"51149","sMsg":"t"}]})", true,
       "거래소 API 오류 code=51149: t"},
      {503, R"({"code":"51149","msg":"t"})", true, "거래소 API 오류 code=51149: t"},
      {400, R"({"code":"51000","msg":"Parameter error"})", false,
       R"(거래소 응답 HTTP 400: {"code":"51000","msg":"Parameter error"})"},
      {401, R"({"code":"50110","msg":"ip"})", false,
       R"(거래소 응답 HTTP 401: {"code":"50110","msg":"ip"})"},
      {400, "<html>", false, "거래소 응답 HTTP 400: <html>"},
      {502, "<html>", true, "거래소 응답 HTTP 502: <html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Only a starting value, because the variable needs one; both branches below replace it before
    // it is read.
    OkxError err = OkxError::bad({});
    // A 200 answer is read as an order answer, and any other status goes through
    // order_answer_error. That function looks for the three unknown-outcome codes in the body,
    // even inside sCode, and otherwise keeps the HTTP error. So 400 with 50004 becomes an API
    // error, while 400 with 51000 stays HTTP 400 with its whole body.
    if (c.status == 200) {
      auto r = parse_order_answer(c.body);
      if (!c.display) {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      err = order_answer_error(c.status, c.body);
    }
    EXPECT_EQ(outcome_unknown(err), c.unknown);
    EXPECT_EQ(err.display(), c.display);
  }
}

// The client's error converts into the broker's and the key layer's error of
// the same name with the same payload; only the broker words it its own way.
TEST(OkxErrorConversion, BrokerAndKeyErrorsKeepKindAndPayload) {
  struct Case {
    OkxError error;
    BrokerError::Kind broker;
    KeyError::Kind key;
    std::string broker_text;
  };
  const Case cases[] = {
      {OkxError::of_transport(TransportError::send("reset")), BrokerError::Kind::Transport,
       KeyError::Kind::Transport, "브로커 전송 오류: HTTP 전송 실패: reset"},
      {OkxError::of_http(429, "slow"), BrokerError::Kind::Http, KeyError::Kind::Http,
       "브로커 HTTP 오류 429: slow"},
      {OkxError::of_api("50110", "ip"), BrokerError::Kind::Api, KeyError::Kind::Api,
       "브로커 API 오류 code=50110: ip"},
      {OkxError::bad("perm 비어 있음"), BrokerError::Kind::BadResponse, KeyError::Kind::BadResponse,
       "브로커 응답 형식 오류: perm 비어 있음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    BrokerError b = c.error.to_broker();
    EXPECT_EQ(b.kind(), c.broker);
    EXPECT_EQ(b.display(), c.broker_text);
    // Each accessor is compared for each kind, including those the kind does not fill, such as the
    // status of a transport error. They must therefore be callable on any error and agree on the
    // unused values too.
    EXPECT_EQ(b.message(), c.error.message());
    EXPECT_EQ(b.status(), c.error.status());
    EXPECT_EQ(b.body(), c.error.body());
    EXPECT_EQ(b.code(), c.error.code());

    KeyError k = KeyError::from_okx(c.error);
    EXPECT_EQ(k.kind(), c.key);
    // The key layer keeps the client's wording unchanged, in contrast to the broker text checked
    // above.
    EXPECT_EQ(k.display(), c.error.display());
    EXPECT_EQ(k.message(), c.error.message());
    EXPECT_EQ(k.status(), c.error.status());
    EXPECT_EQ(k.body(), c.error.body());
    EXPECT_EQ(k.code(), c.error.code());
    // Compares presence, not address: the key error has a transport error to show exactly when the
    // client error has one.
    EXPECT_EQ(k.transport() != nullptr, c.error.transport() != nullptr);
  }
}

}  // namespace
