// Browser sign-in: PKCE, the authorization URL, the loopback callback
// listener (driven with raw sockets) and the token endpoint (against the
// signal service stand-in), plus one complete sign-in.
#include "app/core/src/oauth.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <set>
#include <thread>

#include "app/core/src/source.hpp"
#include "app/core/tests/support/signal_support.hpp"
#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/log_capture.hpp"

namespace {

using kelvro_base::SecretString;
using kelvro_core::OauthClientError;
using kelvro_core::OauthClientErrorKind;
using kelvro_core::Pkce;
using kelvro_signal_sim::Fault;
using kelvro_signal_sim::SignalSim;
using namespace std::chrono_literals;

using ListenResult = kelvro_base::Result<SecretString, OauthClientError>;

// Runs listen_for_code on a worker thread and returns once it accepts
// connections (or has already given up), so a test can connect at once.
std::future<ListenResult> listen_in_background(std::uint16_t port, std::string state,
                                               std::chrono::milliseconds timeout,
                                               kelvro_core::ListenOptions opts = {}) {
  // Shared between this function and the callback. The options are copied into the worker, and a
  // promise itself can't be copied, so the callback holds it through a shared pointer that also
  // outlives this call.
  auto listening = std::make_shared<std::promise<void>>();
  // The callback may run only once for each listener, as setting the same promise a second time
  // throws.
  opts.on_listening = [listening] { listening->set_value(); };
  // Captures by value. The worker goes on after this function has returned, so references to the
  // parameters would dangle.
  auto fut = std::async(std::launch::async,
                        [=] { return kelvro_core::listen_for_code(port, state, timeout, opts); });
  auto ready = listening->get_future();
  // The second condition covers a listener that ends before it ever listens, for example because
  // the port is taken. The callback is then never called, and waiting for the promise alone would
  // not end.
  while (ready.wait_for(5ms) != std::future_status::ready &&
         fut.wait_for(0ms) != std::future_status::ready) {
  }
  // A future from std::async blocks in its destructor until the worker is done. A test that
  // returns early therefore still waits for the listener, at the longest until its time limits run
  // out.
  return fut;
}

bool is_b64url(const std::string& s) {
  // The cast matters: passing a negative char to isalnum is undefined. An empty string passes this
  // check, so callers test the length as well. Padding with "=" is refused.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// The lengths follow from unpadded base64url, which holds six bits per character. A SHA-256 digest
// has 256 bits and needs 43 characters, 16 bytes need 22, and 48 bytes give exactly 64. A verifier
// of 64 characters is within the 43 to 128 that PKCE allows.
TEST(Pkce, GeneratedValuesHaveTheirSizesAndAlphabet) {
  // Sets drop duplicates, so a final size of 20 means that no value was repeated.
  std::set<std::string> verifiers, states;
  for (int i = 0; i < 20; ++i) {
    Pkce p = Pkce::generate();
    EXPECT_EQ(p.verifier.size(), 64u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.state.size(), 22u);
    EXPECT_TRUE(is_b64url(p.verifier) && is_b64url(p.challenge) && is_b64url(p.state));
    // The challenge has to belong to the verifier of the same object, or the token endpoint would
    // refuse the exchange.
    EXPECT_EQ(p.challenge, Pkce::challenge_of(p.verifier));
    verifiers.insert(p.verifier);
    states.insert(p.state);
  }
  EXPECT_EQ(verifiers.size(), 20u);
  EXPECT_EQ(states.size(), 20u);
}

// Pins that the hash is taken over the verifier's characters as they stand, not over the bytes
// they would decode to.
TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(Pkce::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Urlencode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(kelvro_core::urlencode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(kelvro_core::urlencode("http://127.0.0.1:8080/callback"),
            "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback");
  // A space becomes %20 and never "+". A literal plus is escaped as %2B, so a decoder that reads
  // "+" as a space still gets the original text back.
  EXPECT_EQ(kelvro_core::urlencode("a b+c&d=e%"), "a%20b%2Bc%26d%3De%25");
  EXPECT_EQ(kelvro_core::urlencode("한"), "%ED%95%9C");
  // The explicit length keeps the NUL byte in the string. Bytes are escaped one at a time, whether
  // or not they form valid UTF-8.
  EXPECT_EQ(kelvro_core::urlencode(std::string("\x00\xff", 2)), "%00%FF");
}

TEST(AuthorizeUrl, CarriesExactlyTheThreeEncodedMembers) {
  // The members are verifier, challenge and state, in that order. The verifier "v" must not show
  // up in the URL, because it stays secret until the code is exchanged.
  Pkce p{"v", "ch-_allenge", "st/ate+"};
  EXPECT_EQ(
      kelvro_core::build_authorize_url("https://signal.example//", "http://127.0.0.1:5123/callback",
                                       p),
      "https://signal.example/oauth/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback"
      "&code_challenge=ch-_allenge&state=st%2Fate%2B");
}

TEST(QueryParam, DecodesTheFirstMatchingValue) {
  struct Case {
    std::string query;
    std::string name;
    // No value means that no pair has this name. An empty string means that the pair exists but
    // its value is empty or does not decode to UTF-8.
    std::optional<std::string> want;
  };
  // In "a%2Bb+c" the escape becomes a plus and the bare plus becomes a space, giving "a+b c".
  // Broken escapes such as "%zz" or a lone "%" are kept as written. Only the first "=" splits a
  // pair, so "code=a=b" yields "a=b".
  const Case cases[] = {
      {"code=a%2Bb+c", "code", "a+b c"},
      {"code=%zz%4%", "code", "%zz%4%"},
      {"code=%e2%82%ac", "code", "\xe2\x82\xac"},
      {"code=%FF", "code", ""},     // not UTF-8
      {"code=%E0%A4", "code", ""},  // cut-off sequence
      {"state=x&code=1&code=2", "code", "1"},
      {"code&code=2", "code", "2"},        // a pair without "=" is skipped
      {"co%64e=1", "code", std::nullopt},  // names are not decoded
      {"code=a=b", "code", "a=b"},
      {"code=", "code", ""},
      {"", "code", std::nullopt},
      {"codex=1", "code", std::nullopt},
      {"&&code=z&", "code", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvro_core::query_param(c.query, c.name), c.want) << c.query;
  }
}

// Words are split at runs of white space, which includes the no-break space given here as the
// bytes c2 a0. A line with fewer than two words has an empty target.
TEST(RequestLine, TargetIsTheSecondWord) {
  EXPECT_EQ(kelvro_core::request_target("GET /callback?code=1 HTTP/1.1\r\n"), "/callback?code=1");
  EXPECT_EQ(kelvro_core::request_target("  GET \t /x   HTTP/1.1"), "/x");
  EXPECT_EQ(kelvro_core::request_target("GET\xc2\xa0/nbsp HTTP/1.1"), "/nbsp");
  EXPECT_EQ(kelvro_core::request_target("GET"), "");
  EXPECT_EQ(kelvro_core::request_target(""), "");
  auto q = kelvro_core::parse_callback_line("GET /callback HTTP/1.1\r\n");
  // Without a query both members stay unset, which is different from being present and empty.
  EXPECT_FALSE(q.code.has_value());
  EXPECT_FALSE(q.state.has_value());
  // Only the first question mark starts the query. The second one belongs to the value, so the
  // state is "s?x".
  q = kelvro_core::parse_callback_line("GET /callback?state=s?x&code=c HTTP/1.1\r\n");
  EXPECT_EQ(q.state, "s?x");
  EXPECT_EQ(q.code, "c");
}

// Bind, http and json errors show the text they are given unchanged. Whoever creates them must
// keep credentials out of it, which the token parser tests further down check.
TEST(OauthErrorText, FixedTexts) {
  EXPECT_EQ(OauthClientError::bind("Address in use").display(),
            "loopback 리스너 바인드 실패: Address in use");
  EXPECT_EQ(OauthClientError::timeout().display(), "콜백 대기 시간 초과");
  EXPECT_EQ(OauthClientError::bad_callback().display(), "콜백 요청 파싱 실패");
  EXPECT_EQ(OauthClientError::state_mismatch().display(), "state 불일치 (CSRF) — 요청 무시");
  EXPECT_EQ(OauthClientError::missing_code().display(), "code 파라미터 없음");
  EXPECT_EQ(OauthClientError::http("Timeout was reached").display(),
            "토큰 엔드포인트 요청 실패: Timeout was reached");
  EXPECT_EQ(OauthClientError::bad_status(400).display(), "토큰 엔드포인트 거부: HTTP 400");
  EXPECT_EQ(OauthClientError::json("missing field `x`").display(),
            "토큰 응답 파싱 실패: missing field `x`");
}

// --- the loopback listener, driven with raw sockets --------------------------

std::string page_response(bool good) {
  // The length header is taken from the same page that is appended, so the two agree for either
  // page.
  std::string_view body =
      good ? kelvro_core::kCallbackSuccessPage : kelvro_core::kCallbackFailurePage;
  // The expected answer is compared as one string, so header names, their order and the blank line
  // before the body are all pinned.
  return std::string("HTTP/1.1 ") + (good ? "200 OK" : "400 Bad Request") +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct ListenRun {
  // Starts as an error because a result always holds either a value or an error. run_listener
  // overwrites it once the worker is done.
  ListenResult result = kelvro_base::fail(OauthClientError::timeout());
  std::string answer;  // what the client received
  std::uint16_t port = 0;
};

// Starts the listener on a free port, connects once the port is open, sends
// `bytes` (then half-closes when `close_write`), and collects both sides.
ListenRun run_listener(const std::string& bytes, bool close_write = false,
                       std::chrono::milliseconds read_timeout = 5000ms) {
  ListenRun run;
  auto port = kelvro_core::pick_free_port();
  // The fatal form can't be used here, since it returns nothing and this function returns a
  // ListenRun.
  EXPECT_TRUE(port);
  run.port = *port;
  kelvro_core::ListenOptions opts;
  opts.read_timeout = read_timeout;
  // A short interval lets the listener notice the connection soon, which keeps the many small runs
  // quick.
  opts.poll_interval = 5ms;
  // Ten seconds limits the wait for a connection. The read timeout set above applies separately,
  // once a client has connected.
  auto fut = listen_in_background(run.port, "expected-state", 10s, opts);
  int fd = signal_test::connect_loopback(run.port);
  EXPECT_GE(fd, 0);
  signal_test::send_all(fd, bytes);
  // Closes only the sending side. The listener sees the end of the input while the client can
  // still receive an answer.
  if (close_write) ::shutdown(fd, SHUT_WR);
  // The answer is read before the socket is closed, otherwise it would be lost. Reading goes on
  // until the listener closes its end, so an empty text means it closed without replying.
  run.answer = signal_test::read_all(fd, 10s);
  signal_test::close_fd(fd);
  // Collects the worker's result. After this the listener has returned, which is why callers may
  // check the port straight away.
  run.result = fut.get();
  return run;
}

TEST(ListenForCode, GoodCallbackReturnsTheCodeWithTheSuccessPage) {
  // The code value mixes an escaped plus with a bare one, so the expected "ab+c d" shows that it
  // was decoded, and decoded only once.
  auto run =
      run_listener("GET /callback?code=ab%2Bc+d&state=expected-state HTTP/1.1\r\nHost: x\r\n\r\n");
  // The code is a credential and comes back in the wiping holder.
  static_assert(
      std::is_same_v<decltype(kelvro_core::listen_for_code(0, "", 1ms))::value_type, SecretString>);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.result->expose(), "ab+c d");
  EXPECT_EQ(run.answer, page_response(true));
  // The port must be released by the time the call returns, so that another sign-in could bind it.
  EXPECT_TRUE(signal_test::port_is_free(run.port));
  // Content-Length counts bytes, not characters.
  EXPECT_NE(run.answer.find("Content-Length: " +
                            std::to_string(kelvro_core::kCallbackSuccessPage.size())),
            std::string::npos);
  // A lower limit on the size makes sure that a real page is compared and not an empty text that
  // would match itself.
  EXPECT_GT(kelvro_core::kCallbackSuccessPage.size(), 150u);
}

TEST(ListenForCode, BadCallbacksAnswerTheFailurePage) {
  struct Case {
    std::string line;
    OauthClientErrorKind want;
  };
  // The state is judged before the code: with a code but no state the result is a mismatch, and a
  // missing code is reported only when the state is right. The first of two states counts, so a
  // good one behind a wrong one doesn't help. "%2G" is no valid escape and stays in the text, and
  // "%FF" decodes to an empty value, so neither equals the expected state.
  const Case cases[] = {
      {"GET /callback?code=1&state=other HTTP/1.1\r\n", OauthClientErrorKind::StateMismatch},
      {"GET /callback?code=1 HTTP/1.1\r\n", OauthClientErrorKind::StateMismatch},
      {"GET /callback?state=expected-state HTTP/1.1\r\n", OauthClientErrorKind::MissingCode},
      {"GET /callback?state=other&state=expected-state&code=1 HTTP/1.1\r\n",
       OauthClientErrorKind::StateMismatch},
      {"GET /callback?code=1&state=expected%2Gstate HTTP/1.1\r\n",
       OauthClientErrorKind::StateMismatch},
      {"GET /callback?code=1&state=%FF HTTP/1.1\r\n", OauthClientErrorKind::StateMismatch},
      {"GET /callback?code=1&STATE=expected-state HTTP/1.1\r\n",
       OauthClientErrorKind::StateMismatch},
      {"\r\n", OauthClientErrorKind::StateMismatch},
      {"GET\r\n", OauthClientErrorKind::StateMismatch},
  };
  for (const auto& c : cases) {
    // Each row needs its own listener, because one listener handles a single connection and then
    // ends.
    auto run = run_listener(c.line);
    ASSERT_FALSE(run.result) << c.line;
    EXPECT_EQ(run.result.error().kind, c.want) << c.line;
    EXPECT_EQ(run.answer, page_response(false)) << c.line;
    EXPECT_TRUE(signal_test::port_is_free(run.port)) << c.line;
  }
}

// Here the request line can't be read at all, so the browser gets no page. In the test above the
// line was readable and only its content was wrong, which is answered with the failure page.
TEST(ListenForCode, UnreadableRequestsEndWithoutAnswer) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_write;
  };
  // The binary row and the first long row carry a code and a state that begin correctly, so they
  // are refused for their form. 9000 filler characters exceed the limit of 8192 bytes. The last
  // row sends 8192 bytes without a line end and leaves the connection open.
  const Case cases[] = {
      {"closed at once", "", true},
      {"binary bytes",
       std::string("GET /callback?code=1&state=expected-state\xff\xfe HTTP/1.1\r\n"), false},
      {"line over 8 KiB",
       "GET /callback?code=" + std::string(9000, 'a') + "&state=expected-state HTTP/1.1\r\n",
       false},
      {"endless line", std::string(8192, 'G'), false},
  };
  for (const auto& c : cases) {
    auto run = run_listener(c.bytes, c.close_write);
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.result.error(), OauthClientError::bad_callback()) << c.name;
    EXPECT_EQ(run.answer, "") << c.name;
    EXPECT_TRUE(signal_test::port_is_free(run.port)) << c.name;
  }
}

