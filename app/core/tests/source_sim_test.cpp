// What the signal service stand-in publishes, fetched through the signal
// source and judged by the artifact verification: the chains verify, advance
// moves one quarter with one holding swapped, and each scripted fault breaks
// exactly the rule it names.
#include <gtest/gtest.h>

#include <memory>

#include "app/core/src/source.hpp"
#include "artifact/src/verify.hpp"
#include "base/src/crypto.hpp"
#include "sims/signal/src/signal_sim.hpp"

namespace {

using kelvro_artifact::ArtifactHash;
using kelvro_artifact::VerifyContext;
using kelvro_artifact::VerifyError;
using kelvro_base::CalendarDate;
using kelvro_base::SecretString;
using kelvro_signal_sim::ArtifactSpec;
using kelvro_signal_sim::EnvelopeFault;
using kelvro_signal_sim::Fault;
using kelvro_signal_sim::RuleBreak;
using kelvro_signal_sim::SignalSim;

// Falls inside the second quarter of 2026, so an artifact effective on 2026-04-01 is current and
// one effective on 2026-07-01 is still ahead. The literal dates expected below depend on this day.
const CalendarDate kToday = CalendarDate::from_ymd(2026, 5, 20);

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvro_signal_sim::SimOptions o;
    o.today = kToday;
    auto s = SignalSim::start(o);
    ASSERT_TRUE(s) << s.error();
    sim = std::move(*s);
  }

  kelvro_base::Result<kelvro_artifact::VerifiedArtifact, VerifyError> fetch_and_verify(
      const std::string& strategy, std::optional<std::string> anchor, CalendarDate today = kToday) {
    kelvro_core::HttpSource src(sim->url(), SecretString(sim->token()), strategy,
                                std::make_shared<kelvro_base::CurlHttpClient>());
    auto got = src.fetch_artifact();
    EXPECT_TRUE(got && got->has_value());
    VerifyContext ctx;
    ctx.public_key = sim->public_key();
    if (anchor) ctx.anchor = *ArtifactHash::parse(*anchor);
    ctx.today = today;
    return kelvro_artifact::verify(std::move(**got), ctx);
  }

  std::unique_ptr<SignalSim> sim;
};

TEST_F(StandInTest, DefaultChainsAreLinkedQuarterlyAndVerify) {
  EXPECT_EQ(sim->public_key_hex(), kelvro_base::to_hex(sim->public_key()));
  for (std::string_view sid : kelvro_signal_sim::kStrategies) {
    std::string id(sid);
    auto chain = sim->chain(id);
    ASSERT_EQ(chain.size(), 4u) << id;
    // With today at 2026-05-20 the four quarters start on 2025-07-01, 2025-10-01, 2026-01-01 and
    // 2026-04-01. Each as_of checked here is the day before its quarter starts.
    EXPECT_EQ(chain.back().spec.effective_from, "2026-04-01");
    EXPECT_EQ(chain.back().spec.as_of, "2026-03-31");
    EXPECT_EQ(chain.front().spec.effective_from, "2025-07-01");
    EXPECT_EQ(chain.front().payload.find("prev_artifact_hash"), std::string::npos);
    // Starts at 1 because the first artifact has no predecessor and its payload leaves the member
    // out altogether. Each later payload must carry the exact hash of the one before it.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      EXPECT_NE(chain[i].payload.find("\"prev_artifact_hash\":\"" + chain[i - 1].hash + "\""),
                std::string::npos);
    }
    // The last artifact is the one served, so the anchor has to be the one before it, index 2 of
    // 4. Its own hash would not match the predecessor it names.
    auto verified = fetch_and_verify(id, chain[chain.size() - 2].hash);
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_EQ(verified->hash.text(), chain.back().hash);
    EXPECT_EQ(verified->artifact.holdings.size(), 10u);
  }
}

