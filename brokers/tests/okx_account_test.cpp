// Account, instrument and quote reads, holdings and balance, and the key
// read-back, over the scripted transport.
#include <gtest/gtest.h>

#include "brokers/src/keys.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/tests/support/okx_support.hpp"

using namespace kelvro_brokers;
using namespace okx_test;
using kelvro_base::Json;

namespace {

// Checks how account, instrument, quote and key replies become snapshots, positions, balances and
// reports. Some tests call the parse functions directly on the reply's data array, as this helper
// does for snapshots. Others go through a client or broker whose transport answers from a queue,
// so replies must be pushed in the order the code will ask for them. There push_ok takes just the
// data array, while push takes a status and the whole body. The recorded requests then show which
// paths were asked and that nothing more was sent.
Result<AccountSnapshot, OkxError> snap(const char* data) {
  return parse_snapshot(Json::parse(data));
}

TEST(OkxSnapshot, AvailableFrozenAndValues) {
  // Each row takes another route to the available amount. USDT has an empty availEq and falls back
  // to availBal, USDC prefers availEq 7 over availBal 9, XMSFT reads 1e3 as 1000 despite a null
  // availBal, and XAAPL has neither and counts as 0.
  auto s = snap(R"([{"totalEq":"1234.5","details":[
      {"ccy":"USDT","availEq":"","availBal":"12.5","frozenBal":"1","eqUsd":"13.5"},
      {"ccy":"XAAPL","frozenBal":"2.5"},
      {"ccy":"USDC","availEq":"7","availBal":"9","eqUsd":""},
      {"ccy":"XMSFT","availEq":"1e3","availBal":null,"frozenBal":"","eqUsd":"-2"}]}])");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*s->total_eq, D("1234.5"));
  EXPECT_EQ(s->avail_of("USDT"), D("12.5"));
  // The wallet amount is available plus frozen: 12.5 + 1 = 13.5.
  EXPECT_EQ(s->wallet_of("USDT"), D("13.5"));
  EXPECT_EQ(*s->equity_of("USDT"), D("13.5"));
  EXPECT_EQ(s->avail_of("XAAPL"), D("0"));
  EXPECT_EQ(s->wallet_of("XAAPL"), D("2.5"));
  // A missing eqUsd gives no equity rather than zero, so callers can tell an unknown value from a
  // worthless holding. The empty text in the USDC row does the same.
  EXPECT_FALSE(s->equity_of("XAAPL"));
  EXPECT_EQ(s->avail_of("USDC"), D("7"));
  EXPECT_FALSE(s->equity_of("USDC"));
  EXPECT_EQ(s->wallet_of("XMSFT"), D("1000"));
  EXPECT_EQ(*s->equity_of("XMSFT"), D("-2"));  // a value, not a holding
  // A currency without a row reads as a holding of zero, but its equity stays empty.
  EXPECT_EQ(s->wallet_of("NONE"), D("0"));
  EXPECT_FALSE(s->equity_of("NONE"));
}

