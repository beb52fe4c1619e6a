// The network transport over the product's HTTP client, and the simulated
// exchange's checks of signed requests, both on loopback.
#include <gtest/gtest.h>

#include "base/src/crypto.hpp"
#include "base/src/time.hpp"
#include "brokers/src/okx.hpp"
#include "brokers/src/transport.hpp"
#include "brokers/tests/support/okx_support.hpp"
#include "sims/okx/src/okx_sim.hpp"

using namespace kelvro_brokers;
using namespace okx_test;
using kelvro_okx_sim::Fault;
using kelvro_okx_sim::FaultRule;
using kelvro_okx_sim::OkxSim;

namespace {

TEST(NetTransport, ProductionEndpointAndTimeout) {
  auto t = NetTransport::okx();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base_url(), "https://www.okx.com");
  EXPECT_EQ(t->timeout(), std::chrono::milliseconds(15000));
  // An unsupported scheme is refused when the transport is built, before there is anything to send
  // with.
  EXPECT_FALSE(NetTransport::with_base_url("ftp://127.0.0.1"));
}

// GoogleTest builds a new fixture for each test, so the request log, scripted faults, balances and
// orders of one test cannot reach the next.
struct NetFixture : ::testing::Test {
  OkxSim sim;
  void SetUp() override {
    sim.add_stock_token(kelvro_okx_sim::TokenSpec{"AAPL", D("1"), D("2")});
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
    // simulator that did not start.
    ASSERT_TRUE(sim.start());
  }
};

TEST_F(NetFixture, BaseUrlPlusPathAndNonOkStatusesAreAnswers) {
  // The extra slash must be dropped, because request paths start with their own and joining them
  // would double it.
  auto t = NetTransport::with_base_url(sim.url() + "/");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->base_url(), sim.url());
  SignedRequest req;
  req.path = "/api/v5/public/instruments?instType=SPOT&instId=XAAPL-USDT";
  auto r = t->send(req);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"instId\":\"XAAPL-USDT\""), std::string::npos);
  // A 404 is still a successful send. An error from the transport means that no answer came, so
  // callers must look at the status themselves.
  req.path = "/nowhere";
  r = t->send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(sim.requests().back().target, "/nowhere");
}

TEST_F(NetFixture, HeaderThatCouldSplitTheRequestIsRefusedBeforeSending) {
  auto t = NetTransport::with_base_url(sim.url());
  SignedRequest req;
  req.path = "/api/v5/account/balance";
  // The line break inside the value would end this header and start a second one on the wire.
  req.headers.push_back({"OK-ACCESS-KEY", kelvro_base::SecretString("k\r\nX-Evil: 1")});
  auto r = t->send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Send);
  // The headers are replaced, not added to, so that the space in the name is the only reason left
  // for a refusal.
  req.headers = {};
  req.headers.push_back({"Bad Name", kelvro_base::SecretString("v")});
  EXPECT_FALSE(t->send(req));
  // Covers both sends above: the simulator logged neither.
  EXPECT_TRUE(sim.requests().empty());
}

