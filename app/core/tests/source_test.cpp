// The signal source against the signal service stand-in on loopback.
#include "app/core/src/source.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "app/core/tests/support/signal_support.hpp"
#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/log_capture.hpp"

namespace {

using kelvro_base::SecretString;
using kelvro_core::HttpSource;
using kelvro_core::SourceError;
using kelvro_core::SourceErrorKind;
using kelvro_core::TokenPair;
using kelvro_core::TokenRefresher;
using kelvro_signal_sim::EnvelopeFault;
using kelvro_signal_sim::Fault;
using kelvro_signal_sim::SignalSim;

constexpr const char* kStrategy = "composite_equal_k10";
constexpr auto kArtifactPath = "/v1/artifact/latest";
constexpr auto kCurvePath = "/v1/backtest/curve";

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvro_signal_sim::SimOptions o;
    o.today = kelvro_base::CalendarDate::from_ymd(2026, 5, 20);
    auto s = SignalSim::start(o);
    ASSERT_TRUE(s) << s.error();
    sim = std::move(*s);
  }

  // Every call builds a separate source with its own HTTP client. A renewed token lives in the
  // source object, so a test that checks later requests must keep one source and reuse it.
  HttpSource source(std::string token,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return HttpSource(sim->url(), SecretString(token), kStrategy,
                      std::make_shared<kelvro_base::CurlHttpClient>(), timeout);
  }

  // A refresher holding a valid refresh token, counting callback calls.
  TokenRefresher refresher(std::string refresh_token) {
    TokenRefresher r;
    r.base_url = sim->url();
    r.refresh_token = SecretString(refresh_token);
    r.on_refresh = [this](const TokenPair& p) {
      ++callbacks;
      last_access = std::string(p.access_token.expose());
      last_refresh = std::string(p.refresh_token.expose());
    };
    return r;
  }

  std::unique_ptr<SignalSim> sim;
  int callbacks = 0;
  std::string last_access;
  std::string last_refresh;
};

TEST_F(SourceTest, FetchesTheLatestArtifactExactlyAsSigned) {
  auto src = source(sim->token());
  auto got = src.fetch_artifact();
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  auto latest = sim->latest(kStrategy);
  ASSERT_TRUE(latest);
  // Compared as bytes, since a signature covers exact bytes: parsing and rewriting the payload
  // could reorder or respace it and make a good signature fail.
  EXPECT_EQ((*got)->payload, latest->payload);
  EXPECT_EQ((*got)->signature, latest->signature);
  EXPECT_NE((*got)->payload.find("\"effective_from\":\"2026-04-01\""), std::string::npos);

  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, kArtifactPath);
  EXPECT_EQ(reqs[0].params.at("strategy_id"), kStrategy);
  EXPECT_EQ(reqs[0].authorization, "Bearer " + sim->token());
}

TEST_F(SourceTest, FollowsTheStrategyIdAndTrimsTrailingSlashes) {
  // Two slashes are added to the base URL, and the recorded path must still begin with a single
  // one. The strategy given here is replaced before the first fetch, so the payload shows that the
  // id is read at request time.
  HttpSource src(sim->url() + "//", SecretString(sim->token()), kStrategy,
                 std::make_shared<kelvro_base::CurlHttpClient>());
  src.set_strategy_id("momentum_only_k10");
  auto got = src.fetch_artifact();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->payload, sim->latest("momentum_only_k10")->payload);
  EXPECT_EQ(sim->requests().at(0).path, kArtifactPath);
}

TEST_F(SourceTest, NoArtifactIsNone) {
  sim->clear_chain(kStrategy);
  // A missing artifact is a success holding no value, not an error. Callers have to check both
  // layers: the result for failure, then the optional for content.
  auto got = source(sim->token()).fetch_artifact();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(got->has_value());
}