// A number that is there but cannot be read, or a negative quantity, fails
// the whole snapshot: read as zero it would make a holding look empty and the
// next buy would buy all of it again. Empty texts still mean "none".
TEST(OkxSnapshot, GarbledBalanceNumbersAreRefused) {
  struct Case {
    const char* detail;
    const char* error;  // nullptr: accepted
  };
  // Two different refusals are told apart: text that is no number and a number below zero. A JSON
  // number such as 5 is refused because amounts must arrive as text, and 1e99999 because it is too
  // large to read. A bad availEq fails even when availBal beside it is usable, so the fallback
  // applies to an empty field and not to a garbled one.
  const Case cases[] = {
      {R"({"ccy":"XAAPL","availEq":"","availBal":"","frozenBal":"","eqUsd":""})", nullptr},
      {R"({"ccy":"XAAPL","availBal":"abc"})", "availBal 파싱 불가"},
      {R"({"ccy":"XAAPL","availBal":"-1"})", "availBal 음수"},
      {R"({"ccy":"XAAPL","availBal":5})", "availBal 파싱 불가"},
      {R"({"ccy":"XAAPL","availBal":"1..2"})", "availBal 파싱 불가"},
      {R"({"ccy":"XAAPL","availEq":"x","availBal":"2"})", "availEq 파싱 불가"},
      {R"({"ccy":"XAAPL","availEq":"-0.5","availBal":"2"})", "availEq 음수"},
      {R"({"ccy":"XAAPL","availBal":"2","frozenBal":"-"})", "frozenBal 파싱 불가"},
      {R"({"ccy":"XAAPL","availBal":"2","frozenBal":"-3"})", "frozenBal 음수"},
      {R"({"ccy":"XAAPL","availBal":"2","frozenBal":[]})", "frozenBal 파싱 불가"},
      {R"({"ccy":"XAAPL","availBal":"2","eqUsd":"bad"})", "eqUsd 파싱 불가"},
      {R"({"ccy":"XAAPL","availBal":"1e99999"})", "availBal 파싱 불가"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // A sound USDT row comes first, so a refusal shows that one bad row fails the whole snapshot
    // instead of being skipped.
    auto s =
        snap((std::string(R"([{"details":[{"ccy":"USDT","availBal":"10"},)") + c.detail + "]}]")
                 .c_str());
    // The accepted row has empty texts throughout, which gives a zero holding and no equity.
    if (!c.error) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(s->wallet_of("XAAPL"), D("0"));
      EXPECT_FALSE(s->equity_of("XAAPL"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), OkxError::Kind::BadResponse);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// Through the client, a garbled holding stops the run before any order.
TEST(OkxSnapshot, GarbledHoldingStopsThePreflight) {
  Scripted s;
  // One reply is enough, because prepare reads the balances first and must end there.
  s.transport.push_ok(
      R"([{"details":[{"ccy":"USDT","availBal":"1000"},{"ccy":"XAAPL","availBal":"n/a"}]}])");
  auto r = s.client.prepare(test_credentials(), {intent("AAPL", "1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "브로커 응답 형식 오류: availBal 파싱 불가");
  // A count of one proves that no instrument, quote or order request followed the balance read.
  EXPECT_EQ(s.transport.requests().size(), 1u);
}

TEST(OkxSnapshot, LaterDuplicateWinsAndMalformedShapes) {
  // The second USDT row replaces the first as a whole. The amount is 2, not the sum 3, and the
  // first row's eqUsd of 1 is gone too, because the later row has none.
  auto s = snap(
      R"([{"details":[{"ccy":"USDT","availBal":"1","eqUsd":"1"},{"ccy":"USDT","availBal":"2"}]}])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->avail_of("USDT"), D("2"));
  EXPECT_EQ(s->wallet_of("USDT"), D("2"));
  EXPECT_FALSE(s->equity_of("USDT"));
  EXPECT_FALSE(s->total_eq);

  // Empty data is an error, since it cannot be told apart from an account that holds nothing.
  EXPECT_EQ(snap("[]").error().display(), "거래소 응답 형식 오류: balance data 비어 있음");
  // A row without a usable currency name fails the snapshot. A missing ccy, an empty one and a row
  // that is not even an object all end in the same message.
  EXPECT_EQ(snap(R"([{"details":[{"availBal":"1"}]}])").error().message(), "ccy 필드 없음");
  EXPECT_EQ(snap(R"([{"details":[{"ccy":""}]}])").error().message(), "ccy 필드 없음");
  EXPECT_EQ(snap(R"([{"details":[7]}])").error().message(), "ccy 필드 없음");
  // A details value that is not an array is read as no holdings, and an empty totalEq as no total.
  // This is more lenient than the treatment of a bad row inside the array.
  auto no_details = snap(R"([{"totalEq":"","details":{}}])");
  ASSERT_TRUE(no_details);
  EXPECT_TRUE(no_details->wallet.empty());
  EXPECT_FALSE(no_details->total_eq);
  // Even an account entry that is no object still yields a snapshot.
  EXPECT_TRUE(snap(R"([5])"));
}

TEST(OkxInstrument, ListedUnlistedAndMalformed) {
  Scripted s;
  s.transport.push_ok(
      R"([{"instId":"XAAPL-USDT","lotSz":"0.01","minSz":"0.1","instCategory":"3","quoteCcy":"USDT","state":"live"}])");
  // The result has two layers: the outer one fails when the lookup fails, the inner one is empty
  // when the exchange has no such instrument. Both must hold before the fields are read.
  auto inst = s.client.spot_instrument("XAAPL-USDT");
  ASSERT_TRUE(inst && inst->has_value());
  EXPECT_EQ((*inst)->meta.inst_id, "XAAPL-USDT");
  EXPECT_TRUE((*inst)->meta.lot_sz.identical(D("0.01")));
  EXPECT_EQ((*inst)->meta.min_sz, D("0.1"));
  EXPECT_TRUE((*inst)->flags.stock && (*inst)->flags.usdt_quote && (*inst)->flags.live);
  // The request log keeps growing through the test, so index 0 is the first lookup.
  EXPECT_EQ(s.transport.requests()[0].path,
            "/api/v5/public/instruments?instType=SPOT&instId=XAAPL-USDT");

  // Each flag is missed for its own reason: the category is the number 3 instead of the text, the
  // quote currency is USDC, and the state is suspend. The lookup still succeeds, and it is left to
  // the caller to judge the flags.
  s.transport.push_ok(
      R"([{"instId":"X","lotSz":"1","minSz":"1","instCategory":3,"quoteCcy":"USDC","state":"suspend"}])");
  auto flags = s.client.spot_instrument("X");
  ASSERT_TRUE(flags && flags->has_value());
  EXPECT_FALSE((*flags)->flags.stock || (*flags)->flags.usdt_quote || (*flags)->flags.live);

  // Code 51001 and an empty data array both mean not listed, which is a successful answer with
  // nothing in it. Turning either into an error would make an unknown ticker look like a failed
  // lookup.
  s.transport.push(200, R"({"code":"51001","msg":"Instrument ID does not exist"})");
  auto gone = s.client.spot_instrument("XFOO-USDT");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  s.transport.push_ok("[]");
  auto empty = s.client.spot_instrument("XFOO-USDT");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // Other codes stay errors, so a rate limit is not mistaken for an unlisted instrument.
  s.transport.push(200, R"({"code":"50011","msg":"slow down"})");
  EXPECT_EQ(s.client.spot_instrument("XA-USDT").error().display(),
            "브로커 API 오류 code=50011: slow down");
  s.transport.push_ok(R"([{"instId":"XA-USDT","minSz":"1"}])");
  EXPECT_EQ(s.client.spot_instrument("XA-USDT").error().display(),
            "브로커 응답 형식 오류: lotSz 필드 없음");
  // The size 1E-2 is refused here, although balances accept 1e3 and quotes 1.995e2. Do not assume
  // that one number format holds for all replies.
  s.transport.push_ok(R"([{"instId":"XA-USDT","lotSz":"1","minSz":"1E-2"}])");
  EXPECT_EQ(s.client.spot_instrument("XA-USDT").error().display(),
            "브로커 응답 형식 오류: minSz 파싱 불가");
  // The id must come back in the reply; it is not filled in from the name that was asked for.
  s.transport.push_ok(R"([{"lotSz":"1","minSz":"1"}])");
  EXPECT_EQ(s.client.spot_instrument("XA-USDT").error().display(),
            "브로커 응답 형식 오류: instId 필드 없음");
}

TEST(OkxBooks, BestBidAskAndEveryMalformedSide) {
  // The instrument name is passed in because the error text quotes it.
  auto books = [](const char* data) { return parse_books("XAAPL-USDT", Json::parse(data)); };
  // A level is an array whose first element is the price, given as text. An exponent is accepted:
  // 1.995e2 becomes 199.5.
  auto q = books(R"([{"asks":[["200.5","3","0","1"]],"bids":[["1.995e2","1","0","1"]]}])");
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(q->bid, D("199.5"));
  EXPECT_EQ(q->ask, D("200.5"));

  EXPECT_EQ(books("[]").error().message(), "books data 비어 있음");
  // The ask side is usable in these rows except the last, so the bid alone causes the refusal. It
  // may be missing, empty, not nested, a JSON number, zero, negative, garbled or too large, and
  // the message is the same. The last row has neither side and still names bids, so bids are
  // checked first.
  const char* bad_bids[] = {
      R"([{"asks":[["1"]],"bids":[]}])",        R"([{"asks":[["1"]]}])",
      R"([{"asks":[["1"]],"bids":[[]]}])",      R"([{"asks":[["1"]],"bids":[[1.5]]}])",
      R"([{"asks":[["1"]],"bids":[["0"]]}])",   R"([{"asks":[["1"]],"bids":[["-3"]]}])",
      R"([{"asks":[["1"]],"bids":[["abc"]]}])", R"([{"asks":[["1"]],"bids":[["1e99999"]]}])",
      R"([{"asks":[["1"]],"bids":["1"]}])",     R"([7])",
  };
  for (const char* b : bad_bids)
    EXPECT_EQ(books(b).error().message(), "XAAPL-USDT bids 호가 없음") << b;
  // The mirrored case: with a good bid, an ask of 0.0 counts as no quote, because a price must be
  // above zero.
  EXPECT_EQ(books(R"([{"bids":[["1"]],"asks":[["0.0"]]}])").error().message(),
            "XAAPL-USDT asks 호가 없음");

  Scripted s;
  s.transport.push_ok(R"([{"asks":[["2"]],"bids":[["1"]]}])");
  ASSERT_TRUE(s.client.best_bid_ask("XAAPL-USDT"));
  // sz=1 asks for a single level per side, which is all the best bid and ask need.
  EXPECT_EQ(s.transport.requests()[0].path, "/api/v5/market/books?instId=XAAPL-USDT&sz=1");
  s.transport.push_ok(R"([{"asks":[],"bids":[["1"]]}])");
  // Through the client the parse error keeps its message but gets the broker's prefix.
  EXPECT_EQ(s.client.best_bid_ask("XAAPL-USDT").error().display(),
            "브로커 응답 형식 오류: XAAPL-USDT asks 호가 없음");
}

// The broker gets a copy of t, yet the tests push replies to t and read requests from it
// afterwards, so copies must share one queue and one log. t is declared before broker because
// broker's initializer reads it.
struct BrokerFixture : ::testing::Test {
  ScriptedTransport t;
  OkxBroker broker{std::make_unique<ScriptedTransport>(t), test_credentials(), OkxTimings::zero(),
                   fixed_clock()};
};

TEST_F(BrokerFixture, PositionsSortTickersThenOneCashLine) {
  // XAAPL is held as 2 + 0.5 = 2.5. XZERO is empty and costs no lookup, which is why three
  // instrument replies suffice for the seven rows.
  t.push_ok(R"([{"totalEq":"3000","details":[
      {"ccy":"USDT","availBal":"100.5","eqUsd":"100.5"},
      {"ccy":"XAAPL","availBal":"2","frozenBal":"0.5","eqUsd":"500"},
      {"ccy":"USDC","availBal":"50.25","eqUsd":"50.2"},
      {"ccy":"XFOO","availBal":"3","eqUsd":"30"},
      {"ccy":"XBTC","availBal":"1","eqUsd":"9"},
      {"ccy":"DOGE","availBal":"1000"},
      {"ccy":"XZERO","availBal":"0"}]}])");
  // Map order: XAAPL, XBTC, XFOO (USDC, USDT and DOGE need no lookup).
  t.push_ok(
      R"([{"instId":"XAAPL-USDT","lotSz":"0.01","minSz":"0.01","instCategory":"3","quoteCcy":"USDT","state":"live"}])");
  // XBTC is listed and live, but its category is 1 and not 3, so it is no stock and gets no line.
  t.push_ok(
      R"([{"instId":"XBTC-USDT","lotSz":"0.01","minSz":"0.01","instCategory":"1","quoteCcy":"USDT","state":"live"}])");
  // XFOO is not listed, so it is dropped although it has a value of 30.
  t.push(200, R"({"code":"51001","msg":"Instrument ID does not exist"})");
  auto p = broker.positions();
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].symbol, "AAPL");
  EXPECT_EQ((*p)[0].quantity, D("2.5"));
  EXPECT_EQ(*(*p)[0].value, D("500"));
  EXPECT_FALSE((*p)[0].is_cash);
  EXPECT_EQ((*p)[1].symbol, "현금(USDC+USDT)");
  // The two cash currencies are added into one line: 100.5 + 50.25 = 150.75. Their values are
  // added separately, 100.5 + 50.2 = 150.7, so quantity and value may differ.
  EXPECT_EQ((*p)[1].quantity, D("150.75"));
  EXPECT_EQ(*(*p)[1].value, D("150.7"));
  EXPECT_TRUE((*p)[1].is_cash);
  // No reply is left over, so each expected lookup was really made.
  EXPECT_EQ(t.remaining(), 0u);
}

// A holding no order can sell (less than one size step or one minimum order,
// nothing frozen) is marked, so that a sold-out symbol left with only that
// much counts as sold out.
TEST(OkxPositions, MarksHoldingsNoOrderCanSell) {
  struct Row {
    const char* avail;
    const char* frozen;
    const char* lot_sz;
    const char* min_sz;
    bool unsellable;
  };
  const Row rows[] = {
      {"0.09993", "0", "0.1", "0.1", true},   // below one size step
      {"0.5", "0", "0.01", "1", true},        // below one minimum order
      {"1.99", "0", "1", "2", true},          // one step, but less than the minimum
      {"0.1", "0", "0.1", "0.1", false},      // exactly one order
      {"2.5", "0", "1", "2", false},          // two of it can be sold
      {"0.05", "0.01", "0.1", "0.1", false},  // partly frozen: may still trade
      {"0", "0.05", "0.1", "0.1", false},     // all frozen
      {"0.0001", "0", "0", "0", false},       // no step and no minimum: sellable
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.avail) + "+" + row.frozen + " lot " + row.lot_sz + " min " +
                 row.min_sz);
    // Each row gets its own transport and broker, so neither queued replies nor broker state carry
    // over to the next.
    ScriptedTransport t;
    OkxBroker broker{std::make_unique<ScriptedTransport>(t), test_credentials(), OkxTimings::zero(),
                     fixed_clock()};
    t.push_ok(std::string(R"([{"details":[{"ccy":"XAAPL","availBal":")") + row.avail +
              R"(","frozenBal":")" + row.frozen + R"("}]}])");
    t.push_ok(std::string(R"([{"instId":"XAAPL-USDT","lotSz":")") + row.lot_sz + R"(","minSz":")" +
              row.min_sz + R"(","instCategory":"3","quoteCcy":"USDT","state":"live"}])");
    auto p = broker.positions();
    ASSERT_TRUE(p) << p.error().display();
    // The holding is listed in every row; unsellable marks it and does not remove it.
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].unsellable, row.unsellable);
  }
}