// The key and passphrase never travel in clear text past this machine: the
// HTTP client refuses such a base URL before sending, even though these reach
// the simulator.
TEST_F(NetFixture, PlainHttpOffLoopbackIsRefusedBeforeSending) {
  // Searched from the end, since the scheme is followed by a colon too.
  const std::string port = sim.url().substr(sim.url().rfind(':') + 1);
  for (const std::string& base :
       std::vector<std::string>{"http://0.0.0.0:" + port, "http://[::ffff:127.0.0.1]:" + port}) {
    // Building the transport succeeds here, unlike with the ftp scheme. The refusal comes from
    // send.
    auto t = NetTransport::with_base_url(base);
    ASSERT_TRUE(t);
    SignedRequest req;
    req.path = "/api/v5/account/balance";
    req.headers.push_back({"OK-ACCESS-PASSPHRASE", kelvro_base::SecretString("p")});
    auto r = t->send(req);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().kind, TransportError::Kind::Send);
    // The kind alone would not prove the refusal, as a failed connection is a Send error too. The
    // exact text tells them apart.
    EXPECT_EQ(r.error().error, kelvro_base::kUrlInsecureText);
  }
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(NetFixture, TimeoutAndRefusedConnectionAreSendErrors) {
  // The answer is held for 2000 ms against a client timeout of 200 ms, so the timeout comes first
  // by a wide margin.
  sim.script_fault(FaultRule{"", "", 1, Fault::delay_answer(std::chrono::milliseconds(2000))});
  auto t = NetTransport::with_base_url(sim.url(), std::chrono::milliseconds(200));
  SignedRequest req;
  req.path = "/api/v5/market/books?instId=XAAPL-USDT";
  auto r = t->send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Send);
  EXPECT_FALSE(r.error().error.empty());

  // Copied while the simulator still runs. Once it has stopped nothing listens on that port, and
  // the connection itself fails.
  std::string url = sim.url();
  sim.stop();
  auto gone = NetTransport::with_base_url(url, std::chrono::milliseconds(1000));
  r = gone->send(req);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.error().display().rfind("HTTP 전송 실패: ", 0), 0u);
}

TEST_F(NetFixture, SignedReadsPassTheSimulatorsChecks) {
  sim.set_balance("USDT", D("12.5"));
  sim.set_key_info(kelvro_okx_sim::KeyInfo{"U77", std::string("A77"), "read_only,trade", "1"});
  auto c = sim_client(sim);
  auto creds = sim.api_credentials();
  auto s = c.account_snapshot(creds);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->avail_of("USDT"), D("12.5"));
  // USDT is the only balance set, so the account total equals it.
  EXPECT_EQ(*s->total_eq, D("12.5"));
  auto k = c.read_account_config(creds);
  ASSERT_TRUE(k) << k.error().display();
  // The account id comes from the second field of the key info, not from the first.
  EXPECT_EQ(k->account_id, "A77");
  EXPECT_EQ(k->perms_text(), "read_only,trade");
}

struct AuthCase {
  const char* what;
  const char* code;
};