TEST(ListenForCode, LineEndedByClosingIsStillRead) {
  // The request has no line end. Closing the sending side completes the line, and the callback
  // then counts as a good one.
  auto run = run_listener("GET /callback?code=zz&state=expected-state HTTP/1.1", true);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.result->expose(), "zz");
}

TEST(ListenForCode, SilentConnectionEndsAfterTheReadTimeout) {
  // The connection is accepted but sends nothing, so the 150 ms read timeout ends it long before
  // the ten seconds of the listener. The result is a bad callback; the timeout error is kept for
  // the case where nobody connects.
  auto run = run_listener("", false, 150ms);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), OauthClientError::bad_callback());
  EXPECT_EQ(run.answer, "");
  EXPECT_TRUE(signal_test::port_is_free(run.port));
}

TEST(ListenForCode, NoConnectionTimesOutAndLeavesNoListener) {
  auto port = kelvro_core::pick_free_port();
  ASSERT_TRUE(port);
  kelvro_core::ListenOptions opts;
  opts.poll_interval = 5ms;
  // Runs on the test's own thread, since no client has to connect in the meantime.
  auto got = kelvro_core::listen_for_code(*port, "s", 120ms, opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OauthClientError::timeout());
  // Two separate checks: the port can be bound again, and a client that tries to connect is turned
  // away.
  EXPECT_TRUE(signal_test::port_is_free(*port));
  EXPECT_TRUE(signal_test::connection_refused(*port));
}