TEST_F(SourceTest, RefusedTokenIsRenewedOnceAndTheNewPairUsedAfterwards) {
  auto issued = sim->issue_tokens();
  std::string old_token = sim->token();
  // Only the access token is withdrawn. The refresh token stays valid, which is what lets the
  // source recover by itself.
  sim->revoke_access_token(old_token);
  auto src = source(old_token).with_refresher(refresher(issued.refresh_token));

  auto got = src.fetch_artifact();
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(sim->access_token_valid(last_access));
  EXPECT_FALSE(sim->refresh_token_valid(issued.refresh_token));  // rotated away
  EXPECT_TRUE(sim->refresh_token_valid(last_refresh));

  auto reqs = sim->requests();
  // The whole exchange is three requests: the refused fetch, the renewal, and the same fetch
  // repeated with the new token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_EQ(reqs[1].path, "/oauth/token");
  EXPECT_EQ(reqs[2].authorization, "Bearer " + last_access);
  EXPECT_EQ(reqs[2].status, 200);

  // Later requests carry the new token without renewing again.
  auto curve = src.fetch_backtest_curve(kStrategy);
  ASSERT_TRUE(curve) << curve.error().display();
  EXPECT_EQ(sim->requests().back().authorization, "Bearer " + last_access);
  EXPECT_EQ(callbacks, 1);

  // The rotated refresh token is the one kept: a second refusal renews again.
  sim->revoke_all_access_tokens();
  // The first renewal used up the original refresh token. Had the source kept that one instead of
  // the rotated one, this renewal would be refused and the fetch would fail.
  auto again = src.fetch_artifact();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(callbacks, 2);
}

TEST_F(SourceTest, RefreshRefusedByTheTokenEndpointAsksToSignInAgain) {
  sim->revoke_all_access_tokens();
  auto src = source("stale").with_refresher(refresher("not-a-refresh-token"));
  auto got = src.fetch_artifact();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError::reauth_required());
  EXPECT_EQ(got.error().display(), "로그인 세션이 만료되었습니다 — 구독 인증을 다시 해주세요");
  EXPECT_EQ(callbacks, 0);
}

TEST_F(SourceTest, RefreshThatCannotBeReadIsUnavailable) {
  auto issued = sim->issue_tokens();
  sim->revoke_all_access_tokens();
  // Only the body is scripted, so the token endpoint does not refuse anything; its answer just
  // makes no sense. This must not be reported as an expired session, since the refresh token may
  // still be good.
  Fault garbage;
  garbage.body = "not json";
  sim->set_fault("/oauth/token", garbage);
  auto src = source("stale").with_refresher(refresher(issued.refresh_token));
  auto got = src.fetch_artifact();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SourceErrorKind::Unavailable);
  // rfind with position 0 can match only at the start, so this is a starts-with check. It leaves
  // the reason at the end of the text open, here and in the tests below.
  EXPECT_EQ(got.error().detail.rfind("토큰 갱신 실패: 토큰 응답 파싱 실패: ", 0), 0u)
      << got.error().detail;
  EXPECT_EQ(callbacks, 0);
}

TEST_F(SourceTest, RefreshTimingOutIsUnavailable) {
  auto issued = sim->issue_tokens();
  sim->revoke_all_access_tokens();
  Fault slow;
  // The delay of 3 s is far above the 200 ms given to the source, so this passes only if the
  // source's time-out also covers the renewal request.
  slow.delay = std::chrono::seconds(3);
  sim->set_fault("/oauth/token", slow);
  auto src = source("stale", std::chrono::milliseconds(200))
                 .with_refresher(refresher(issued.refresh_token));
  auto got = src.fetch_artifact();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail.rfind("토큰 갱신 실패: 토큰 엔드포인트 요청 실패: ", 0), 0u)
      << got.error().detail;
}

TEST_F(SourceTest, RepeatedRequestRefusedAgainIsDeniedWithoutASecondRenewal) {
  auto issued = sim->issue_tokens();
  // The 403 has no count limit, so it hits both the first fetch and its repeat, although the
  // renewal in between works. The result is one callback, two artifact requests and one token
  // request: a renewal is tried once per fetch, which keeps a lasting refusal from looping.
  Fault refuse;
  refuse.status = 403;
  sim->set_fault(kArtifactPath, refuse);
  auto src = source(sim->token()).with_refresher(refresher(issued.refresh_token));
  auto got = src.fetch_artifact();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SourceError::denied(403));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(sim->request_count(kArtifactPath), 2u);
  EXPECT_EQ(sim->request_count("/oauth/token"), 1u);
}

TEST_F(SourceTest, RefusalWithoutRefresherIsDenied) {
  // Both statuses count as a refused token. With no refresher there is nothing to try, so the
  // status goes straight into the error and the token endpoint is never contacted.
  for (int status : {401, 403}) {
    Fault refuse;
    refuse.status = status;
    sim->set_fault(kArtifactPath, refuse);
    auto got = source(sim->token()).fetch_artifact();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SourceError::denied(static_cast<std::uint16_t>(status)));
    EXPECT_NE(got.error().display().find("HTTP " + std::to_string(status)), std::string::npos);
  }
  EXPECT_EQ(sim->request_count("/oauth/token"), 0u);
}