TEST_F(NetFixture, BadSignaturesAreRefusedWithOkxCodes) {
  // Null keeps the simulator's own value, so each case below spoils exactly one credential and the
  // code can be put down to it.
  auto creds_with = [&](const char* key, const char* secret, const char* pass) {
    auto c = sim.api_credentials();
    if (key) c.api_key = kelvro_base::SecretString(key);
    if (secret) c.secret = kelvro_base::SecretString(secret);
    if (pass) c.passphrase = kelvro_base::SecretString(pass);
    return c;
  };
  // ASSERT returns from this lambda only, so the cases after a failed one still run.
  auto expect_refused = [&](OkxClient& c, const ApiCredentials& creds, const char* code) {
    auto r = c.account_snapshot(creds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BrokerError::Kind::Http);
    EXPECT_EQ(r.error().status(), 401);
    EXPECT_NE(r.error().body().find(std::string("\"code\":\"") + code + "\""), std::string::npos)
        << r.error().body();
  };
  auto c = sim_client(sim);
  // A wrong secret shows up only as a signature that does not match. The key itself is still
  // known, hence a different code from the unknown key below.
  expect_refused(c, creds_with(nullptr, "wrong", nullptr), "50113");
  expect_refused(c, creds_with("other-key", nullptr, nullptr), "50111");
  expect_refused(c, creds_with(nullptr, nullptr, "wrong"), "50105");
  // A request stamped 45 s off either way is refused with 50102, as OKX
  // refuses it; the client then reads the exchange's time and its one
  // re-send passes.
  for (int off : {-45, 45}) {
    SCOPED_TRACE(off);
    auto t = NetTransport::with_base_url(sim.url());
    // The same text goes into the signature and the timestamp header. Formatting the time twice
    // could give two values and spoil the signature.
    std::string ts = kelvro_base::format_rfc3339_utc(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() +
                                                                std::chrono::seconds(off)),
        3);
    // OKX signs timestamp, method and path joined without separators. A GET has no body to add.
    auto mac = kelvro_base::hmac_sha256(sim.credentials().secret,
                                        ts + "GET" + "/api/v5/account/balance");
    SignedRequest req;
    req.path = "/api/v5/account/balance";
    req.headers.push_back({"OK-ACCESS-KEY", kelvro_base::SecretString(sim.credentials().api_key)});
    req.headers.push_back({"OK-ACCESS-SIGN", kelvro_base::SecretString(kelvro_base::base64_encode(
                                                 kelvro_base::as_text(mac)))});
    req.headers.push_back({"OK-ACCESS-TIMESTAMP", kelvro_base::SecretString(ts)});
    req.headers.push_back(
        {"OK-ACCESS-PASSPHRASE", kelvro_base::SecretString(sim.credentials().passphrase)});
    // The bare transport does not re-send, so the 401 is visible here. The client used below hides
    // it behind its retry.
    auto raw = t->send(req);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 401);
    EXPECT_NE(raw->body.find(R"("code":"50102")"), std::string::npos) << raw->body;

    auto skewed = sim_client(sim, std::chrono::milliseconds(5000), [off] {
      return std::chrono::system_clock::now() + std::chrono::seconds(off);
    });
    // The log keeps growing over both passes of the loop, so requests are counted from here.
    const std::size_t before = sim.requests().size();
    auto snap = skewed.account_snapshot(sim.api_credentials());
    ASSERT_TRUE(snap) << snap.error().display();
    auto reqs = sim.requests();
    // One refused read, one read of the exchange's time and one re-send. A fourth request would
    // mean that the client retries more than once.
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_EQ(reqs[before].status, 401);
    EXPECT_EQ(reqs[before + 1].target, "/api/v5/public/time");
    EXPECT_EQ(reqs[before + 2].status, 200);
  }
  // 20 s behind is inside the 30 s window, so the first request passes and the time is not read.
  auto near = sim_client(sim, std::chrono::milliseconds(5000), [] {
    return std::chrono::system_clock::now() - std::chrono::seconds(20);
  });
  const std::size_t before = sim.requests().size();
  EXPECT_TRUE(near.account_snapshot(sim.api_credentials()));
  EXPECT_EQ(sim.requests().size(), before + 1) << "within 30 s nothing is re-sent";
}

TEST_F(NetFixture, HeaderNamesAreCaseInsensitiveAndTheQueryIsSigned) {
  auto t = NetTransport::with_base_url(sim.url());
  // The target is signed exactly as it is sent, including a query if it has one.
  auto sign = [&](const std::string& ts, const std::string& target) {
    auto mac = kelvro_base::hmac_sha256(sim.credentials().secret, ts + "GET" + target);
    return kelvro_base::base64_encode(kelvro_base::as_text(mac));
  };
  std::string ts = kelvro_base::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()), 3);
  SignedRequest req;
  req.path = "/api/v5/account/config";
  req.headers.push_back({"ok-access-key", kelvro_base::SecretString(sim.credentials().api_key)});
  req.headers.push_back({"Ok-Access-Sign", kelvro_base::SecretString(sign(ts, req.path))});
  req.headers.push_back({"OK-ACCESS-timestamp", kelvro_base::SecretString(ts)});
  req.headers.push_back(
      {"ok-access-passphrase", kelvro_base::SecretString(sim.credentials().passphrase)});
  auto r = t->send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The same signature does not cover another query.
  req.path = "/api/v5/trade/order?instId=XAAPL-USDT&ordId=1";
  // The headers still carry the signature made for the config path, so the simulator's own
  // computation gives another value.
  r = t->send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_NE(r->body.find("50113"), std::string::npos);
  // Removes the passphrase, which was added last. The signature is still wrong, yet the answer is
  // now 50104, so a missing passphrase is reported ahead of a bad signature.
  req.headers.pop_back();
  r = t->send(req);
  EXPECT_EQ(r->status, 401);
  EXPECT_NE(r->body.find("50104"), std::string::npos);
}