TEST(ListenForCode, OnlyTheFirstConnectionDecides) {
  auto port = kelvro_core::pick_free_port();
  ASSERT_TRUE(port);
  kelvro_core::ListenOptions opts;
  opts.poll_interval = 5ms;
  auto fut = listen_in_background(*port, "s", 10s, opts);
  int first = signal_test::connect_loopback(*port);
  // The wrong state ends the listener at once. It does not go on waiting for a better callback,
  // although ten seconds were allowed.
  signal_test::send_all(first, "GET /callback?code=first&state=wrong HTTP/1.1\r\n");
  auto result = fut.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), OauthClientError::state_mismatch());
  signal_test::close_fd(first);
  // The listener is gone: a later (good) callback finds nobody.
  EXPECT_TRUE(signal_test::connection_refused(*port));
}

TEST(ListenForCode, PortInUseIsABindError) {
  auto port = kelvro_core::pick_free_port();
  ASSERT_TRUE(port);
  kelvro_core::ListenOptions opts;
  opts.poll_interval = 5ms;
  // The helper returns only when the port is open, so the second listener is certain to find it
  // taken. The holder's limit of two seconds has to cover the rest of this test.
  auto holder = listen_in_background(*port, "s", 2s, opts);
  auto second = kelvro_core::listen_for_code(*port, "s", 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, OauthClientErrorKind::Bind);
  // Only the prefix is compared, because the text after it comes from the system and can differ
  // between platforms.
  EXPECT_EQ(second.error().display().rfind("loopback 리스너 바인드 실패: ", 0), 0u);
  // Let the holder finish.
  int fd = signal_test::connect_loopback(*port);
  signal_test::send_all(fd, "GET /callback?code=c&state=s HTTP/1.1\r\n");
  // Also shows that the failed second bind left the first listener working.
  EXPECT_TRUE(holder.get());
  signal_test::close_fd(fd);
}