TEST_F(SourceTest, OtherStatusesAreUnavailableWithTheStatus) {
  // The 302 is in the list because a redirect is reported like any other unexpected status. 404 is
  // not in it: that one means there is no artifact.
  for (int status : {500, 400, 302, 503}) {
    Fault f;
    f.status = status;
    sim->set_fault(kArtifactPath, f);
    auto got = source(sim->token()).fetch_artifact();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SourceError::unavailable("HTTP " + std::to_string(status)));
  }
  sim->set_fault(kArtifactPath, Fault::with_status(500));
  EXPECT_EQ(source(sim->token()).fetch_artifact().error().display(), "서버 응답 없음: HTTP 500");
}

TEST_F(SourceTest, BrokenEnvelopesAreUnavailable) {
  // Gives a damaged envelope and the start of the text it must produce. The prefixes tell the
  // stages apart: the JSON shape, the Base64 of each member, then the signature's length.
  struct Case {
    EnvelopeFault fault;
    std::string prefix;
  };
  const Case cases[] = {
      {EnvelopeFault::BadBase64, "payload_b64 디코딩 실패: "},
      {EnvelopeFault::MissingPadding, "signature_b64 디코딩 실패: "},
      {EnvelopeFault::ShortSignature, "서명 길이 64바이트 아님"},
      {EnvelopeFault::NotJson, "응답 계약 불일치(JSON): "},
      {EnvelopeFault::MissingMember, "응답 계약 불일치(JSON): missing field `signature_b64`"},
  };
  for (const auto& c : cases) {
    Fault f;
    f.envelope = c.fault;
    sim->set_fault(kArtifactPath, f);
    auto got = source(sim->token()).fetch_artifact();
    ASSERT_FALSE(got) << c.prefix;
    EXPECT_EQ(got.error().kind, SourceErrorKind::Unavailable);
    EXPECT_EQ(got.error().detail.rfind(c.prefix, 0), 0u) << got.error().detail;
  }
}

TEST_F(SourceTest, ForeignSignatureIsHandedOnUnverified) {
  Fault f;
  f.envelope = EnvelopeFault::ForeignKey;
  sim->set_fault(kArtifactPath, f);
  // The fetch succeeds although the signature comes from another key: the source checks only the
  // envelope's form. Whoever uses the artifact must verify it first.
  auto got = source(sim->token()).fetch_artifact();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->payload, sim->latest(kStrategy)->payload);
  EXPECT_NE((*got)->signature, sim->latest(kStrategy)->signature);
}

TEST_F(SourceTest, ServerThatNeverAnswersIsCutOffByTheTimeout) {
  Fault stall;
  // The three durations are far apart on purpose. The source gives up at 200 ms, the test allows
  // 10 s for a slow machine, and the server would answer only after 30 s, so finishing in time
  // proves that the client ended the wait.
  stall.delay = std::chrono::seconds(30);
  sim->set_fault(kArtifactPath, stall);
  auto start = std::chrono::steady_clock::now();
  auto got = source(sim->token(), std::chrono::milliseconds(200)).fetch_artifact();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail.rfind("요청 실패: ", 0), 0u) << got.error().detail;
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(SourceTest, NothingListeningIsARequestFailure) {
  // The port has to be read before the stop. The next assertion makes sure that it really refuses
  // connections, so the failure below cannot come from something else answering there.
  auto port = sim->port();
  sim->stop();
  ASSERT_TRUE(signal_test::connection_refused(port));
  HttpSource src("http://127.0.0.1:" + std::to_string(port), SecretString("t"), kStrategy,
                 std::make_shared<kelvro_base::CurlHttpClient>());
  auto got = src.fetch_artifact();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail.rfind("요청 실패: ", 0), 0u) << got.error().detail;
}

