// kelvro-cli signal latest|curve against the signal service stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/process.hpp"

namespace {

using kelvro_signal_sim::Fault;
using kelvro_signal_sim::SignalSim;

// Keeps the two streams apart, because a usage error must leave stdout empty and explain itself on
// stderr.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string cli_path() {
  // The current directory stands in when KELVRO_BUILD_DIR is unset.
  const char* dir = std::getenv("KELVRO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tools/kelvro-cli";
}

// Runs kelvro-cli with `args`; `token` (when set) is the only extra variable.
Outcome run_cli(const std::vector<std::string>& args, const std::optional<std::string>& token) {
  kelvro_testing::ProcessSpec spec;
  spec.argv = {cli_path()};
  // Arguments are passed on one by one without splitting, and the token goes in whole, so a value
  // may hold spaces or even a line break.
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Without a token the variable is removed, not just left alone; otherwise one set in the test
  // process's own environment could hide the missing-token error.
  if (token)
    spec.env["KELVRO_SIGNAL_TOKEN"] = *token;
  else
    spec.unset_env = {"KELVRO_SIGNAL_TOKEN"};
  auto p = kelvro_testing::run_process(spec);
  return Outcome{p.exit_code, std::move(p.out), std::move(p.err)};
}

class SignalCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = SignalSim::start();
    ASSERT_TRUE(s) << s.error();
    sim = std::move(*s);
  }
  Outcome run(const std::string& verb, const std::string& strategy,
              std::optional<std::string> token = std::nullopt) {
    auto o = run_cli({"signal", verb, "--url", sim->url(), "--strategy", strategy},
                     token ? token : std::optional<std::string>(sim->token()));
    // The token never appears in what the tool writes.
    EXPECT_EQ(o.out.find(sim->token()), std::string::npos);
    EXPECT_EQ(o.err.find(sim->token()), std::string::npos);
    return o;
  }
  std::unique_ptr<SignalSim> sim;
};

TEST_F(SignalCliTest, LatestPrintsTheEnvelopeAsReceived) {
  auto o = run("latest", "value_tilt_k10");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // The envelope must come out byte for byte, with no "ok" wrapper and no line break added, unlike
  // the other replies.
  EXPECT_EQ(o.out, sim->latest("value_tilt_k10")->envelope);
  EXPECT_EQ(sim->requests().at(0).authorization, "Bearer " + sim->token());
}

TEST_F(SignalCliTest, LatestWithoutArtifactIsNull) {
  // Having no artifact is a normal answer, so the exit code stays 0.
  sim->clear_chain("value_tilt_k10");
  auto o = run("latest", "value_tilt_k10");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true,\"artifact\":null}\n");
}

TEST_F(SignalCliTest, CurvePrintsTheCurveOrNull) {
  // Equity values are strings and keep their digits: "1.0" must not come out as "1".
  sim->set_curve("momentum_only_k10", {{"2024-03-31", "1.0"}, {"2024-06-30", "1.25"}});
  auto o = run("curve", "momentum_only_k10");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\"ok\":true,\"curve\":{\"strategy_id\":\"momentum_only_k10\",\"points\":["
            "{\"as_of\":\"2024-03-31\",\"equity\":\"1.0\"},{\"as_of\":\"2024-06-30\",\"equity\":"
            "\"1.25\"}]}}\n");
  sim->remove_curve("momentum_only_k10");
  o = run("curve", "momentum_only_k10");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "{\"ok\":true,\"curve\":null}\n");
}

TEST_F(SignalCliTest, SourceErrorsPrintTheirTextAndExitOne) {
  sim->set_fault("/v1/artifact/latest", Fault::with_status(500));
  auto o = run("latest", "composite_equal_k10");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "{\"ok\":false,\"error\":\"서버 응답 없음: HTTP 500\"}\n");

  // Takes the place of the HTTP 500 fault on the same path, so the next run gets an envelope and
  // fails on the length of its signature.
  sim->set_fault("/v1/artifact/latest",
                 Fault::with_envelope(kelvro_signal_sim::EnvelopeFault::ShortSignature));
  o = run("latest", "composite_equal_k10");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "{\"ok\":false,\"error\":\"서버 응답 없음: 서명 길이 64바이트 아님\"}\n");

  // The hyphen makes this id invalid; the ids that work in these tests use underscores.
  o = run("curve", "composite-equal");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "{\"ok\":false,\"error\":\"서버 응답 없음: invalid strategy id\"}\n");

  std::string refused = "refused-token-value";
  o = run("latest", "composite_equal_k10", refused);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.out.find("\"ok\":false"), std::string::npos);
  EXPECT_NE(o.out.find("HTTP 401"), std::string::npos);
  EXPECT_EQ(o.out.find(refused), std::string::npos);
  EXPECT_EQ(o.err.find(refused), std::string::npos);
}

// Each of these URLs reaches the stand-in on this machine, but none is https
// or plain http to a literal loopback address: the token is never sent.
TEST_F(SignalCliTest, TokenGoesOnlyOverHttpsOrToLoopback) {
  const std::string port = std::to_string(sim->port());
  // One URL with the start of the reason expected for it, since a bad host and a user part are
  // refused in different words.
  struct Case {
    std::string url;
    const char* refusal;
  };
  // The wildcard address and the IPv4-mapped IPv6 form both lead to this machine, yet neither
  // counts as a literal loopback address. The third host does, but is refused for its user part.
  const Case cases[] = {
      {"http://0.0.0.0:" + port, "https도 루프백 주소의 http도 아닌 URL"},
      {"http://[::ffff:127.0.0.1]:" + port, "https도 루프백 주소의 http도 아닌 URL"},
      {"http://user@127.0.0.1:" + port, "사용자 정보가 든 URL"},
  };
  for (const auto& c : cases) {
    auto o =
        run_cli({"signal", "latest", "--url", c.url, "--strategy", "value_tilt_k10"}, sim->token());
    EXPECT_EQ(o.exit_code, 1) << c.url;
    EXPECT_EQ(
        o.out.rfind(
            "{\"ok\":false,\"error\":\"서버 응답 없음: 요청 실패: " + std::string(c.refusal), 0),
        0u)
        << o.out;
  }
  EXPECT_TRUE(sim->requests().empty());
}

// A token with a line break would add a header of its own.
TEST_F(SignalCliTest, TokenWithLineBreakIsNotSent) {
  // The text before the line break is the valid token, so the check in run() also proves that the
  // error does not quote it.
  auto o = run("latest", "value_tilt_k10", sim->token() + "\r\nX-Injected: 1");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out,
            "{\"ok\":false,\"error\":\"서버 응답 없음: 요청 실패: HTTP 헤더 이름이나 값에 허용되지 "
            "않는 문자 — 요청하지 않음\"}\n");
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(SignalCliTest, MissingTokenOrArgumentsIsAUsageError) {
  auto o = run_cli({"signal", "latest", "--url", sim->url(), "--strategy", "value_tilt_k10"},
                   std::nullopt);
  EXPECT_EQ(o.exit_code, 2);
  // A usage error prints no JSON: stdout stays empty and stderr names the missing variable.
  EXPECT_TRUE(o.out.empty());
  EXPECT_NE(o.err.find("KELVRO_SIGNAL_TOKEN"), std::string::npos);
  // With the token present, the missing --strategy alone must give exit code 2; the next call does
  // the same for an unknown verb.
  o = run_cli({"signal", "latest", "--url", sim->url()}, sim->token());
  EXPECT_EQ(o.exit_code, 2);
  o = run_cli({"signal", "fetch", "--url", sim->url(), "--strategy", "x"}, sim->token());
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
