// The public address lookup: what the site's answer may look like, how the
// address is written back, and what each failure of the request becomes.
#include "app/core/src/net.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/scripted_http.hpp"

namespace {

using kelvro_base::HttpError;
using kelvro_base::HttpErrorKind;
using kelvro_base::HttpResponse;
using kelvro_core::net::fetch_public_ip;
using kelvro_core::net::IpAddress;
using kelvro_core::net::parse_ip_address;
using kelvro_core::net::parse_public_ip_body;
using kelvro_core::net::PublicIpError;
using kelvro_testing::ScriptedHttp;

// Display text of the BadResponse kind. The kind table, the scripted answers and the site faults
// all compare against it, so a new wording needs one change here.
constexpr std::string_view kBadResponseText = "응답 형식 오류 — IP가 아님";

// Each row is parsed, written back and parsed again, so the table pins the reader and the writer
// together. A form that the reader accepts but the writer renders unreadable fails on the second
// parse.
TEST(PublicIpAddress, TextFormsAreReadStrictlyAndWrittenInStandardForm) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;  // none: not an address
    // Compared only for rows that hold an address. In refused rows it just shows which family the
    // text resembles.
    bool v6;
  };
  // The row with the embedded NUL passes its length by hand, because a string_view made from the
  // bare literal would stop after seven characters and look like a good address. For the mapped
  // form, c000:0201 splits into bytes c0 00 02 01, which is 192.0.2.1. In 2001:db8:0:0:1:0:0:1
  // both zero runs are two groups long, so the first one is shortened. A single zero group is
  // written as 0 even where the input used "::" for it, as in "::2:3:4:5:6:7:8".
  const Case cases[] = {
      // IPv4: dotted decimal, four parts, 0 to 255, no leading zeros.
      {"203.0.113.7", "203.0.113.7", false},
      {"0.0.0.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"256.1.1.1", std::nullopt, false},
      {"1.2.3", std::nullopt, false},
      {"1.2.3.4.5", std::nullopt, false},
      {"01.2.3.4", std::nullopt, false},
      {"1.2.3.04", std::nullopt, false},
      {"1..3.4", std::nullopt, false},
      {"1.2.3.4.", std::nullopt, false},
      {".1.2.3.4", std::nullopt, false},
      {"1.2.3.1000", std::nullopt, false},
      {"0x7f.0.0.1", std::nullopt, false},
      {"2130706433", std::nullopt, false},
      {"+1.2.3.4", std::nullopt, false},
      // Port, brackets, zone, prefix, host names, white space inside.
      {"1.2.3.4:80", std::nullopt, false},
      {"[::1]", std::nullopt, false},
      {"[2001:db8::1]:443", std::nullopt, false},
      {"fe80::1%eth0", std::nullopt, false},
      {"2001:db8::/32", std::nullopt, false},
      {"1.2.3.4/24", std::nullopt, false},
      {"example.com", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {" 1.2.3.4", std::nullopt, false},
      {"1.2.3.4\n", std::nullopt, false},
      {std::string_view("1.2.3.4\0", 8), std::nullopt, false},
      {"", std::nullopt, false},
      // IPv6, written back per RFC 5952.
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},     // first run on a tie
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", true},       // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one group stays
      {"0:0:0:0:0:0:0:0", "::", true},
      {"::", "::", true},
      {"::1", "::1", true},
      {"1::", "1::", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1", true},
      {"fe80:0:0:0:0:0:0:abcd", "fe80::abcd", true},
      {"2001:db8:a:b:c:d:0:0", "2001:db8:a:b:c:d::", true},
      {"FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", true},  // IPv4-mapped stays dotted
      {"0:0:0:0:0:ffff:c000:0201", "::ffff:192.0.2.1", true},
      {"::192.0.2.1", "::c000:201", true},  // only mapped ones are dotted
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", true},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", true},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", std::nullopt, true},
      {"1:2:3:4:5:6:7", std::nullopt, true},
      {"1:2:3:4:5:6:7:8::", std::nullopt, true},
      {"1::2::3", std::nullopt, true},
      {":::1", std::nullopt, true},
      {":1::2", std::nullopt, true},
      {"1:2:3:4:5:6:7:", std::nullopt, true},
      {":1:2:3:4:5:6:7", std::nullopt, true},
      {"12345::1", std::nullopt, true},
      {"g::1", std::nullopt, true},
      {"1.2.3.4::", std::nullopt, true},
      {"1.2.3.4::1", std::nullopt, true},
      {"::1.2.3.4:1", std::nullopt, true},
      {"::ffff:1.2.3", std::nullopt, true},
      {"::ffff:01.2.3.4", std::nullopt, true},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt, true},
      {"1:2:3:4:5:6:1.2.3.4:1", std::nullopt, true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", std::nullopt, true},  // too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = parse_ip_address(c.in);
    if (!c.out) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when an
      // address exists to be printed.
      EXPECT_FALSE(got.has_value()) << got->text();
      continue;
    }
    // This has to be fatal, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text(), *c.out);
    EXPECT_EQ(got->is_ipv6, c.v6);
    // The standard form reads back as the same address.
    auto again = parse_ip_address(got->text());
    ASSERT_TRUE(again.has_value());
    // Compares the parsed values and not their texts, so a detail lost in writing shows up here
    // even when the text looks right.
    EXPECT_EQ(*again, *got);
  }
}