// Answers the first connection with fixed bytes and closes it.
class OneShotServer {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname writes the chosen one back
  // into the address. Listening starts before the thread does: a client may connect at once and
  // waits in the backlog until accept runs.
  explicit OneShotServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
    worker_ = std::thread([this, answer = std::move(answer)] {
      // Blocks until a client connects or the destructor shuts the socket down. In the second case
      // it returns a negative value and the thread ends without answering.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);  // the request; its content does not matter
      // Closing right after these bytes is what lets a test announce more than it sends.
      signal_test::send_all(c, answer);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a connection
    // The join comes before the close so that the worker has left accept before the descriptor
    // number is released and can be given out again. It is also required by std::thread, which
    // ends the program if destroyed while still joinable.
    worker_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread worker_;
};

// A body that cannot be read is the source's own body-read failure when the
// answer was a success; otherwise the status decides as usual.
TEST_F(SourceTest, BodyThatCannotBeReadIsABodyReadFailure) {
  // One byte above the client's limit, the smallest body that is too large.
  const std::string too_big(kelvro_base::kMaxResponseBytes + 1, 'x');
  {
    Fault big;
    big.body = too_big;
    sim->set_fault(kArtifactPath, big);
    auto got = source(sim->token()).fetch_artifact();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SourceError::unavailable("응답 본문 읽기 실패: response too large"));
  }
  {
    // The header promises 100 bytes, but the connection closes after 6, so the body is cut short
    // under a 200 status.
    OneShotServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"payl");
    HttpSource src(cut.url(), SecretString("t"), kStrategy,
                   std::make_shared<kelvro_base::CurlHttpClient>(), std::chrono::seconds(5));
    auto got = src.fetch_artifact();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().detail.rfind("응답 본문 읽기 실패: ", 0), 0u) << got.error().detail;
  }
  {
    // The same oversized body under other statuses: 500 keeps its status text and 404 still means
    // no artifact. A body nobody needs must not hide the status.
    Fault failed;
    failed.status = 500;
    failed.body = too_big;
    sim->set_fault(kArtifactPath, failed);
    EXPECT_EQ(source(sim->token()).fetch_artifact().error(), SourceError::unavailable("HTTP 500"));
    failed.status = 404;
    sim->set_fault(kArtifactPath, failed);
    auto none = source(sim->token()).fetch_artifact();
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(none->has_value());
  }
  {
    // A refusal with an unreadable body still renews the token.
    auto issued = sim->issue_tokens();
    Fault refused;
    refused.status = 401;
    refused.body = too_big;
    // Limited to one use, because the repeated fetch after the renewal has to get the real
    // artifact. The sources in the blocks above had no refresher, so callbacks is still 0 here.
    refused.times = 1;
    sim->set_fault(kArtifactPath, refused);
    auto got =
        source(sim->token()).with_refresher(refresher(issued.refresh_token)).fetch_artifact();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->has_value());
    EXPECT_EQ(callbacks, 1);
  }
}

// The token endpoint's answer carries both tokens; a broken one is reported
// with a fixed text, never with a piece of it.
TEST_F(SourceTest, UnreadableTokenAnswerIsNeverQuoted) {
  const std::string access = "acc-6b1e0f2d9c";
  const std::string refresh_tok = "ref-91d07a3c44";
  // Each answer breaks JSON in a way that could put a token into a parser's message: cut off
  // before the last value, cut off inside the access token, followed by a stray refresh token,
  // containing a raw control character, and using the access token as a duplicate member name.
  const std::string answers[] = {
      R"({"access_token":")" + access + R"(","refresh_token":")" + refresh_tok +
          R"(","expires_in":})",
      R"({"access_token":")" + access,
      R"({"access_token":")" + access + R"(","refresh_token":")" + refresh_tok +
          R"(","expires_in":3600} )" + refresh_tok,
      R"({"access_token":")" + access + "\x01" + R"(","refresh_token":")" + refresh_tok +
          R"(","expires_in":3600})",
      R"({")" + access + R"(":1,")" + access + R"(":2})",
  };
  for (const auto& answer : answers) {
    // Every round gets its own refresh token, so none depends on what the round before did to its
    // token.
    auto issued = sim->issue_tokens();
    sim->revoke_all_access_tokens();
    sim->set_fault("/oauth/token", Fault::with_body(answer));
    auto got = source("stale").with_refresher(refresher(issued.refresh_token)).fetch_artifact();
    ASSERT_FALSE(got) << answer;
    const std::string text = got.error().display();
    // The whole text is compared, not a prefix, because anything appended could be a piece of the
    // answer. The two searches below state the actual rule and still hold it if the wording is
    // changed.
    EXPECT_EQ(text, "서버 응답 없음: 토큰 갱신 실패: 토큰 응답 파싱 실패: JSON 형식이 아님");
    EXPECT_EQ(text.find(access), std::string::npos) << text;
    EXPECT_EQ(text.find(refresh_tok), std::string::npos) << text;
  }
}