TEST_F(StandInTest, ChosenChainIsServedAndAdvanceSwapsOneHolding) {
  std::string id = "composite_equal_k10";
  // Three equal weights at four decimals give 0.3333 each, which adds up to 0.9999. The last
  // holding takes the missing 0.0001 and becomes 0.3334, so that the weights sum to 1.
  auto q1 = kelvro_signal_sim::quarter_spec({"A", "B", "C"}, CalendarDate::from_ymd(2026, 1, 1));
  auto q2 = kelvro_signal_sim::quarter_spec({"A", "C", "D"}, CalendarDate::from_ymd(2026, 4, 1));
  EXPECT_EQ(q1.holdings[0].weight, "0.3333");
  EXPECT_EQ(q1.holdings[2].weight, "0.3334");
  auto published = sim->set_chain(id, {q1, q2});
  ASSERT_EQ(published.size(), 2u);
  auto verified = fetch_and_verify(id, published[0].hash);
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(verified->artifact.holdings[2].symbol, "D");

  // Builds the following quarter from the newest artifact: A, C, D becomes C, D and a new symbol.
  // The first holding is dropped, the others move up and the newcomer goes last. It inherits A's
  // 0.3333 rather than the rounded 0.3334, so the sum is unchanged.
  auto next = sim->advance(id);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->spec.effective_from, "2026-07-01");
  EXPECT_EQ(next->spec.as_of, "2026-06-30");
  ASSERT_EQ(next->spec.holdings.size(), 3u);
  EXPECT_EQ(next->spec.holdings[0].symbol, "C");
  EXPECT_EQ(next->spec.holdings[1].symbol, "D");
  EXPECT_EQ(next->spec.holdings[2].weight, "0.3333");  // the dropped holding's weight
  // Not effective yet on the test's today; effective on its date.
  auto early = fetch_and_verify(id, published[1].hash);
  // The anchor is the right predecessor, so the link holds and the start date is what fails.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, VerifyError::Kind::NotYetEffective);
  // Today equal to effective_from is accepted, so the first day of the quarter already counts.
  auto on_time = fetch_and_verify(id, published[1].hash, CalendarDate::from_ymd(2026, 7, 1));
  ASSERT_TRUE(on_time) << on_time.error().display();

  // With the chain gone there is no newest artifact to continue from, and advance reports an error
  // instead of starting a new chain.
  sim->clear_chain(id);
  EXPECT_FALSE(sim->advance(id));
}

TEST_F(StandInTest, ScriptedRuleBreaksFailOnTheirRule) {
  // Pairs a scripted break with the single error kind it must produce. Comparing kinds, not just
  // failure, shows that a broken artifact is not turned down for some other reason.
  struct Case {
    RuleBreak rule;
    VerifyError::Kind want;
  };
  const Case cases[] = {
      {RuleBreak::UnknownMember, VerifyError::Kind::Schema},
      {RuleBreak::SchemaVersion, VerifyError::Kind::UnsupportedSchemaVersion},
      {RuleBreak::EmptyHoldings, VerifyError::Kind::EmptyHoldings},
      {RuleBreak::EmptySymbol, VerifyError::Kind::EmptySymbol},
      {RuleBreak::DuplicateSymbol, VerifyError::Kind::DuplicateSymbol},
      {RuleBreak::NonPositiveWeight, VerifyError::Kind::NonPositiveWeight},
      {RuleBreak::WeightSum, VerifyError::Kind::WeightSum},
      {RuleBreak::MalformedPrevHash, VerifyError::Kind::MalformedPrevHash},
      {RuleBreak::ChainMismatch, VerifyError::Kind::ChainMismatch},
      {RuleBreak::MissingPrevHash, VerifyError::Kind::MissingPrevHash},
      {RuleBreak::NotYetEffective, VerifyError::Kind::NotYetEffective},
      {RuleBreak::AsOfAfterEffective, VerifyError::Kind::AsOfAfterEffective},
      {RuleBreak::AsOfTooOld, VerifyError::Kind::AsOfTooOld},
  };
  std::string id = "value_tilt_k10";
  std::string head = sim->latest(id)->hash;  // the engine has executed the latest
  for (const auto& c : cases) {
    // Set again for the same path each round without clearing. The newest fault takes effect,
    // otherwise later rounds would still report the first rule.
    sim->set_fault("/v1/artifact/latest", Fault::with_rule(c.rule));
    auto got = fetch_and_verify(id, head);
    ASSERT_FALSE(got) << static_cast<int>(c.rule);
    EXPECT_EQ(got.error().kind, c.want) << got.error().display();
  }
  // Without a fault the latest is served again.
  sim->clear_faults();
  // The unbroken latest sits at index 3 and names index 2 as its predecessor, so the anchor moves
  // back from head to that one.
  auto again = fetch_and_verify(id, sim->chain(id).at(2).hash);
  EXPECT_TRUE(again);
}