// --- token endpoint ---------------------------------------------------------------

TEST(ParseTokenPair, ReadsTheThreeMembers) {
  // The members may come in any order, and unknown ones are ignored even when they are null.
  auto ok = kelvro_core::parse_token_pair(
      R"({"token_type":"Bearer","access_token":"a","expires_in":3600,"refresh_token":"r","scope":null})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->access_token.expose(), "a");
  EXPECT_EQ(ok->refresh_token.expose(), "r");
  EXPECT_EQ(ok->expires_in, 3600u);
  auto big = kelvro_core::parse_token_pair(
      R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})");
  ASSERT_TRUE(big);
  // This is 2^64 - 1, the largest value the field can hold. It must arrive exactly, without a
  // detour through floating point that would round it.
  EXPECT_EQ(big->expires_in, 18446744073709551615ull);
}

TEST(ParseTokenPair, RefusesMissingOrMistypedMembers) {
  // The lifetime has to be a whole number from 0 to 2^64 - 1 and not a string: the row ending in
  // 616 is one above the maximum. A repeated access token is refused too, so there is never a
  // choice between two values.
  const std::string bad[] = {
      R"({"refresh_token":"r","expires_in":1})",
      R"({"access_token":"a","expires_in":1})",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"access_token":1,"refresh_token":"r","expires_in":1})",
      R"({"access_token":"a","refresh_token":null,"expires_in":1})",
      R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
      R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
      R"({"access_token":"a","refresh_token":"r","expires_in":"1"})",
      R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551616})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})",
      R"(["a","r",1])",
      "<html>",
      "",
  };
  for (const auto& text : bad) {
    auto got = kelvro_core::parse_token_pair(text);
    EXPECT_FALSE(got) << text;
    // The error may be read only if there is one. The check keeps a wrongly accepted text from
    // breaking the remaining rows.
    if (!got) {
      EXPECT_FALSE(got.error().empty()) << text;
    }
  }
}