TEST_F(SourceTest, ArtifactRequestRefusesBadIdsWithoutARequest) {
  auto src = source(sim->token());
  // Ids made of letters, digits and underscores work elsewhere in these tests; these contain other
  // characters or none. An ampersand, for example, could add a second strategy_id to the query,
  // and a # would cut the query off. The refusal shows up at the fetch, so set_strategy_id alone
  // gives no sign of a bad id.
  for (std::string id :
       {"", "a-b", "a/b", "value tilt", "x&strategy_id=other", "x#y", "k\xc3\xa9", "a.b"}) {
    src.set_strategy_id(id);
    auto got = src.fetch_artifact();
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), SourceError::unavailable("invalid strategy id")) << id;
  }
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(SourceTest, BacktestCurveKeepsServerOrderAndEquityText) {
  // The dates are deliberately out of order, and two of the values end in zeros. Sorting would
  // move 2024-01-31 to the front, and a round trip through a number would turn 0.98500 into 0.985.
  sim->set_curve("value_tilt_k10",
                 {{"2024-03-31", "1.0000"}, {"2024-06-30", "1.07"}, {"2024-01-31", "0.98500"}});
  auto got = source(sim->token()).fetch_backtest_curve("value_tilt_k10");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  const auto& curve = **got;
  EXPECT_EQ(curve.strategy_id, "value_tilt_k10");
  ASSERT_EQ(curve.points.size(), 3u);
  EXPECT_EQ(curve.points[0].as_of.to_string(), "2024-03-31");
  EXPECT_EQ(curve.points[1].equity, "1.07");
  EXPECT_EQ(curve.points[2].as_of.to_string(), "2024-01-31");
  EXPECT_EQ(curve.points[2].equity, "0.98500");

  sim->remove_curve("value_tilt_k10");
  auto none = source(sim->token()).fetch_backtest_curve("value_tilt_k10");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(SourceTest, BacktestCurveRefusesBadIdsWithoutARequest) {
  auto src = source(sim->token());
  for (std::string id : {"", "a-b", "a/b", "value tilt", "x?y=1", "k\xc3\xa9", "a.b"}) {
    // The source's own strategy is valid here, so the refusal comes from checking the argument.
    // This call takes its id from the caller and not from set_strategy_id.
    auto got = src.fetch_backtest_curve(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), SourceError::unavailable("invalid strategy id")) << id;
  }
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(SourceTest, BacktestCurveResponseMustMatchTheRequest) {
  struct Case {
    std::string body;
    std::string detail_prefix;
  };
  // Every request asks for composite_equal_k10. The first body is well formed but belongs to
  // another strategy, so it must not be shown as the requested curve. The others fail on form: a
  // month without its leading zero, equity as a number instead of text, no points, and an array
  // where an object is expected.
  const Case cases[] = {
      {R"({"strategy_id":"value_tilt_k10","points":[]})",
       "curve response strategy does not match request"},
      {R"({"strategy_id":"composite_equal_k10","points":[{"as_of":"2024-3-31","equity":"1"}]})",
       "curve response JSON invalid: "},
      {R"({"strategy_id":"composite_equal_k10","points":[{"as_of":"2024-03-31","equity":1}]})",
       "curve response JSON invalid: "},
      {R"({"strategy_id":"composite_equal_k10"})", "curve response JSON invalid: missing field"},
      {"[]", "curve response JSON invalid: "},
  };
  for (const auto& c : cases) {
    Fault f;
    f.body = c.body;
    sim->set_fault(kCurvePath, f);
    auto got = source(sim->token()).fetch_backtest_curve(kStrategy);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().detail.rfind(c.detail_prefix, 0), 0u) << got.error().detail;
  }
  // Other members are ignored.
  sim->set_fault(kCurvePath,
                 Fault::with_body(R"({"strategy_id":"composite_equal_k10","x":1,)"
                                  R"("points":[{"as_of":"2024-03-31","equity":"1.5","y":[]}]})"));
  // The extra members sit at both levels, x beside points and y inside a point, so the server can
  // add fields without breaking this reader.
  auto ok = source(sim->token()).fetch_backtest_curve(kStrategy);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ((*ok)->points.at(0).equity, "1.5");
}