// The body has to be one JSON object with exactly one "ip" member of string type. Other members
// are ignored whatever their type, while a second "ip" spoils the answer even when both values
// agree.
TEST(PublicIpBody, OnlyOneTextIpMemberHoldingAnAddressIsAccepted) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> ip;  // none: BadResponse
    // Defaults to false so that IPv4 rows and refused rows can leave it out.
    bool v6 = false;
  };
  // Doubled backslashes leave the escape for the JSON reader, so white space is trimmed from the
  // decoded string and not from the raw body. Trimming reaches only the ends: "1.2. 3.4" stays
  // refused, although the address parser on its own would also refuse outer blanks. The last two
  // rows put raw bytes into the body, a byte order mark in front and a byte that is not valid
  // UTF-8 inside the string, and both make the whole body unacceptable.
  const Case cases[] = {
      {R"({"ip":"203.0.113.7"})", "203.0.113.7"},
      {"{\"ip\":\"  203.0.113.7 \\n\"}", "203.0.113.7"},
      {"{\"ip\":\"\\t203.0.113.7\\r\\n\"}", "203.0.113.7"},
      {"{\"ip\":\"\\u00a0203.0.113.7\\u3000\"}", "203.0.113.7"},  // Unicode white space
      {R"({"ip":"2001:0db8:0000:0000:0000:ff00:0042:8329"})", "2001:db8::ff00:42:8329", true},
      {R"({"ip":" ::1 "})", "::1", true},
      {R"({"country":"KR","ip":"198.51.100.1","asn":[1,{"x":null}]})", "198.51.100.1"},
      {" \n{ \"ip\" : \"198.51.100.1\" }\n", "198.51.100.1"},
      // Not an address.
      {R"({"ip":"example.com"})", std::nullopt},
      {R"({"ip":"myip.kelvro.app"})", std::nullopt},
      {R"({"ip":""})", std::nullopt},
      {R"({"ip":"   "})", std::nullopt},
      {R"({"ip":"1.2.3.4:5678"})", std::nullopt},
      {R"({"ip":"[::1]"})", std::nullopt},
      {R"({"ip":"fe80::1%25eth0"})", std::nullopt},
      {R"({"ip":"fe80::1%eth0"})", std::nullopt},
      {R"({"ip":"1.2.3.4, 5.6.7.8"})", std::nullopt},
      {R"({"ip":"1.2. 3.4"})", std::nullopt},
      {"{\"ip\":\"1.2.3.4\\u0000\"}", std::nullopt},
      {"{\"ip\":\"1.2.3.4\\u0007\"}", std::nullopt},
      {"{\"ip\":\"\\u200b1.2.3.4\"}", std::nullopt},  // zero width space is no white space
      {R"({"ip":"1.2.3.4999999999999999999999999999999999999999999999999"})", std::nullopt},
      // Not the body's form.
      {R"({"ip":"1.2.3.4","ip":"1.2.3.4"})", std::nullopt},
      {R"({"ip":"1.2.3.4","ip":"5.6.7.8"})", std::nullopt},
      {R"({"IP":"1.2.3.4"})", std::nullopt},
      {R"({"address":"1.2.3.4"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"ip":null})", std::nullopt},
      {R"({"ip":16909060})", std::nullopt},
      {R"({"ip":["1.2.3.4"]})", std::nullopt},
      {R"({"ip":{"v4":"1.2.3.4"}})", std::nullopt},
      {R"({"ip":true})", std::nullopt},
      {R"(["1.2.3.4"])", std::nullopt},
      {R"("1.2.3.4")", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"<html><body>203.0.113.7</body></html>", std::nullopt},
      {R"({"ip":"1.2.3.4"} trailing)", std::nullopt},
      {R"({"ip":"1.2.3.4")", std::nullopt},
      {"\xEF\xBB\xBF{\"ip\":\"1.2.3.4\"}", std::nullopt},
      {"{\"ip\":\"1.2.3.4\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    auto got = parse_public_ip_body(c.body);
    if (!c.ip) {
      // Fatal, since reading the error of a result that holds an address is not allowed.
      ASSERT_FALSE(got.has_value()) << got->text();
      // Bad JSON, a wrong member type and a text that is no address all end in this same error, so
      // a caller can't tell them apart.
      EXPECT_EQ(got.error(), PublicIpError::bad_response());
      continue;
    }
    // A failure prints the error's text, which is read only in that case.
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->text(), *c.ip);
    EXPECT_EQ(got->is_ipv6, c.v6);
  }
}