// The answer carries the tokens: what the JSON reader would quote of it
// (the text it was reading, a duplicated key) never reaches the error.
TEST(ParseTokenPair, ErrorsNeverQuoteTheAnswer) {
  const std::string tok = "tok-3f9a1c77e0";
  // Each row breaks the JSON close to the token: a string that never ends, a raw control character
  // inside it, text behind the object, the token as a repeated key, and the token as a bare word
  // where a key belongs.
  const std::string bad[] = {
      R"({"access_token":")" + tok,
      R"({"access_token":")" + tok + "\x01\",\"refresh_token\":\"r\",\"expires_in\":1}",
      R"({"access_token":")" + tok + R"(","refresh_token":"r","expires_in":1}x)" + tok,
      R"({")" + tok + R"(":1,")" + tok + R"(":2})",
      R"({"access_token":")" + tok + R"(",)" + tok + "}",
  };
  for (const auto& text : bad) {
    auto got = kelvro_core::parse_token_pair(text);
    ASSERT_FALSE(got) << text;
    // One fixed text for every kind of broken JSON, so nothing read from the answer can get into
    // it.
    EXPECT_EQ(got.error(), kelvro_core::kTokenNotJsonText);
    EXPECT_EQ(OauthClientError::json(got.error()).display().find(tok), std::string::npos);
  }
}