TEST_F(SourceTest, TokensNeverReachTheLog) {
  // Created before the first request so that it is in place while the refusal, the renewal and the
  // repeat run.
  kelvro_testing::CapturingSink sink;
  auto issued = sim->issue_tokens();
  std::string old_token = sim->token();
  sim->revoke_access_token(old_token);
  auto src = source(old_token).with_refresher(refresher(issued.refresh_token));
  // The fetch has to succeed first: it is the renewal inside it that fills last_access and
  // last_refresh, which are searched for below.
  ASSERT_TRUE(src.fetch_artifact());
  std::string logged = sink.all_text();
  EXPECT_EQ(logged.find(old_token), std::string::npos);
  EXPECT_EQ(logged.find(issued.refresh_token), std::string::npos);
  EXPECT_EQ(logged.find(last_access), std::string::npos);
  EXPECT_EQ(logged.find(last_refresh), std::string::npos);
}

TEST_F(SourceTest, ThrowingCallbackDoesNotFailTheRequest) {
  auto issued = sim->issue_tokens();
  sim->revoke_all_access_tokens();
  TokenRefresher r;
  // The refresher has its own base URL, separate from the source's. The trailing slash must not
  // spoil the token endpoint's address.
  r.base_url = sim->url() + "/";
  r.refresh_token = SecretString(issued.refresh_token);
  // The callback runs after the new pair has arrived. If it fails, the pair may not be stored, but
  // the source already holds the new token and finishes the fetch with it.
  r.on_refresh = [](const TokenPair&) { throw std::runtime_error("keychain locked"); };
  auto src = source("stale").with_refresher(std::move(r));
  auto got = src.fetch_artifact();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->has_value());
}

// The envelope decoding itself, without a server.
TEST(DecodeEnvelope, KeepsPayloadBytesAndIgnoresOtherMembers) {
  std::string payload = "{ \"a\" : 1 }\n";  // odd spacing is kept byte for byte
  std::array<std::uint8_t, 64> sig{};
  // Gives 64 different bytes from 0 to 189 (63 * 3), all within one byte's range. Lost, repeated
  // or swapped bytes would therefore show in the comparison.
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(i * 3);
  std::string env = R"({"extra":[1,2],"payload_b64":")" + kelvro_base::base64_encode(payload) +
                    R"(","signature_b64":")" +
                    kelvro_base::base64_encode(
                        std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())) +
                    "\"}";
  auto got = kelvro_core::decode_envelope(env);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->payload, payload);
  EXPECT_EQ(got->signature, sig);
}

TEST(DecodeEnvelope, RefusesWhatTheContractDoesNotAllow) {
  // Decodes to exactly 64 bytes, so in the cases that use it the fault lies in the payload member.
  std::string sig64 = kelvro_base::base64_encode(std::string(64, 'x'));
  struct Case {
    std::string body;
    std::string detail_prefix;
  };
  // Base64 is read strictly: missing padding, a space inside and the URL-safe character - are all
  // refused. So is e31=, whose last character carries bits that padding leaves unused: 0 stands
  // for 52 (110100) and 1 for 53 (110101), and the final two bits must be zero. A repeated member
  // is refused instead of letting one of them win, and 65 signature bytes are one too many.
  const Case cases[] = {
      {R"({"payload_b64":"e30=","payload_b64":"e30=","signature_b64":")" + sig64 + "\"}",
       "응답 계약 불일치(JSON): "},
      {R"({"payload_b64":1,"signature_b64":")" + sig64 + "\"}", "응답 계약 불일치(JSON): "},
      {R"({"payload_b64":"e30","signature_b64":")" + sig64 + "\"}", "payload_b64 디코딩 실패: "},
      {R"({"payload_b64":"e3 0=","signature_b64":")" + sig64 + "\"}", "payload_b64 디코딩 실패: "},
      {R"({"payload_b64":"e31=","signature_b64":")" + sig64 + "\"}", "payload_b64 디코딩 실패: "},
      {R"({"payload_b64":"e30=","signature_b64":"e30-"})", "signature_b64 디코딩 실패: "},
      {R"({"payload_b64":"e30=","signature_b64":")" +
           kelvro_base::base64_encode(std::string(65, 'x')) + "\"}",
       "서명 길이 64바이트 아님"},
      {R"({"payload_b64":"e30=","signature_b64":""})", "서명 길이 64바이트 아님"},
      {"", "응답 계약 불일치(JSON): "},
  };
  for (const auto& c : cases) {
    auto got = kelvro_core::decode_envelope(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind, SourceErrorKind::Unavailable);
    EXPECT_EQ(got.error().detail.rfind(c.detail_prefix, 0), 0u) << got.error().detail;
  }
}