TEST(PublicIpError, EachKindHasItsDisplayText) {
  struct Case {
    PublicIpError error;
    PublicIpError::Kind kind;
    std::string_view text;
  };
  // Client and transport errors append the detail they were given to a fixed prefix, and a status
  // error appends the number. A bad response has no detail at all.
  const Case cases[] = {
      {PublicIpError::client_init("out of memory"), PublicIpError::Kind::ClientInit,
       "HTTP 클라이언트 초기화 실패: out of memory"},
      {PublicIpError::transport("Timeout was reached"), PublicIpError::Kind::Transport,
       "전송 실패: Timeout was reached"},
      {PublicIpError::status(503), PublicIpError::Kind::Status, "서버 응답 HTTP 503"},
      {PublicIpError::bad_response(), PublicIpError::Kind::BadResponse, kBadResponseText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// No time limit is passed, so the eight seconds checked at the end are the default of
// fetch_public_ip.
TEST(FetchPublicIp, OneGetOfApiMyipWithoutExtraHeadersWithinEightSeconds) {
  for (std::string_view base :
       {"https://kelvro.app", "https://kelvro.app/", "https://kelvro.app///"}) {
    SCOPED_TRACE(std::string(base));
    // A new client for each base keeps the request count at one and the recorded requests apart.
    ScriptedHttp http;
    http.push_status(200, R"({"ip":"203.0.113.7"})");
    auto got = fetch_public_ip(http, base);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->text(), "203.0.113.7");
    auto seen = http.seen();
    // Fatal, because the checks below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // All three bases must give this one URL: any number of trailing slashes is dropped before the
    // path is joined, so no double slash appears.
    EXPECT_EQ(seen[0].url, "https://kelvro.app/api/myip");
    EXPECT_TRUE(seen[0].header_names.empty());
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[0].timeout, std::chrono::milliseconds(8000));
  }
}

// The status is judged before anything else. Only a 2xx answer has its body looked at, and only a
// failure without any status counts as a transport failure.
TEST(FetchPublicIp, StatusesAndFailuresOfTheRequest) {
  using Answer = ScriptedHttp::Answer;
  auto ok = [](std::uint16_t status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return Answer(std::move(r));
  };
  // A status of 0 means that no response head arrived. Any other value means the head was received
  // and the request failed afterwards, while the body was being read.
  auto err = [](HttpErrorKind kind, std::string message, std::uint16_t status = 0) {
    return Answer(tl::unexpected(HttpError{kind, std::move(message), status}));
  };
  const std::string good = R"({"ip":"198.51.100.9"})";
  struct Case {
    std::string_view name;
    Answer answer;
    std::optional<std::string_view> ip;  // the address, or else `error`
    std::string_view error;
  };
  // 199 and 300 sit just outside the accepted range and carry a good body, which proves that the
  // body is not consulted there. The same timeout gives three results: without a status it is a
  // transport failure, after 200 it is a bad response, and after 503 it is reported as HTTP 503.
  const Case cases[] = {
      {"200", ok(200, good), "198.51.100.9", ""},
      {"201", ok(201, good), "198.51.100.9", ""},
      {"299", ok(299, good), "198.51.100.9", ""},
      {"204 without body", ok(204, ""), std::nullopt, kBadResponseText},
      {"200 not an address", ok(200, R"({"ip":"kelvro.app"})"), std::nullopt, kBadResponseText},
      {"199", ok(199, good), std::nullopt, "서버 응답 HTTP 199"},
      {"300", ok(300, good), std::nullopt, "서버 응답 HTTP 300"},
      {"302", ok(302, good), std::nullopt, "서버 응답 HTTP 302"},
      {"404", ok(404, good), std::nullopt, "서버 응답 HTTP 404"},
      {"429", ok(429, ""), std::nullopt, "서버 응답 HTTP 429"},
      {"503", ok(503, "<html>busy</html>"), std::nullopt, "서버 응답 HTTP 503"},
      {"no answer in time", err(HttpErrorKind::Timeout, "Timeout was reached"), std::nullopt,
       "전송 실패: Timeout was reached"},
      {"connection refused", err(HttpErrorKind::Connect, "Couldn't connect to server"),
       std::nullopt, "전송 실패: Couldn't connect to server"},
      {"tls", err(HttpErrorKind::Tls, "SSL peer certificate was not OK"), std::nullopt,
       "전송 실패: SSL peer certificate was not OK"},
      // The head arrived and the body failed: the status still decides first.
      {"body out of time after 200", err(HttpErrorKind::Timeout, "Timeout was reached", 200),
       std::nullopt, kBadResponseText},
      {"body too large after 200", err(HttpErrorKind::TooLarge, "too large", 200), std::nullopt,
       kBadResponseText},
      {"body out of time after 503", err(HttpErrorKind::Timeout, "Timeout was reached", 503),
       std::nullopt, "서버 응답 HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ScriptedHttp http;
    http.push(c.answer);
    auto got = fetch_public_ip(http, "https://kelvro.app");
    if (c.ip) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->text(), *c.ip);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
    // Holds for failures too: nothing is retried, and a 302 does not lead to a second request.
    EXPECT_EQ(http.seen().size(), 1u);
  }
}

TEST(FetchPublicIp, AUrlTheClientRefusesIsATransportFailureAndNothingIsSent) {
  struct Case {
    std::string_view base;
    std::string_view text;
  };
  // Expected texts come from the constants of the base library, so this test follows a change of
  // wording there. An empty base leaves a URL with neither scheme nor host, hence the malformed
  // text.
  const Case cases[] = {
      {"http://kelvro.app", kelvro_base::kUrlInsecureText},
      {"https://user:pw@kelvro.app", kelvro_base::kUrlUserinfoText},
      {"", kelvro_base::kUrlMalformedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base));
    // No answer is scripted, because the refusal has to come before any request is recorded.
    ScriptedHttp http;
    auto got = fetch_public_ip(http, c.base);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), PublicIpError::Kind::Transport);
    // The refusal text is passed on as the detail of a transport error, behind the usual prefix.
    EXPECT_EQ(got.error().display(), "전송 실패: " + std::string(c.text));
    EXPECT_TRUE(http.seen().empty());
  }
}