// Gives each test a fresh simulator and a real HTTP client. Codes, tokens, faults and recorded
// requests therefore start empty every time.
class TokenEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SignalSim::start();
    ASSERT_TRUE(s) << s.error();
    sim = std::move(*s);
  }
  // Runs the authorize step without a listener and returns the code.
  SecretString authorize(const Pkce& p, const std::string& redirect) {
    kelvro_base::HttpRequest req;
    req.url = kelvro_core::build_authorize_url(sim->url(), redirect, p);
    auto resp = http.send(req);
    EXPECT_TRUE(resp);
    // The client returns the redirect instead of following it. That is why nothing has to listen
    // at the redirect address for this step.
    EXPECT_EQ(resp->status, 302);
    std::string loc = resp->header("location");
    auto q = loc.find('?');
    // The code is cut out of the redirect's query. If it is absent the result is an empty secret,
    // and the exchange that follows fails.
    return SecretString(kelvro_core::query_param(loc.substr(q + 1), "code").value_or(""));
  }
  std::unique_ptr<SignalSim> sim;
  kelvro_base::CurlHttpClient http;
};

TEST_F(TokenEndpointTest, ExchangePostsMembersInNameOrder) {
  Pkce p = Pkce::generate();
  std::string redirect = "http://127.0.0.1:4567/callback";
  SecretString code = authorize(p, redirect);
  // The trailing slash on the base must not reach the path, which is checked below as exactly
  // /oauth/token.
  auto pair = kelvro_core::exchange_code(http, sim->url() + "/", code, p.verifier, redirect);
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_TRUE(sim->access_token_valid(std::string(pair->access_token.expose())));
  EXPECT_TRUE(sim->refresh_token_valid(std::string(pair->refresh_token.expose())));
  EXPECT_EQ(pair->expires_in, 3600u);
  auto reqs = sim->requests();
  ASSERT_EQ(reqs.back().path, "/oauth/token");
  EXPECT_EQ(reqs.back().content_type, "application/json");
  // The body is compared as text, so the members must be in alphabetical order without any white
  // space between them.
  EXPECT_EQ(reqs.back().body,
            R"({"code":")" + std::string(code.expose()) + R"(","code_verifier":")" + p.verifier +
                R"(","grant_type":"authorization_code","redirect_uri":")" + redirect + R"("})");
  // A code is good once.
  auto again = kelvro_core::exchange_code(http, sim->url(), code, p.verifier, redirect);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), OauthClientError::bad_status(400));
}

TEST_F(TokenEndpointTest, ExchangeRefusedForWrongVerifierOrRedirect) {
  Pkce p = Pkce::generate();
  std::string redirect = "http://127.0.0.1:4567/callback";
  SecretString code = authorize(p, redirect);
  // A verifier from another pair does not hash to the challenge that was sent with the
  // authorization.
  auto wrong_verifier =
      kelvro_core::exchange_code(http, sim->url(), code, Pkce::generate().verifier, redirect);
  EXPECT_EQ(wrong_verifier.error(), OauthClientError::bad_status(400));
  // Takes a new code, so that the second refusal can't come from a code already used up by the
  // first attempt.
  code = authorize(p, redirect);
  // One extra slash is enough for a refusal: the redirect address must be the very text used when
  // authorizing.
  auto wrong_redirect =
      kelvro_core::exchange_code(http, sim->url(), code, p.verifier, redirect + "/");
  EXPECT_EQ(wrong_redirect.error(), OauthClientError::bad_status(400));
}