TEST_F(BrokerFixture, PositionsHideAHoldingWhoseLookupFails) {
  t.push_ok(R"([{"details":[{"ccy":"XAAPL","availBal":"1","eqUsd":"5"}]}])");
  // The balance read succeeds and just the instrument lookup fails.
  t.push(503, "busy");
  auto p = broker.positions();
  // The failed lookup does not fail the call: the holding is left out, so an empty list here does
  // not prove that the account is empty.
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
}

TEST_F(BrokerFixture, BalancePrefersTotalEquityElseUsdtHeld) {
  // With a total equity the balance is in USD and the USDT row is ignored.
  t.push_ok(R"([{"totalEq":"1000.50","details":[{"ccy":"USDT","availBal":"5"}]}])");
  auto b = broker.balance();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->currency, "USD");
  EXPECT_TRUE(b->amount.identical(D("1000.50")));
  // Without a total the balance falls back to the USDT held, frozen part included: 5 + 1.5 = 6.5.
  // The currency changes with it, so callers must read amount and currency together.
  t.push_ok(R"([{"details":[{"ccy":"USDT","availBal":"5","frozenBal":"1.5"}]}])");
  b = broker.balance();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->currency, "USDT");
  EXPECT_EQ(b->amount, D("6.5"));
  // No USDT row gives a zero balance in USDT, not an error.
  t.push_ok(R"([{"details":[]}])");
  b = broker.balance();
  EXPECT_EQ(b->currency, "USDT");
  EXPECT_TRUE(b->amount.is_zero());
  t.push(200, "not json");
  EXPECT_EQ(broker.balance().error().kind(), BrokerError::Kind::BadResponse);
}