// Runs the lookup over real sockets against a simulated site. The test framework builds a new
// fixture for each test, so faults, the configured address and the recorded requests never carry
// over.
class FetchPublicIpFromSite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kelvro_signal_sim::SignalSim::start({});
    // A fatal failure in SetUp skips the test body, so the tests may use the simulator without
    // checking it for null.
    ASSERT_TRUE(s) << s.error();
    sim = std::move(*s);
  }
  // Held by pointer so that a test can destroy it early and leave the port without a listener.
  std::unique_ptr<kelvro_signal_sim::SignalSim> sim;
};

TEST_F(FetchPublicIpFromSite, TheCallersOwnAddressOverLoopback) {
  // Uses the overload that needs no client. The simulator is reached over loopback, and the added
  // slashes show that trimming works on this way in as well.
  auto got = fetch_public_ip(sim->url() + "//");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->text(), "127.0.0.1");
  EXPECT_FALSE(got->is_ipv6);
  auto seen = sim->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/myip");
  // The lookup is anonymous: it sends no Authorization header.
  EXPECT_EQ(seen[0].authorization, "");
}

TEST_F(FetchPublicIpFromSite, EveryAnswerFormOverARealRequest) {
  struct Case {
    std::string_view ip;
    std::optional<std::string_view> text;
    bool v6 = false;
  };
  // Repeats a few forms from the body table, this time as values the simulator puts into its own
  // JSON, so escaping and transfer are covered too. The line break in the first row has to survive
  // as part of the string and then be trimmed.
  const Case cases[] = {
      {" 203.0.113.7 \n", "203.0.113.7"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", true},
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7", true},
      {"myip.example.com", std::nullopt},
      {"203.0.113.7:51234", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip));
    // Changes the answer of the running simulator, so each row must set its value before the
    // request.
    sim->set_public_ip(std::string(c.ip));
    auto got = fetch_public_ip(sim->url());
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->text(), *c.text);
      EXPECT_EQ(got->is_ipv6, c.v6);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), PublicIpError::bad_response());
    }
  }
}