TEST_F(TokenEndpointTest, RefreshRotatesTheRefreshToken) {
  // Tokens are issued directly by the simulator, which skips the authorization step that this test
  // doesn't need.
  auto issued = sim->issue_tokens();
  auto pair = kelvro_core::refresh(http, sim->url(), SecretString(issued.refresh_token));
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(sim->requests().back().body,
            R"({"grant_type":"refresh_token","refresh_token":")" + issued.refresh_token + R"("})");
  // A successful refresh uses up the old token. The caller has to store the new pair, because a
  // second try with the old one gives HTTP 400.
  EXPECT_FALSE(sim->refresh_token_valid(issued.refresh_token));
  auto reused = kelvro_core::refresh(http, sim->url(), SecretString(issued.refresh_token));
  EXPECT_EQ(reused.error(), OauthClientError::bad_status(400));
}

TEST_F(TokenEndpointTest, FailuresMapToTheirKinds) {
  auto issued = sim->issue_tokens();
  SecretString rt(issued.refresh_token);
  sim->set_fault("/oauth/token", Fault::with_status(400));
  EXPECT_EQ(kelvro_core::refresh(http, sim->url(), rt).error(), OauthClientError::bad_status(400));
  sim->set_fault("/oauth/token", Fault::with_status(503));
  EXPECT_EQ(kelvro_core::refresh(http, sim->url(), rt).error(), OauthClientError::bad_status(503));
  // The status decides before the body is looked at, even one too large to read.
  Fault refused_big = Fault::with_status(400);
  // One byte above what the client will read, so the body itself can't be received. The 400 still
  // has to be the reported error.
  refused_big.body = std::string(kelvro_base::kMaxResponseBytes + 1, 'x');
  sim->set_fault("/oauth/token", refused_big);
  EXPECT_EQ(kelvro_core::refresh(http, sim->url(), rt).error(), OauthClientError::bad_status(400));
  Fault accepted_big = Fault::with_body(std::string(kelvro_base::kMaxResponseBytes + 1, ' '));
  sim->set_fault("/oauth/token", accepted_big);
  // With an accepting status the size does matter, and it counts as a failed request and not as
  // bad JSON. The address lookup treats the same case differently and calls it a bad response.
  EXPECT_EQ(kelvro_core::refresh(http, sim->url(), rt).error(),
            OauthClientError::http("response too large"));
  sim->set_fault("/oauth/token", Fault::with_body("garbage"));
  EXPECT_EQ(kelvro_core::refresh(http, sim->url(), rt).error().kind, OauthClientErrorKind::Json);
  sim->set_fault("/oauth/token", Fault::with_body(R"({"access_token":"a"})"));
  auto missing = kelvro_core::refresh(http, sim->url(), rt);
  // Both refresh_token and expires_in are absent here, and the error names the first of them.
  // Field names are fixed words, so quoting them reveals nothing of the answer.
  EXPECT_EQ(missing.error(), OauthClientError::json("missing field `refresh_token`"));
  sim->set_fault("/oauth/token", Fault::with_delay(5s));
  // The 150 ms limit passed here is far below the five second delay, so the request has to be cut
  // off.
  auto slow = kelvro_core::refresh(http, sim->url(), rt, 150ms);
  EXPECT_EQ(slow.error().kind, OauthClientErrorKind::Http);
  // The port is read before the simulator stops, and the URL is then built by hand to reach an
  // address where nobody listens any more.
  auto port = sim->port();
  sim->stop();
  auto gone = kelvro_core::refresh(http, "http://127.0.0.1:" + std::to_string(port), rt);
  EXPECT_EQ(gone.error().kind, OauthClientErrorKind::Http);
}

// --- a whole sign-in ---------------------------------------------------------------