TEST_F(NetFixture, ScriptedFaultsReachTheClientAsTheirErrors) {
  auto c = sim_client(sim);
  auto creds = sim.api_credentials();
  // Each rule in this test is good for one matching request, so a fault does not carry over into
  // the call after it.
  sim.script_fault(FaultRule{"GET", "/api/v5/account/balance", 1, Fault::ip_refused()});
  auto ip = c.account_snapshot(creds);
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().status(), 401);
  EXPECT_NE(ip.error().display().find("50110"), std::string::npos);

  // The same refusal arrives in two forms: with status 200 the client must find the code in the
  // body, with 429 the HTTP status marks the error.
  sim.script_fault(FaultRule{"GET", "/api/v5/account/balance", 1, Fault::rate_limited(200)});
  EXPECT_EQ(c.account_snapshot(creds).error().code(), "50011");
  sim.script_fault(FaultRule{"GET", "/api/v5/account/balance", 1, Fault::rate_limited(429)});
  EXPECT_EQ(c.account_snapshot(creds).error().status(), 429);

  sim.script_fault(FaultRule{"GET", "/api/v5/public/instruments", 1, Fault::instrument_missing()});
  auto gone = c.spot_instrument("XAAPL-USDT");
  ASSERT_TRUE(gone);
  // A missing instrument is a successful read holding no value, which callers must tell apart from
  // a failed read.
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(c.spot_instrument("XAAPL-USDT")->has_value());  // the rule was used up

  sim.script_fault(FaultRule{"GET", "/api/v5/market/books", 1, Fault::malformed_json()});
  EXPECT_EQ(c.best_bid_ask("XAAPL-USDT").error().message().rfind("JSON 파싱: ", 0), 0u);

  sim.script_fault(FaultRule{"POST", "/api/v5/trade/order", 1, Fault::insufficient_balance()});
  auto o = c.post_market_order(creds, "XAAPL-USDT", "buy", D("1"), "qzabc01000001");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().code(), "51008");
  // The scripted refusal must not leave an order behind in the simulator.
  EXPECT_TRUE(sim.orders().empty());
}

TEST_F(NetFixture, SimulatorRefusesBadOrders) {
  // 10 USDT and no tokens: enough for the last buy of 1, too little for 100, and nothing to sell.
  sim.set_balance("USDT", D("10"));
  auto c = sim_client(sim);
  auto creds = sim.api_credentials();
  EXPECT_EQ(c.post_market_order(creds, "XAAPL-USDT", "buy", D("100"), "a1").error().code(),
            "51008");
  EXPECT_EQ(c.post_market_order(creds, "XAAPL-USDT", "sell", D("1"), "a2").error().code(), "51008");
  // 0.001 is below the minimum order, while 1.005 below is large enough but not a whole number of
  // steps.
  EXPECT_EQ(c.post_market_order(creds, "XAAPL-USDT", "buy", D("0.001"), "a3").error().code(),
            "51020");
  EXPECT_EQ(c.post_market_order(creds, "XAAPL-USDT", "buy", D("1.005"), "a4").error().code(),
            "51121");
  EXPECT_EQ(c.post_market_order(creds, "XNONE-USDT", "buy", D("1"), "a5").error().code(), "51001");
  auto ok = c.post_market_order(creds, "XAAPL-USDT", "buy", D("1"), "a6");
  ASSERT_TRUE(ok) << ok.error().display();
  // Repeats the client order id of the accepted order. The exchange refuses it, so sending the
  // same order twice cannot buy twice.
  EXPECT_EQ(c.post_market_order(creds, "XAAPL-USDT", "buy", D("1"), "a6").error().code(), "51016");
  auto orders = sim.orders();
  // The refused orders, the duplicate among them, left no record.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].cl_ord_id, "a6");
  EXPECT_EQ(orders[0].ord_id, *ok);
  EXPECT_EQ(orders[0].state, "filled");
  EXPECT_EQ(*c.order_state(creds, "XAAPL-USDT", *ok), OrderState::Filled);
  // An order id the exchange does not know is an error, not an order state.
  EXPECT_EQ(c.order_state(creds, "XAAPL-USDT", "999").error().code(), "51603");
}

}  // namespace