TEST_F(BrokerFixture, ReadFillsOfAnotherRunOrAFreshBrokerSendsNothing) {
  // A broker that has placed nothing has no orders to ask about, so the answer is an empty list
  // and not an error.
  auto f = broker.read_fills("sha256:abc");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  // An empty target list is a valid run with zero orders. Asking for run-2 afterwards must not
  // return anything of run-1.
  auto n = broker.place_orders("run-1", {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  f = broker.read_fills("run-2");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  // The log covers all three calls, so none of them reached the exchange.
  EXPECT_TRUE(t.requests().empty());
}

TEST(OkxBudgetCap, OnlyPositiveValuesSetIt) {
  OkxBroker b(std::make_unique<ScriptedTransport>(), test_credentials());
  b.with_budget_cap(D("100"));
  EXPECT_EQ(*b.client().budget_cap(), D("100"));
  // Zero clears the cap of 100 set before; it neither keeps the old cap nor sets a cap of nothing.
  b.with_budget_cap(D("0"));
  EXPECT_FALSE(b.client().budget_cap());
  // Calls can be chained and act on b itself, as the check on b.client() shows. The last value
  // decides, and a negative one or nullopt clears the cap like zero.
  b.with_budget_cap(D("100")).with_budget_cap(D("-5"));
  EXPECT_FALSE(b.client().budget_cap());
  b.with_budget_cap(D("100")).with_budget_cap(std::nullopt);
  EXPECT_FALSE(b.client().budget_cap());
}

TEST(OkxKeys, AccountConfigReadBack) {
  struct Case {
    const char* data;
    const char* account;  // or the error display text
    bool ok;
  };
  // The account id is acctId when it has text and uid otherwise, so an empty acctId also falls
  // back. Type and perm have no fallback. A perm of commas and blanks leaves no entry after
  // splitting and is refused like missing data.
  const Case cases[] = {
      {R"([{"acctId":"A1","uid":"U1","type":"1","perm":"read_only,trade"}])", "A1", true},
      {R"([{"uid":"U1","type":"1","perm":"read_only"}])", "U1", true},
      {R"([{"acctId":"","uid":"U1","type":"1","perm":"trade"}])", "U1", true},
      {R"([{"type":"1","perm":"trade"}])", "거래소 응답 형식 오류: uid 필드 없음", false},
      {R"([{"uid":"U1","perm":"trade"}])", "거래소 응답 형식 오류: type 필드 없음", false},
      {R"([{"uid":"U1","type":"1"}])", "거래소 응답 형식 오류: perm 필드 없음", false},
      {R"([{"uid":"U1","type":"1","perm":" , ,,"}])", "거래소 응답 형식 오류: perm 비어 있음",
       false},
      {R"([])", "거래소 응답 형식 오류: account/config data 비어 있음", false},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.transport.push_ok(c.data);
    auto r = s.client.read_account_config(test_credentials());
    if (c.ok) {
      ASSERT_TRUE(r) << c.data;
      EXPECT_EQ(r->account_id, c.account);
      EXPECT_EQ(r->account_type, "1");
    } else {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error().display(), c.account) << c.data;
    }
    EXPECT_EQ(s.transport.requests()[0].path, "/api/v5/account/config");
  }
  Scripted s;
  // The refusal comes with HTTP status 401 and is reported as an HTTP error, but its text must
  // still contain the exchange's code, here 50110.
  s.transport.push(401, R"({"code":"50110","msg":"Your IP is not whitelisted"})");
  auto ip = s.client.read_account_config(test_credentials());
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().kind(), KeyError::Kind::Http);
  EXPECT_NE(ip.error().display().find("50110"), std::string::npos);
  // The same kind of refusal under status 200 is reported as an API error, with code and message
  // taken from the body.
  s.transport.push(200, R"({"code":"50113","msg":"Invalid Sign"})");
  EXPECT_EQ(s.client.read_account_config(test_credentials()).error().display(),
            "거래소 API 오류 code=50113: Invalid Sign");
}