struct Browser {
  kelvro_base::CurlHttpClient http;
  // Opens the authorization URL and follows its redirect to the listener.
  kelvro_base::Result<kelvro_base::HttpResponse, std::string> open(const std::string& url) {
    kelvro_base::HttpRequest req;
    req.url = url;
    auto first = http.send(req);
    if (!first) return kelvro_base::fail(first.error().message);
    // Anything but a redirect means the service refused to authorize, and the status is reported
    // so the test can show it.
    if (first->status != 302) return kelvro_base::fail("status " + std::to_string(first->status));
    kelvro_base::HttpRequest follow;
    // The redirect is followed by hand, which delivers the code and state to the waiting listener.
    follow.url = first->header("location");
    auto second = http.send(follow);
    if (!second) return kelvro_base::fail(second.error().message);
    return std::move(*second);
  }
};

TEST_F(TokenEndpointTest, CompleteSignInEndToEnd) {
  // Created before anything else, so it is in place for everything the sign-in logs.
  kelvro_testing::CapturingSink sink;
  Pkce pkce = Pkce::generate();
  // The port has to be known before the URL is built, because the redirect address inside the URL
  // contains it.
  auto port = kelvro_core::pick_free_port();
  ASSERT_TRUE(port) << port.error().display();
  std::string redirect = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  std::string url = kelvro_core::build_authorize_url(sim->url(), redirect, pkce);

  // The listener must be open before the browser starts, otherwise the redirect would find nobody
  // on the port.
  auto waiting = listen_in_background(*port, pkce.state, 10s);

  Browser browser;
  auto page = browser.open(url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kelvro_core::kCallbackSuccessPage);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");

  auto code = waiting.get();
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_TRUE(signal_test::port_is_free(*port));

  // The redirect must be the same string that went into the authorization URL, and the verifier
  // must come from the same pair as the challenge.
  auto tokens = kelvro_core::exchange_code(sim->url(), *code, pkce.verifier, redirect);
  ASSERT_TRUE(tokens) << tokens.error().display();

  // The new access token opens the signal service.
  auto src = kelvro_core::HttpSource::create(sim->url(), tokens->access_token, "value_tilt_k10");
  ASSERT_TRUE(src);
  auto artifact = src->fetch_artifact();
  ASSERT_TRUE(artifact) << artifact.error().display();
  // Two levels are checked: the request succeeded, and it brought an artifact. A success may also
  // be empty.
  ASSERT_TRUE(artifact->has_value());
  EXPECT_EQ((*artifact)->payload, sim->latest("value_tilt_k10")->payload);

  std::string logged = sink.all_text();
  // Neither the new access token nor the verifier may appear in the log, at any step of the
  // sign-in.
  EXPECT_EQ(logged.find(std::string(tokens->access_token.expose())), std::string::npos);
  EXPECT_EQ(logged.find(pkce.verifier), std::string::npos);
}

TEST_F(TokenEndpointTest, SignInWithForeignStateFailsAndShowsTheFailurePage) {
  // The simulator now redirects with a state that is not the one it was sent, as a callback from
  // some other sign-in would carry.
  sim->set_authorize_mode(kelvro_signal_sim::AuthorizeMode::WrongState);
  Pkce pkce = Pkce::generate();
  auto port = kelvro_core::pick_free_port();
  ASSERT_TRUE(port);
  std::string redirect = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  auto waiting = listen_in_background(*port, pkce.state, 10s);
  Browser browser;
  auto page = browser.open(kelvro_core::build_authorize_url(sim->url(), redirect, pkce));
  ASSERT_TRUE(page) << page.error();
  // The browser is told about the failure as well: the page comes with status 400, while the
  // waiting side gets the mismatch and no code.
  EXPECT_EQ(page->status, 400);
  EXPECT_EQ(page->body, kelvro_core::kCallbackFailurePage);
  auto code = waiting.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), OauthClientError::state_mismatch());
  EXPECT_TRUE(signal_test::port_is_free(*port));
}

TEST(PickFreePort, GivesABindablePort) {
  auto port = kelvro_core::pick_free_port();
  ASSERT_TRUE(port);
  // Port 0 would only ask the system to choose a port, and it could not be used in a redirect
  // address.
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(signal_test::port_is_free(*port));
}

}  // namespace
