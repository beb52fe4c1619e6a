#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "base/src/crypto.hpp"
#include "base/src/http.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/log_capture.hpp"
#include "testing/src/memory_scan.hpp"

using namespace kelvro_base;

TEST(Json, StrictReaderRefusesDuplicatesBomDepthAndTrailingGarbage) {
  EXPECT_TRUE(parse_json(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_FALSE(parse_json("\xef\xbb\xbf{}").has_value());
  EXPECT_FALSE(parse_json("{} x").has_value());
  EXPECT_FALSE(parse_json(std::string(100, '[') + std::string(100, ']')).has_value());
  EXPECT_FALSE(parse_json("\"\xff\"").has_value());
  // A raw NUL byte must not end the input early and hide what follows it.
  EXPECT_FALSE(parse_json(std::string("{}\0garbage", 10)).has_value());
  EXPECT_FALSE(parse_json(std::string("{\"a\":\"x\0\"}", 10)).has_value());
  EXPECT_FALSE(parse_json_ordered(std::string("[1]\0", 4)).has_value());
  EXPECT_EQ(parse_json(R"({"a":"x\u0000"})")->at("a").get<std::string>(), std::string("x\0", 2));
  OrderedJson o;
  o["symbol"] = "AAPL";
  o["target_weight"] = "0.5";
  EXPECT_EQ(dump_compact(o), R"({"symbol":"AAPL","target_weight":"0.5"})");
}

TEST(Json, LongArraysOfObjectsParseInLinearTime) {
  // 50,000 small objects: a quadratic reader would take minutes here.
  std::string text = "[";
  for (int i = 0; i < 50000; ++i) text += i ? R"(,{"a":1,"b":"x"})" : R"({"a":1,"b":"x"})";
  text += "]";
  auto v = parse_json(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->size(), 50000u);
  // Duplicate keys are still found deep inside such an array.
  text.insert(text.size() - 1, R"(,{"a":1,"a":2})");
  EXPECT_EQ(parse_json(text).error(), "duplicate field `a`");
}

TEST(Dates, CalendarDatesAreStrict) {
  EXPECT_EQ(CalendarDate::parse("2026-02-28")->to_string(), "2026-02-28");
  for (const char* s : {"2026-2-28", "2026-02-29", "26-02-28", "2026-02-28 ", "2026/02/28",
                        "+2026-02-28", "2026-13-01"})
    EXPECT_FALSE(CalendarDate::parse(s).has_value()) << s;
  auto a = CalendarDate::parse("2024-02-28").value();
  EXPECT_EQ(a.plus_days(1).to_string(), "2024-02-29");
}

TEST(Dates, Rfc3339AnyOffsetInUtcOut) {
  auto t = parse_rfc3339("2026-03-31T09:00:00+09:00").value();
  EXPECT_EQ(format_rfc3339_utc(t), "2026-03-31T00:00:00Z");
  auto u = parse_rfc3339("2026-03-31T00:00:00.123456789Z").value();
  EXPECT_EQ(format_rfc3339_utc(u, 3), "2026-03-31T00:00:00.123Z");
  for (const char* s : {"2026-03-31", "2026-03-31T00:00:00", "2026-03-31T25:00:00Z",
                        "2026-03-31T00:00:00+0900", "2026-03-31T00:00:00Zjunk"})
    EXPECT_FALSE(parse_rfc3339(s).has_value()) << s;
}

TEST(Crypto, DigestsAndEncodings) {
  EXPECT_EQ(to_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_TRUE(base64_decode("YWI=").has_value());
  EXPECT_FALSE(base64_decode("YWI").has_value());    // padding missing
  EXPECT_FALSE(base64_decode("YWJ=").has_value());   // non-zero unused bits
  EXPECT_FALSE(base64_decode("YW I=").has_value());  // white space
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("-_8=").has_value());
}

TEST(Crypto, Ed25519SignAndStrictVerify) {
  const auto& kp = kelvro_testing::signing_key();
  auto sig = ed25519_sign("hello", kp);
  std::uint8_t s[64], pk[32];
  std::copy(sig.begin(), sig.end(), s);
  std::copy(kp.public_key.begin(), kp.public_key.end(), pk);
  EXPECT_TRUE(ed25519_verify_strict("hello", s, pk));
  EXPECT_FALSE(ed25519_verify_strict("hellp", s, pk));
}

TEST(Secret, ZeroedAndNeverPrinted) {
  std::string src = "hunter2";
  auto s = SecretString::take(src);
  EXPECT_TRUE(src.empty());
  EXPECT_EQ(s.expose(), "hunter2");
  SecretString t = s;
  EXPECT_TRUE(t == s);
  t = SecretString("other");
  EXPECT_EQ(t.expose(), "other");
  // Streaming one, as a log line or a failed assertion would, shows the
  // placeholder only.
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), SecretString::kRedacted);
  EXPECT_EQ(::testing::PrintToString(s), SecretString::kRedacted);
}