TEST(OkxKeys, PermissionsSplitTrimmedAndMatched) {
  Scripted s;
  // The blank before withdraw is trimmed; left in place, it would spoil the comparison of the list
  // below.
  s.transport.push_ok(R"([{"uid":"U","type":"1","perm":"read_only, withdraw,trade"}])");
  auto r = s.client.read_account_config(test_credentials());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->perms, (std::vector<std::string>{"read_only", "withdraw", "trade"}));
  // The entries keep their order and are joined by commas without blanks, so the text differs from
  // what the exchange sent.
  EXPECT_EQ(r->perms_text(), "read_only,withdraw,trade");
  EXPECT_TRUE(r->has_withdrawal());
  EXPECT_TRUE(r->has_trade());

  // Reports are built directly here, to test the matching without a reply. Case does not matter,
  // and spot_trade counts as trade. An entry naming both, trade_withdraw, does not give the trade
  // right.
  auto report = [](std::vector<std::string> p) { return KeyReport{"a", "1", std::move(p)}; };
  EXPECT_TRUE(report({"TRADE"}).has_trade());
  EXPECT_TRUE(report({"spot_trade"}).has_trade());
  EXPECT_FALSE(report({"read_only"}).has_trade());
  EXPECT_FALSE(report({"trade_withdraw"}).has_trade());
  EXPECT_TRUE(report({"Withdraw"}).has_withdrawal());
  EXPECT_FALSE(report({"read_only", "trade"}).has_withdrawal());

  KeyError ro = KeyError::of(KeyError::Kind::ReadOnly, "read_only");
  EXPECT_EQ(ro.display(), "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)");
  KeyError wd = KeyError::of(KeyError::Kind::WithdrawalPermission, "read_only,withdraw,trade");
  EXPECT_EQ(wd.display(),
            "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)");
  // The keychain error is nested: its own text follows the prefix that KeyError adds.
  KeyError kr = KeyError::of_keyring(KeyringError{KeyringError::Kind::CorruptRecord, ""});
  EXPECT_EQ(kr.display(), "키체인 오류: 키체인 저장 데이터 형식 오류");
  // from_okx keeps the wording that OkxError itself shows for a failed send, without adding
  // another prefix.
  EXPECT_EQ(KeyError::from_okx(OkxError::of_transport(TransportError::send("connection refused")))
                .display(),
            "HTTP 전송 오류: HTTP 전송 실패: connection refused");
}

}  // namespace