TEST_F(StandInTest, ForeignKeyFailsTheSignatureRule) {
  sim->set_fault("/v1/artifact/latest", Fault::with_envelope(EnvelopeFault::ForeignKey));
  auto got = fetch_and_verify("momentum_only_k10", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, VerifyError::Kind::BadSignature);
}

TEST_F(StandInTest, FaultsCanBeLimitedInCountAndStrategy) {
  // The fault applies to one request of one strategy. The other strategy is asked first on
  // purpose: its request must succeed and must not use up the single count. The next request for
  // the named strategy then gets the 503, and the one after that succeeds.
  Fault f = Fault::with_status(503);
  f.times = 1;
  f.strategy_id = "value_tilt_k10";
  sim->set_fault("/v1/artifact/latest", f);
  kelvro_core::HttpSource other(sim->url(), SecretString(sim->token()), "composite_equal_k10",
                                std::make_shared<kelvro_base::CurlHttpClient>());
  EXPECT_TRUE(other.fetch_artifact());
  kelvro_core::HttpSource src(sim->url(), SecretString(sim->token()), "value_tilt_k10",
                              std::make_shared<kelvro_base::CurlHttpClient>());
  auto first = src.fetch_artifact();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().detail, "HTTP 503");
  EXPECT_TRUE(src.fetch_artifact());
}

TEST_F(StandInTest, ReportsAndSitePagesAreServed) {
  kelvro_base::CurlHttpClient http;
  kelvro_base::HttpRequest post;
  post.method = "POST";
  post.url = sim->url() + "/v1/client-error";
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = R"({"trace_id":"0a1b2c3d","message":"x"})";
  auto r = http.send(post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The same request object is reused, so the method and the Content-Type header carry over. A
  // body that is not JSON is answered with 400 but still recorded, which is why feedback holds one
  // entry below.
  post.url = sim->url() + "/v1/feedback";
  post.body = "not json";
  r = http.send(post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  ASSERT_EQ(sim->client_errors().size(), 1u);
  EXPECT_EQ(sim->client_errors()[0].body, R"({"trace_id":"0a1b2c3d","message":"x"})");
  EXPECT_EQ(sim->client_errors()[0].content_type, "application/json");
  EXPECT_FALSE(sim->client_errors()[0].had_authorization);
  ASSERT_EQ(sim->feedback().size(), 1u);

  kelvro_base::HttpRequest get;
  get.url = sim->url() + "/api/myip";
  r = http.send(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ip":"127.0.0.1"})");
  // The text is served as given, with the leading space, the unshortened address and the line
  // break. In the raw string below, \n is a backslash and an n: the JSON escape for that line
  // break.
  sim->set_public_ip(" 2001:0db8:0000:0000:0000:0000:0000:0001\n");
  r = http.send(get);
  EXPECT_EQ(r->body, R"({"ip":" 2001:0db8:0000:0000:0000:0000:0000:0001\n"})");

  get.url = sim->url() + "/guide/okx";
  r = http.send(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("OKX"), std::string::npos);

  get.url = sim->url() + "/dl/app/darwin-aarch64/latest.json";
  r = http.send(get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
}

TEST_F(StandInTest, AuthorizeRefusesNonLoopbackRedirects) {
  kelvro_base::CurlHttpClient http;
  kelvro_core::Pkce p = kelvro_core::Pkce::generate();
  for (std::string redirect :
       {"https://evil.example/cb", "http://127.0.0.1.evil/cb", "http://localhost:80/cb",
        "http://127.0.0.1:80@evil.example/cb", "http://127.0.0.1:/cb", ""}) {
    kelvro_base::HttpRequest req;
    req.url = kelvro_core::build_authorize_url(sim->url(), redirect, p);
    auto r = http.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << redirect;
  }
}

}  // namespace
