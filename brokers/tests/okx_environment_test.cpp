// The OKX environments: each region's host and names, and the demo-trading
// header on every request, signed or public, only when demo trading is on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brokers/src/environment.hpp"
#include "brokers/src/okx.hpp"
#include "testing/src/scripted_transport.hpp"

using namespace kelvro_brokers;

namespace {

// The name, host and key page of a region are separate lookups, so a region must be entered in
// each of them, and parse_region has to undo region_name exactly. The key page cannot be derived
// from the API host: Eea calls eea.okx.com but manages its keys on my.okx.com.
TEST(OkxEnvironment, EachRegionHasItsHostNameAndKeyPage) {
  struct Case {
    OkxRegion region;
    const char* name;
    const char* host;
    const char* key_page;
  };
  const std::vector<Case> cases = {
      {OkxRegion::Global, "global", "https://www.okx.com", "https://www.okx.com/account/my-api"},
      {OkxRegion::Eea, "eea", "https://eea.okx.com", "https://my.okx.com/account/my-api"},
      {OkxRegion::Us, "us", "https://us.okx.com", "https://app.okx.com/account/my-api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(region_name(c.region), c.name);
    EXPECT_EQ(parse_region(c.name), c.region);
    EXPECT_EQ(region_base_url(c.region), c.host);
    EXPECT_EQ(region_key_page(c.region), c.key_page);
  }
  // The global host is the one the transport always used.
  EXPECT_EQ(region_base_url(OkxRegion::Global), NetTransport::kOkxBaseUrl);
  // Parsing is an exact match with no trimming or case folding. "Global" and "EEA" fail on case,
  // "us " on its trailing space, and the empty string yields no region instead of falling back to
  // global.
  for (const char* other : {"", "Global", "EEA", "eu", "us ", "asia"})
    EXPECT_FALSE(parse_region(other)) << other;
  EXPECT_EQ(environment_name({OkxRegion::Eea, true}), "eea-demo");
  // A default-constructed environment is the global region with demo trading off, and live trading
  // adds no suffix to the name.
  EXPECT_EQ(environment_name({}), "global");
  EXPECT_EQ(environment_label({OkxRegion::Us, false}), "미국 실거래");
  EXPECT_EQ(environment_label({OkxRegion::Global, true}), "글로벌 모의투자");
}

// What the exchange received, header by header, for one public and one
// signed request.
std::vector<kelvro_testing::RecordedRequest> sent_through(const OkxEnvironment& env) {
  // The client takes ownership of its transport, so it is handed a copy, while this original is
  // kept to read the requests back. That works because copies of a ScriptedTransport share one
  // script and one recording. Answers are used up in the order pushed: the order book first, then
  // the account configuration.
  kelvro_testing::ScriptedTransport script;
  script.push_ok(R"([{"instId":"XAAPL-USDT","asks":[["100","5"]],"bids":[["99","5"]]}])");
  script.push_ok(R"([{"uid":"1","acctLv":"1","perm":"read_only,trade","type":"1"}])");
  OkxClient client(for_environment(std::make_unique<kelvro_testing::ScriptedTransport>(script), env));
  (void)client.best_bid_ask("XAAPL-USDT");
  (void)client.read_account_config(ApiCredentials{kelvro_base::SecretString("k"),
                                                  kelvro_base::SecretString("s"),
                                                  kelvro_base::SecretString("p")});
  return script.requests();
}

// Runs the three regions with demo trading off and on. The live half matters as much as the demo
// half: a stray header there would turn real orders into simulated ones.
TEST(OkxEnvironment, DemoTradingMarksEveryRequestAndLiveNone) {
  for (OkxRegion region : {OkxRegion::Global, OkxRegion::Eea, OkxRegion::Us}) {
    for (bool demo : {false, true}) {
      SCOPED_TRACE(environment_name({region, demo}));
      const auto sent = sent_through({region, demo});
      ASSERT_EQ(sent.size(), 2u);
      for (const auto& r : sent) {
        SCOPED_TRACE(r.path);
        // The header is counted instead of merely looked for, so a header added twice fails as
        // well as a missing one.
        int marks = 0;
        for (const auto& [name, value] : r.headers) {
          if (name == "x-simulated-trading") {
            ++marks;
            EXPECT_EQ(value, "1");
          }
        }
        EXPECT_EQ(marks, demo ? 1 : 0);
        // Added after the request's own headers, which stay as they were.
        if (demo) {
          EXPECT_EQ(r.headers.back().first, "x-simulated-trading");
        }
      }
      // The signed request keeps its signature headers either way.
      bool signed_request = false;
      // Index 1 is the signed request because sent_through reads the account configuration after
      // the public book.
      for (const auto& h : sent[1].headers) signed_request = signed_request || h.first == "OK-ACCESS-SIGN";
      EXPECT_TRUE(signed_request);
    }
  }
}

// The caller's header differs from the transport's own spelling only in letter case. HTTP header
// names ignore case, so the check for an existing one must too, or the request would leave with
// two.
TEST(OkxEnvironment, AHeaderAlreadyThereIsNotSentTwice) {
  kelvro_testing::ScriptedTransport script;
  script.push_ok("[]");
  DemoTradingTransport demo(std::make_unique<kelvro_testing::ScriptedTransport>(script));
  SignedRequest req;
  req.path = "/api/v5/public/instruments?instType=SPOT";
  req.headers.push_back(RequestHeader{"X-Simulated-Trading", kelvro_base::SecretString("1")});
  ASSERT_TRUE(demo.send(req));
  const auto sent = script.requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].headers.size(), 1u);
  EXPECT_EQ(sent[0].path, req.path);

  // With no inner transport, send reports a failure that the caller can handle instead of
  // dereferencing the null pointer.
  DemoTradingTransport empty(nullptr);
  EXPECT_FALSE(empty.send(req));
}

}  // namespace
