// kelvro-cli okx run as a program against the simulated exchange.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"
#include "testing/src/test_tls.hpp"

namespace {

using kelvro_base::Decimal;
using kelvro_okx_sim::OkxSim;

// Dereferences the parse result without checking it, so it is meant only for literals known to be
// valid decimals.
Decimal D(const char* s) { return *Decimal::parse(s); }

// What one run of the program left behind. The -1 default matches none of the exit codes the tests
// expect (0, 1 or 2), so a result that was never filled in cannot pass for a real one.
struct Run {
  int exit_code = -1;
  std::string out;
};

std::string cli_path() {
  // Without KELVRO_BUILD_DIR the program is looked up under the current directory.
  const char* dir = std::getenv("KELVRO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tools/kelvro-cli";
}

// Splits on spaces (no quoting: the texts here never need it).
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Extraction skips whitespace, so an empty text gives no words at all; that is how run("", ...)
  // comes to set no variables.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs the program with the given variables ("NAME=value ...") and
// arguments; no credential reaches it from this process's own environment.
// What it wrote to stderr follows stdout only when asked.
Run run(const std::string& env, const std::string& args, bool with_stderr = false) {
  kelvro_testing::ProcessSpec spec;
  spec.argv = {cli_path(), "okx"};
  for (auto& w : words(args)) spec.argv.push_back(std::move(w));
  for (const auto& w : words(env)) {
    // Splits at the first '=', so a value may itself contain one: "A=b=c" sets A to "b=c". Each
    // word needs an '=', because npos + 1 wraps to 0 and would make the whole word both name and
    // value.
    auto eq = w.find('=');
    spec.env[w.substr(0, eq)] = w.substr(eq + 1);
  }
  // The same three names may also be in spec.env. Tests that pass env and expect success rely on
  // those values surviving this list.
  spec.unset_env = {"OKX_API_KEY", "OKX_API_SECRET", "OKX_API_PASSPHRASE"};
  auto p = kelvro_testing::run_process(spec);
  Run r;
  r.exit_code = p.exit_code;
  // Stdout comes first, so a check on the start of r.out still looks at the JSON, while a search
  // for a secret covers both streams.
  r.out = with_stderr ? p.out + p.err : p.out;
  return r;
}

// Gives each test its own running exchange and leaves that exchange's credentials in env, in the
// form run() takes. Tests drive the program through run(), then check its JSON and, where nothing
// may be sent, the simulator's request count.
struct OkxCli : ::testing::Test {
  OkxSim sim;
  std::string env;

  void SetUp() override {
    sim.set_balance("USDT", D("1500.25"));
    sim.set_balance("USDC", D("10"));
    // Both amounts count as held: 2.50 + 0.5 is reported as 3.0, and at the bid of 199.50 that is
    // worth 598.5.
    sim.set_balance("XAAPL", D("2.50"), D("0.5"));
    sim.add_stock_token(kelvro_okx_sim::TokenSpec{"AAPL", D("199.50"), D("200.00")});
    // No MSFT balance is set, so positions must not list it although it is tradable.
    sim.add_stock_token(kelvro_okx_sim::TokenSpec{"MSFT", D("400"), D("401")});
    sim.set_key_info(kelvro_okx_sim::KeyInfo{"4470001", std::nullopt, "read_only,trade", "1"});
    // A fatal failure here makes gtest skip the test body, which would have no server to talk to.
    ASSERT_TRUE(sim.start());
    const auto& c = sim.credentials();
    // run() splits this text on spaces, so none of the three values may contain one.
    env = "OKX_API_KEY=" + c.api_key + " OKX_API_SECRET=" + c.secret +
          " OKX_API_PASSPHRASE=" + c.passphrase;
  }

  std::string url() const { return "--base-url " + sim.url(); }
};

TEST_F(OkxCli, ConfigBalanceAndPositions) {
  auto r = run(env, url() + " config");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"account_id\":\"4470001\",\"account_type\":\"1\",\"perms\":[\"read_"
            "only\",\"trade\"]}\n");

  r = run(env, url() + " balance");
  EXPECT_EQ(r.exit_code, 0);
  // 1500.25 + 10 + 3 x 199.50; quantities keep the scale they were read with
  EXPECT_EQ(r.out, "{\"ok\":true,\"currency\":\"USD\",\"amount\":\"2108.75\"}\n");

  r = run(env, url() + " positions");
  EXPECT_EQ(r.exit_code, 0);
  // USDC and USDT are folded into one cash row, 10 + 1500.25 = 1510.25, placed after the stock.
  // The two values add up to the balance above: 598.5 + 1510.25 = 2108.75.
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"positions\":[{\"symbol\":\"AAPL\",\"quantity\":\"3.0\",\"value\":\"598."
            "5\",\"is_cash\":false},"
            "{\"symbol\":\"현금(USDC+USDT)\",\"quantity\":\"1510.25\",\"value\":\"1510.25\",\"is_"
            "cash\":true}]}\n");
}

