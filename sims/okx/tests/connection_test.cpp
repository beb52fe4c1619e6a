// The HTTP client's kept connections: one connection carries a run of
// requests, a connection that ends is replaced without a POST going out
// twice, nothing of one request reaches the next, several threads share one
// client, and https to the simulators with an authority made for the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/crypto.hpp"
#include "base/src/http.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/memory_scan.hpp"
#include "testing/src/scripted_server.hpp"
#include "testing/src/temp_dir.hpp"
#include "testing/src/test_tls.hpp"

namespace {

using namespace std::chrono_literals;
using kelvro_base::CurlClientOptions;
using kelvro_base::CurlHttpClient;
using kelvro_base::HttpErrorKind;
using kelvro_base::HttpRequest;
using kelvro_testing::ScriptedServer;
using Reply = kelvro_testing::ScriptedServer::Reply;

CurlClientOptions client_options(bool reuse, std::string ca_certificates = "") {
  CurlClientOptions o;
  o.reuse_connections = reuse;
  o.ca_certificates = std::move(ca_certificates);
  return o;
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = 5s;
  if (r.method == "POST") r.body = R"({"instId":"XAAPL-USDT","side":"buy"})";
  return r;
}

int count_method(const std::vector<ScriptedServer::Seen>& seen, const std::string& method) {
  int n = 0;
  for (const auto& s : seen) n += s.method == method ? 1 : 0;
  return n;
}

bool has_header(const ScriptedServer::Seen& s, const std::string& lower_name) {
  for (const auto& h : s.header_names)
    if (h == lower_name) return true;
  return false;
}

TEST(KeptConnections, OneConnectionCarriesARunOfRequests) {
  ScriptedServer server;
  CurlHttpClient http;
  for (int i = 0; i < 12; ++i) {
    auto got = http.send(request(i % 3 == 0 ? "POST" : "GET", server.url("/r" + std::to_string(i))));
    ASSERT_TRUE(got) << i << ": " << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(http.connections_opened(), 1u);
  EXPECT_EQ(server.seen().size(), 12u);
}

TEST(KeptConnections, ConnectionPerRequestWhenReuseIsOff) {
  ScriptedServer server;
  CurlHttpClient http(client_options(false));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(http.send(request("GET", server.url())));
  EXPECT_EQ(server.connections(), 5);
  EXPECT_EQ(http.connections_opened(), 5u);
}

// The server (or something on the way) closes a kept connection after
// reading a POST and before answering it: the server may have acted on it,
// so it is not sent again; the next request opens a new connection.
TEST(KeptConnections, APostWhoseConnectionClosedUnansweredIsNotSentAgain) {
  ScriptedServer server;
  CurlHttpClient http;
  ASSERT_TRUE(http.send(request("GET", server.url("/time"))));
  server.script({Reply::Close});
  auto lost = http.send(request("POST", server.url("/order")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, kelvro_base::kNotResentText);
  // libcurl may have opened the new connection for the repeat; nothing
  // went over it.
  EXPECT_EQ(count_method(server.seen(), "POST"), 1);
  EXPECT_EQ(server.seen().size(), 2u);

  auto next = http.send(request("POST", server.url("/order")));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(count_method(server.seen(), "POST"), 2);
  EXPECT_EQ(server.seen().back().connection, server.connections());
}

// A GET in the same spot is harmless to repeat, and libcurl does so on a
// new connection.
TEST(KeptConnections, AGetWhoseConnectionClosedUnansweredIsRepeatedOnANewOne) {
  ScriptedServer server;
  CurlHttpClient http;
  ASSERT_TRUE(http.send(request("GET", server.url("/time"))));
  server.script({Reply::Close});
  auto got = http.send(request("GET", server.url("/books")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(server.connections(), 2);
}

// A restart of the server ends every kept connection between two requests:
// the client notices before sending, and the POST goes out once, on a new
// connection.
TEST(KeptConnections, ARestartedServerIsReachedAgainWithoutADoublePost) {
  ScriptedServer server;
  CurlHttpClient http;
  ASSERT_TRUE(http.send(request("GET", server.url("/time"))));
  server.drop_connections();
  std::this_thread::sleep_for(50ms);
  auto got = http.send(request("POST", server.url("/order")));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(count_method(server.seen(), "POST"), 1);
  EXPECT_EQ(server.connections(), 2);
}

// What one request set (its method, headers, body) is gone when the next
// one starts on the same handle, whether the first was answered or failed.
TEST(KeptConnections, NothingOfOneRequestReachesTheNext) {
  struct Case {
    const char* what;
    Reply first_reply;
  };
  const Case cases[] = {{"after an answered request", Reply::Answer},
                        {"after a failed request", Reply::Close}};
  for (const Case& c : cases) {
    ScriptedServer server;
    CurlHttpClient http;
    server.script({c.first_reply});
    HttpRequest first = request("POST", server.url("/first"));
    first.headers.emplace_back("X-Previous-Secret", "pass-1234");
    first.headers.emplace_back("Authorization", "Bearer abc");
    (void)http.send(first);
    HttpRequest second = request("GET", server.url("/second"));
    second.headers.emplace_back("X-Second", "1");
    auto got = http.send(second);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u) << c.what;
    const auto& s = seen[1];
    EXPECT_EQ(s.method, "GET") << c.what;
    EXPECT_EQ(s.path, "/second") << c.what;
    EXPECT_EQ(s.body_size, 0u) << c.what;
    EXPECT_TRUE(has_header(s, "x-second")) << c.what;
    for (const char* gone : {"x-previous-secret", "authorization", "content-length",
                             "content-type"})
      EXPECT_FALSE(has_header(s, gone)) << c.what << ": " << gone;
  }
}

// Requests from several threads through one client: each goes out whole
// with its own headers, and the connections stay few.
TEST(KeptConnections, ThreadsShareOneClient) {
  ScriptedServer server;
  CurlHttpClient http;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::array<int, kThreads> failures{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest r = request(i % 2 ? "POST" : "GET", server.url("/t" + std::to_string(t)));
        r.headers.emplace_back("X-Thread-" + std::to_string(t), "1");
        if (!http.send(r)) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& s : seen) {
    int thread_headers = 0;
    for (const auto& h : s.header_names) thread_headers += h.rfind("x-thread-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(thread_headers, 1) << s.path;
    EXPECT_TRUE(has_header(s, "x-thread-" + s.path.substr(2))) << s.path;
  }
  EXPECT_LE(server.connections(), kThreads);
  EXPECT_EQ(http.connections_opened(), static_cast<std::uint64_t>(server.connections()));
}

// The secret a request carried is not left in the process while the client
// lives on with its connection open. Run in a fresh process, so that no
// earlier test left a copy.
[[noreturn]] void send_on_a_kept_connection_and_count_copies() {
  std::array<std::uint8_t, 24> bytes{};
  kelvro_base::random_bytes(bytes.data(), bytes.size());
  std::string secret(25, 'Q');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    secret[i + 1] = static_cast<char>('a' + bytes[i] % 26);
  kelvro_base::secure_zero(bytes.data(), bytes.size());
  ScriptedServer server;
  CurlHttpClient http;
  {
    HttpRequest req = request("POST", server.url("/order"));
    req.headers.emplace_back("OK-ACCESS-PASSPHRASE", secret);
    if (!http.send(req)) std::_Exit(101);
  }
  if (server.connections() != 1) std::_Exit(102);
  const std::size_t copies = kelvro_testing::copies_in_memory(secret);
  std::_Exit(copies > 100 ? 100 : static_cast<int>(copies));
}

TEST(KeptConnectionsDeathTest, NoCopyOfASentSecretStaysWhileTheClientLives) {
  if (kelvro_testing::memory_scan_is_meaningless())
    GTEST_SKIP() << "memory scan in a sanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_on_a_kept_connection_and_count_copies(), ::testing::ExitedWithCode(0), "");
}

// The same over https, where libcurl copies each request into a buffer of
// its own before handing it to OpenSSL. The exchange runs in a child
// process (forked before this process has any other thread), so that only
// the client's memory is scanned.
[[noreturn]] void send_over_tls_on_a_kept_connection_and_count_copies(
    const kelvro_testing::TlsFiles& tls) {
  int ports[2];
  int done[2];
  if (::pipe(ports) != 0 || ::pipe(done) != 0) std::_Exit(103);
  const pid_t child = ::fork();
  if (child < 0) std::_Exit(104);
  if (child == 0) {
    ::close(ports[0]);
    ::close(done[1]);
    kelvro_okx_sim::OkxSim okx;
    okx.load_demo();
    if (!okx.use_tls(tls.server_cert, tls.server_key) || !okx.start()) std::_Exit(1);
    const std::uint16_t port = okx.port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    char c;
    while (::read(done[0], &c, 1) > 0) {
    }
    okx.stop();
    std::_Exit(0);
  }
  ::close(ports[1]);
  ::close(done[0]);
  std::uint16_t port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) std::_Exit(105);
  std::array<std::uint8_t, 24> bytes{};
  kelvro_base::random_bytes(bytes.data(), bytes.size());
  std::string secret(25, 'T');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    secret[i + 1] = static_cast<char>('a' + bytes[i] % 26);
  kelvro_base::secure_zero(bytes.data(), bytes.size());
  CurlHttpClient http(client_options(true, tls.ca_pem));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  for (const char* method : {"GET", "POST"}) {
    HttpRequest req = request(method, base + "/api/v5/public/time");
    req.headers.emplace_back("OK-ACCESS-PASSPHRASE", secret);
    if (!http.send(req)) std::_Exit(106);
  }
  if (http.connections_opened() != 1) std::_Exit(107);
  const std::size_t copies = kelvro_testing::copies_in_memory(secret);
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::_Exit(copies > 100 ? 100 : static_cast<int>(copies));
}

TEST(KeptConnectionsDeathTest, NoCopyOfASecretSentOverTlsStaysWhileTheClientLives) {
  if (kelvro_testing::memory_scan_is_meaningless())
    GTEST_SKIP() << "memory scan in a sanitizer build";
  if (!kelvro_testing::test_tls_available()) GTEST_SKIP() << "no openssl program";
  kelvro_testing::TempDir dir("kelvro-tls");
  auto tls = kelvro_testing::make_test_tls(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_over_tls_on_a_kept_connection_and_count_copies(*tls),
              ::testing::ExitedWithCode(0), "");
}

// --- https with an authority made for the test --------------------------------------

class TlsSims : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kelvro_testing::test_tls_available()) GTEST_SKIP() << "no openssl program";
    auto made = kelvro_testing::make_test_tls(dir_.path());
    ASSERT_TRUE(made) << made.error();
    tls_ = *made;
  }
  kelvro_testing::TempDir dir_{"kelvro-tls"};
  kelvro_testing::TlsFiles tls_;
};

TEST_F(TlsSims, OneHandshakeForARunOfRequestsToTheExchange) {
  kelvro_okx_sim::OkxSim okx;
  okx.load_demo();
  ASSERT_TRUE(okx.use_tls(tls_.server_cert, tls_.server_key));
  ASSERT_TRUE(okx.start());
  ASSERT_EQ(okx.url().rfind("https://127.0.0.1:", 0), 0u);
  CurlHttpClient http(client_options(true, tls_.ca_pem));
  for (int i = 0; i < 10; ++i) {
    auto got = http.send(request("GET", okx.url() + "/api/v5/public/time"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
  }
  EXPECT_EQ(okx.tls_handshakes(), 1u);
  EXPECT_EQ(okx.connection_count(), 1u);

  CurlHttpClient each(client_options(false, tls_.ca_pem));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(each.send(request("GET", okx.url() + "/api/v5/public/time")));
  EXPECT_EQ(okx.tls_handshakes(), 4u);
}

TEST_F(TlsSims, TheSignalServiceServesHttpsToo) {
  kelvro_signal_sim::SimOptions opts;
  opts.tls_cert = tls_.server_cert;
  opts.tls_key = tls_.server_key;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  ASSERT_TRUE(signal) << signal.error();
  ASSERT_EQ((*signal)->url().rfind("https://", 0), 0u);
  CurlHttpClient http(client_options(true, tls_.ca_pem));
  auto got = http.send(request("GET", (*signal)->url() + "/guide/okx"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
}

// Without the authority, with another one, or for a name the certificate
// does not carry, the request fails as a TLS failure and nothing is sent.
TEST_F(TlsSims, AnUntrustedOrMisnamedServerIsATlsFailure) {
  auto other_dir = kelvro_testing::TempDir("kelvro-tls-other");
  auto other = kelvro_testing::make_test_tls(other_dir.path());
  ASSERT_TRUE(other) << other.error();
  auto misnamed = kelvro_testing::issue_server_cert(
      tls_, "misnamed", kelvro_testing::TlsNames{.dns = {"exchange.invalid"}, .ips = {}});
  ASSERT_TRUE(misnamed) << misnamed.error();
  struct Case {
    const char* what;
    const kelvro_testing::TlsFiles& served;
    std::string trusted;  // "" : the system's store
  };
  const Case cases[] = {
      {"the system's store", tls_, ""},
      {"another authority", tls_, other->ca_pem},
      {"a certificate for another name", *misnamed, tls_.ca_pem},
  };
  for (const Case& c : cases) {
    kelvro_okx_sim::OkxSim okx;
    ASSERT_TRUE(okx.use_tls(c.served.server_cert, c.served.server_key)) << c.what;
    ASSERT_TRUE(okx.start()) << c.what;
    CurlHttpClient http(client_options(true, c.trusted));
    auto got = http.send(request("GET", okx.url() + "/api/v5/public/time"));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, HttpErrorKind::Tls) << c.what << ": " << got.error().message;
    EXPECT_TRUE(okx.requests().empty()) << c.what;
  }
}

}  // namespace