TEST(Secret, FilledInPlaceWithinItsRoomAndWhollyBeyondIt) {
  SecretString s;
  s.reserve(8);
  s.append("abc");
  const char* at = s.expose().data();
  s.append("defgh");
  // Within the room the value never moved, so no copy was left behind.
  EXPECT_EQ(s.expose().data(), at);
  EXPECT_EQ(s.expose(), "abcdefgh");
  s.append("ijklmnopqrstuvwxyz");
  EXPECT_EQ(s.expose(), "abcdefghijklmnopqrstuvwxyz");
}

TEST(Log, CapturingSinkKeepsFields) {
  kelvro_testing::CapturingSink sink;
  log::info("kelvro_core::engine", "cycle", {{"outcome", "idle"}});
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].field("outcome"), "idle");
}

// --- the HTTP client's refusals ------------------------------------------------

// A TCP listener on 127.0.0.1 that only counts the connections made to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string at(std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + "/x";
  }
  // Connections that arrived so far (each is accepted and closed).
  int connections() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

HttpRequest get_request(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = std::chrono::milliseconds(300);
  return r;
}

TEST(HttpUrl, OnlyHttpsOrPlainHttpToLoopbackMayCarrySecrets) {
  struct Case {
    const char* url;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"https://www.okx.com", ""},
      {"HTTPS://Signal.Example:8443/v1?x=1", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"HtTp://127.0.0.1", ""},
      {"http://127.255.255.254/", ""},
      {"http://127.1/", ""},  // libcurl reads it as 127.0.0.1 and connects there
      {"http://localhost:80/", ""},
      {"http://LOCALHOST/", ""},
      {"http://[::1]:9/", ""},
      {"http://example.com/", kUrlInsecureText},
      {"http://10.0.0.1/", kUrlInsecureText},
      {"http://128.0.0.1/", kUrlInsecureText},
      {"http://0.0.0.0:80/", kUrlInsecureText},
      {"http://[::ffff:127.0.0.1]/", kUrlInsecureText},
      {"http://[::2]/", kUrlInsecureText},
      {"http://127.0.0.1.evil.com/", kUrlInsecureText},
      {"http://127.0.0.1%2eevil.com/", kUrlInsecureText},
      {"http://localhost.evil.com/", kUrlInsecureText},
      {"http://localhost./", kUrlInsecureText},
      {"http://evil.com#@127.0.0.1/", kUrlInsecureText},
      {"ftp://127.0.0.1/", kUrlInsecureText},
      {"http://127.0.0.1@evil.com/", kUrlUserinfoText},
      {"http://127.0.0.1:80@evil.com/", kUrlUserinfoText},
      {"http://evil.com\\@127.0.0.1/", kUrlUserinfoText},
      {"http://user:pw@127.0.0.1/", kUrlUserinfoText},
      {"http://:@127.0.0.1/", kUrlUserinfoText},
      {"https://user@www.okx.com/", kUrlUserinfoText},
      {"", kUrlMalformedText},
      {"127.0.0.1:8080/v1", kUrlMalformedText},  // libcurl would guess plain http
      {"//127.0.0.1/", kUrlMalformedText},
      {"http:127.0.0.1", kUrlMalformedText},
      {"http://127.0.0.1:99999/", kUrlMalformedText},
      {"http://127.0.0.1 /", kUrlMalformedText},
      {"http://127.0.0.1\r\nX-Evil: 1/", kUrlMalformedText},
      {"file:///etc/passwd", kUrlMalformedText},
  };
  for (const auto& c : cases) {
    auto got = check_url(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().kind, HttpErrorKind::Refused) << c.url;
      EXPECT_EQ(got.error().message, c.refusal) << c.url;
    }
  }
}

// Every one of these would reach the listener on this machine if it were sent.
TEST(HttpClient, RefusedRequestsSendNothing) {
  Listener l;
  CurlHttpClient http;
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest r = get_request(l.at("127.0.0.1"));
    r.headers.emplace_back(std::move(name), value);
    return r;
  };
  struct Case {
    const char* what;
    HttpRequest req;
    std::string_view refusal;
  };
  Case cases[] = {
      {"CR LF in a value", with_header("Authorization", "Bearer t\r\nX-Evil: 1"),
       kHeaderInvalidText},
      {"LF in a value", with_header("OK-ACCESS-KEY", "k\nX-Evil: 1"), kHeaderInvalidText},
      {"NUL in a value", with_header("X", std::string("a\0b", 3)), kHeaderInvalidText},
      {"DEL in a value", with_header("X", "a\x7f"), kHeaderInvalidText},
      {"space in a name", with_header("Bad Name", "v"), kHeaderInvalidText},
      {"colon in a name", with_header("X-Evil: 1\r\nY", "v"), kHeaderInvalidText},
      {"empty name", with_header("", "v"), kHeaderInvalidText},
      {"user information", get_request(l.at("user@127.0.0.1")), kUrlUserinfoText},
      {"any address", get_request(l.at("0.0.0.0")), kUrlInsecureText},
      {"IPv4-mapped IPv6", get_request(l.at("[::ffff:127.0.0.1]")), kUrlInsecureText},
      {"no scheme", get_request("127.0.0.1:" + std::to_string(l.port()) + "/x"), kUrlMalformedText},
  };
  HttpRequest put = get_request(l.at("127.0.0.1"));
  put.method = "PUT";
  HttpRequest split = get_request(l.at("127.0.0.1"));
  split.method = "GET /x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET";
  for (auto& c : cases) {
    auto got = http.send(c.req);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, HttpErrorKind::Refused) << c.what;
    EXPECT_EQ(got.error().message, c.refusal) << c.what;
  }
  for (const auto& req : {put, split}) {
    auto got = http.send(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kMethodInvalidText);
  }
  EXPECT_EQ(l.connections(), 0);
  // The same listener is reached by a request that passes.
  EXPECT_FALSE(http.send(with_header("Authorization", "Bearer t\tok")));
  EXPECT_EQ(l.connections(), 1);
}