TEST_F(OkxCli, InstrumentAndQuoteNeedNoKey) {
  auto r = run("", url() + " instrument AAPL");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"instrument\":{\"inst_id\":\"XAAPL-USDT\",\"lot_sz\":\"0.01\",\"min_"
            "sz\":\"0.01\","
            "\"stock\":true,\"usdt_quote\":true,\"live\":true}}\n");
  // An unknown symbol is a valid answer for instrument (null, exit 0), but an error for quote
  // below, which has no price to give.
  r = run("", url() + " instrument NOPE");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"instrument\":null}\n");
  r = run("", url() + " quote AAPL");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"bid\":\"199.50\",\"ask\":\"200.00\"}\n");
  r = run("", url() + " quote NOPE");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.out,
      "{\"ok\":false,\"error\":\"브로커 API 오류 code=51001: Instrument ID does not exist.\"}\n");
  // Lower case fails on the symbol's format, with a message of its own, and not with the
  // exchange's error as NOPE does.
  r = run("", url() + " quote aapl");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("지원하지 않는 종목 코드 형식: aapl"), std::string::npos);
}

TEST_F(OkxCli, FailuresAreJsonWithTheErrorTextAndNoSecret) {
  const auto& c = sim.credentials();
  // Only the secret is wrong. The key and passphrase are the real ones, so the searches below look
  // for values the program was actually given.
  std::string wrong = "OKX_API_KEY=" + c.api_key +
                      " OKX_API_SECRET=not-the-secret OKX_API_PASSPHRASE=" + c.passphrase;
  auto r = run(wrong, url() + " balance", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("{\"ok\":false,\"error\":\"브로커 HTTP 오류 401: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("50113"), std::string::npos);
  EXPECT_EQ(r.out.find("not-the-secret"), std::string::npos);
  EXPECT_EQ(r.out.find(c.api_key), std::string::npos);
  EXPECT_EQ(r.out.find(c.passphrase), std::string::npos);

  // The same 401 is worded differently by config than by balance, so each has its own prefix to
  // check.
  r = run(wrong, url() + " config", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("{\"ok\":false,\"error\":\"거래소 응답 HTTP 401: ", 0), 0u) << r.out;

  // Missing credentials are reported as a JSON failure with exit code 1, not as a usage error with
  // exit code 2.
  r = run("", url() + " positions");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("{\"ok\":false,", 0), 0u);

  // The address is taken while the server is up, so the next run aims at a port where it has just
  // stopped.
  std::string stopped = sim.url();
  sim.stop();
  r = run(env, "--base-url " + stopped + " balance", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("{\"ok\":false,\"error\":\"브로커 전송 오류: HTTP 전송 실패: ", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.find(c.secret), std::string::npos);
}

// These base URLs reach the simulator on this machine, but the key and the
// passphrase would travel in clear text past loopback: nothing is sent.
TEST_F(OkxCli, CredentialsGoOnlyOverHttpsOrToLoopback) {
  const std::string port = sim.url().substr(sim.url().rfind(':') + 1);
  // The first host is not a loopback address, although it reaches this machine. The second is one,
  // but the user part in front of it is enough for a refusal.
  for (const std::string& base :
       std::vector<std::string>{"http://0.0.0.0:" + port, "http://u:p@127.0.0.1:" + port}) {
    auto r = run(env, "--base-url " + base + " balance");
    EXPECT_EQ(r.exit_code, 1) << base;
    EXPECT_EQ(r.out.rfind("{\"ok\":false,\"error\":\"브로커 전송 오류: HTTP 전송 실패: ", 0), 0u)
        << r.out;
    // The prefix above also fits a connection that failed, as with the stopped exchange. This
    // phrase shows that the program itself declined to send.
    EXPECT_NE(r.out.find("요청하지 않음"), std::string::npos) << r.out;
  }
  EXPECT_EQ(sim.request_count("GET", "/api/v5/account/balance"), 0u);
}

TEST_F(OkxCli, UsageErrors) {
  // In order: no command, a missing operand, one operand too many, an unknown command, and an
  // option without its value.
  EXPECT_EQ(run(env, url()).exit_code, 2);
  EXPECT_EQ(run(env, url() + " instrument").exit_code, 2);
  EXPECT_EQ(run(env, url() + " balance extra").exit_code, 2);
  EXPECT_EQ(run(env, url() + " withdraw").exit_code, 2);
  EXPECT_EQ(run(env, "balance --base-url").exit_code, 2);
  // A CA file only ever stands for a named stand-in, never the real hosts.
  EXPECT_EQ(run(env, "--ca-file /etc/ssl/certs/ca-certificates.crt balance").exit_code, 2);
  EXPECT_EQ(run(env, url() + " balance --ca-file").exit_code, 2);
  // Usage is checked before any traffic, so not even the lines that name balance reach the
  // exchange.
  EXPECT_EQ(sim.request_count("GET", "/api/v5/account/balance"), 0u);
}

// A stand-in exchange over https with its own authority: reached through
// --ca-file, refused on the system's store alone, and a CA file that is a
// symbolic link is refused before anything is sent.
TEST(OkxCliTls, AStandInOverHttpsIsTrustedThroughItsCaFile) {
  if (!kelvro_testing::test_tls_available()) GTEST_SKIP() << "no openssl program";
  kelvro_testing::TempDir certs("kelvro-okx-cli-tls");
  auto tls = kelvro_testing::make_test_tls(certs.path());
  ASSERT_TRUE(tls) << tls.error();
  // The OkxCli fixture starts its exchange in SetUp without a certificate. This test builds its
  // own, because use_tls() has to come before start().
  OkxSim sim;
  sim.set_balance("USDT", D("10"));
  ASSERT_TRUE(sim.use_tls(tls->server_cert, tls->server_key));
  ASSERT_TRUE(sim.start());
  const auto& c = sim.credentials();
  const std::string env = "OKX_API_KEY=" + c.api_key + " OKX_API_SECRET=" + c.secret +
                          " OKX_API_PASSPHRASE=" + c.passphrase;
  const std::string base = "--base-url " + sim.url();
  ASSERT_EQ(sim.url().rfind("https://", 0), 0u);

  auto r = run(env, base + " --ca-file " + tls->ca_cert.string() + " balance");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "{\"ok\":true,\"currency\":\"USD\",\"amount\":\"10\"}\n");

  r = run(env, base + " balance");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const auto link = certs.path() / "ca-link.pem";
  // The link leads to the same CA file that worked above, so being a link is the only difference.
  std::filesystem::create_symlink(tls->ca_cert, link);
  r = run(env, base + " --ca-file " + link.string() + " balance");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("심볼릭 링크"), std::string::npos) << r.out;
  // Only the first run got through. The second fails on the certificate and the third on the link,
  // both before a request is made.
  EXPECT_EQ(sim.request_count("GET", "/api/v5/account/balance"), 1u);
}

}  // namespace