TEST(SourceErrorText, FixedTexts) {
  // These texts are compared in full because they are shown to the user. Only the unavailable kind
  // carries a free detail, the denied kind carries the status, and the request to sign in again
  // has neither.
  EXPECT_EQ(SourceError::unavailable("HTTP 502").display(), "서버 응답 없음: HTTP 502");
  EXPECT_EQ(SourceError::denied(401).display(), "신호 서버가 접근 토큰을 거부했습니다 (HTTP 401)");
  EXPECT_EQ(SourceError::reauth_required().display(),
            "로그인 세션이 만료되었습니다 — 구독 인증을 다시 해주세요");
}

// The transport is injected: the bearer header is the only header and the
// source's time-out is used for every request, including the renewal.
TEST(SourceTransport, BearerHeaderAndTimeoutApply) {
  auto http = std::make_shared<signal_test::ScriptedHttp>();
  // Answers are handed out in the order they are pushed: the fetch is refused, the renewal
  // succeeds, and the repeat finds no artifact. The 404 ends the exchange without needing a signed
  // envelope.
  http->push_status(401);
  http->push_status(200, R"({"access_token":"a2","refresh_token":"r2","expires_in":60})");
  http->push_status(404);
  HttpSource src("http://127.0.0.1:9", SecretString("a1"), kStrategy, http,
                 std::chrono::milliseconds(1234));
  // No callback is set, and the renewal must work without one.
  TokenRefresher r;
  r.base_url = "http://127.0.0.1:9";
  r.refresh_token = SecretString("r1");
  src.set_refresher(std::move(r));
  auto got = src.fetch_artifact();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_FALSE(got->has_value());
  auto seen = http->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].url, "http://127.0.0.1:9/v1/artifact/latest?strategy_id=composite_equal_k10");
  EXPECT_EQ(seen[0].authorization, "Bearer a1");
  EXPECT_EQ(seen[0].header_names, std::vector<std::string>{"Authorization"});
  EXPECT_EQ(seen[1].url, "http://127.0.0.1:9/oauth/token");
  EXPECT_EQ(seen[1].body, R"({"grant_type":"refresh_token","refresh_token":"r1"})");
  EXPECT_EQ(seen[2].authorization, "Bearer a2");
  // 1234 ms is an unusual value, so seeing it in all three requests means it came from the
  // constructor and not from a default.
  for (const auto& s : seen) EXPECT_EQ(s.timeout, std::chrono::milliseconds(1234));
}

// A token that would end the header line and start another is refused by the
// HTTP client before anything is sent.
TEST(SourceTransport, TokenWithLineBreakIsRefusedBeforeSending) {
  // Covers a carriage return with line feed, a lone line feed, a lone carriage return at the end,
  // and a zero byte. The last needs its length of 3 spelled out, because building the string from
  // a plain literal would stop at the zero.
  for (std::string token : {std::string("t\r\nX-Evil: 1"), std::string("t\nX-Evil: 1"),
                            std::string("t\r"), std::string("t\0u", 3)}) {
    auto http = std::make_shared<signal_test::ScriptedHttp>();
    // An answer is waiting, so a request that did go out would come back as no artifact and fail
    // the assertion below.
    http->push_status(404);
    HttpSource src("http://127.0.0.1:9", SecretString(token), kStrategy, http);
    auto got = src.fetch_artifact();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SourceError::unavailable("요청 실패: " +
                                                    std::string(kelvro_base::kHeaderInvalidText)));
    EXPECT_TRUE(http->seen().empty());
  }
}

TEST(SourceTransport, CreateMakesNoRequest) {
  // Takes no HTTP client, unlike the constructor used above. It succeeds without any server being
  // set up, and the trailing slash is already gone from base_url.
  auto src = HttpSource::create("http://127.0.0.1:9/", SecretString("t"), kStrategy);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(src->strategy_id(), kStrategy);
  EXPECT_FALSE(src->has_refresher());
}

}  // namespace