// A proxy named in the environment never carries plain http: it only ever
// goes to this machine, directly.
TEST(HttpClient, PlainHttpToLoopbackIgnoresProxySettings) {
  Listener target, proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* const vars[] = {"http_proxy", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* var : vars) {
    const char* v = std::getenv(var);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(var);
  }
  for (const char* var : {"http_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(var, proxy_url.c_str(), 1);
  CurlHttpClient http;
  auto got = http.send(get_request(target.at("127.0.0.1")));
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      ::setenv(vars[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(vars[i]);
  }
  EXPECT_FALSE(got);  // the listener closes without answering
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(target.connections(), 1);
}

// libcurl keeps its own copies of the header lines. Run in a fresh process
// whose libcurl allocator reports any freed block that still holds the
// secret.
namespace spy {
constexpr char kMarker[] = "S3CRET-MARKER-7f1c";
bool leaked = false;
void check(void* p) {
  if (p != nullptr && memmem(p, malloc_usable_size(p), kMarker, sizeof kMarker - 1) != nullptr)
    leaked = true;
}
void* m(size_t n) { return std::malloc(n); }
void f(void* p) {
  check(p);
  std::free(p);
}
void* r(void* p, size_t n) {
  check(p);
  return std::realloc(p, n);
}
char* d(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}
void* c(size_t a, size_t b) { return std::calloc(a, b); }
}  // namespace spy

TEST(HttpClientDeathTest, HeaderLinesAreWipedBeforeLibcurlFreesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: libcurl not yet set up
  EXPECT_EXIT(
      {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, spy::m, spy::f, spy::r, spy::d, spy::c);
        std::string url;
        {
          Listener closed;
          url = closed.at("127.0.0.1");
        }  // nothing listens there now: the request fails to connect
        HttpRequest req = get_request(url);
        req.headers.emplace_back("OK-ACCESS-PASSPHRASE", spy::kMarker);
        req.headers.emplace_back("Authorization", std::string("Bearer ") + spy::kMarker);
        CurlHttpClient http;
        (void)http.send(req);
        std::_Exit(spy::leaked ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace kelvro_base {
namespace {

// A request is written by libcurl into a buffer of its own; what it sent must
// not stay readable in freed memory once the request is over. Run in a fresh
// process, so that libcurl is set up by the client itself with its zeroing
// allocator (not by a test's spy) and no earlier test left a copy.
// Sends a fresh secret in a header to a listener that never answers, then
// ends the process with the number of copies of it left in memory.
[[noreturn]] void send_a_secret_and_count_its_copies() {
  // Built in place, so the test itself leaves no copy.
  std::array<std::uint8_t, 24> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string secret(25, 'P');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    secret[i + 1] = static_cast<char>('a' + bytes[i] % 26);
  secure_zero(bytes.data(), bytes.size());
  {
    // The kernel accepts the connection, so the request is written whole;
    // then the client times out.
    Listener silent;
    HttpRequest req = get_request(silent.at("127.0.0.1"));
    req.method = "POST";
    req.headers.emplace_back("OK-ACCESS-PASSPHRASE", secret);
    (void)CurlHttpClient().send(req);
  }
  const std::size_t copies = kelvro_testing::copies_in_memory(secret);
  std::_Exit(copies > 100 ? 100 : static_cast<int>(copies));
}

// A request is written by libcurl into buffers of its own; what it sent
// must not stay readable in freed memory once the request is over. Run in a
// fresh process, so that libcurl is set up by the client itself (not by a
// test's spy allocator) and no earlier test left a copy.
TEST(HttpClientDeathTest, NoCopyOfASentSecretStaysInTheProcess) {
  if (kelvro_testing::memory_scan_is_meaningless())
    GTEST_SKIP() << "memory scan in a sanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_a_secret_and_count_its_copies(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvro_base