TEST_F(FetchPublicIpFromSite, FaultsOfTheSite) {
  using kelvro_signal_sim::Fault;
  struct Case {
    std::string_view name;
    Fault fault;
    std::string_view error;
  };
  const Case cases[] = {
      {"503", Fault::with_status(503), "서버 응답 HTTP 503"},
      {"no ip member", Fault::with_body(R"({"addr":"1.2.3.4"})"), kBadResponseText},
      {"not JSON", Fault::with_body("203.0.113.7"), kBadResponseText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The fault set here takes the place of the one from the row before, since all rows share one
    // simulator and one path.
    sim->set_fault("/api/myip", c.fault);
    auto got = fetch_public_ip(sim->url());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

TEST_F(FetchPublicIpFromSite, ASilentSiteIsCutOffAtTheTimeOut) {
  // The same path as the eight seconds, shortened so the test stays quick.
  sim->set_fault("/api/myip", kelvro_signal_sim::Fault::with_delay(std::chrono::seconds(5)));
  // The time limit can be chosen in the overload that takes a client, so the test brings a real
  // one.
  kelvro_base::CurlHttpClient http;
  auto started = std::chrono::steady_clock::now();
  auto got = fetch_public_ip(http, sim->url(), std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), PublicIpError::Kind::Transport) << got.error().display();
  // Three seconds lies between the 300 ms limit and the 5 s delay. Finishing below it shows that
  // the limit ended the wait and not the late answer.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(FetchPublicIpFromSite, TheProductLookupGivesUpAfterEightSeconds) {
  // The delay must stay well above eight seconds, or the answer would arrive before the limit.
  // This test really waits for about eight seconds.
  sim->set_fault("/api/myip", kelvro_signal_sim::Fault::with_delay(std::chrono::seconds(12)));
  auto started = std::chrono::steady_clock::now();
  auto got = fetch_public_ip(sim->url());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), PublicIpError::Kind::Transport) << got.error().display();
  // Allows 100 ms below the nominal 8000 ms for timer differences. The upper bound stays under the
  // 12 s delay, so a late answer can't pass for a timeout.
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::seconds(11));
}

TEST_F(FetchPublicIpFromSite, NoSiteListeningIsATransportFailure) {
  // Copied first, because the simulator is gone after the reset and can no longer be asked for its
  // URL.
  std::string url = sim->url();
  sim.reset();
  auto got = fetch_public_ip(url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), PublicIpError::Kind::Transport);
}

}  // namespace
