// kelvro-cli signal latest|curve against the signal service stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sims/signal/src/signal_sim.hpp"

extern char** environ;

namespace {

using kelvro_signal_sim::Fault;
using kelvro_signal_sim::SignalSim;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string cli_path() {
  const char* dir = std::getenv("KELVRO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tools/kelvro-cli";
}

// Runs kelvro-cli with `args`; `token` (when set) is the only extra variable.
Outcome run_cli(const std::vector<std::string>& args, const std::optional<std::string>& token) {
  Outcome o;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<std::string> argv_s{cli_path()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("KELVRO_SIGNAL_TOKEN=", 0) != 0) env_s.push_back(v);
  }
  if (token) env_s.push_back("KELVRO_SIGNAL_TOKEN=" + *token);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return o;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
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
  EXPECT_EQ(o.out, sim->latest("value_tilt_k10")->envelope);
  EXPECT_EQ(sim->requests().at(0).authorization, "Bearer " + sim->token());
}

TEST_F(SignalCliTest, LatestWithoutArtifactIsNull) {
  sim->clear_chain("value_tilt_k10");
  auto o = run("latest", "value_tilt_k10");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "{\"ok\":true,\"artifact\":null}\n");
}

TEST_F(SignalCliTest, CurvePrintsTheCurveOrNull) {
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

  sim->set_fault("/v1/artifact/latest",
                 Fault::with_envelope(kelvro_signal_sim::EnvelopeFault::ShortSignature));
  o = run("latest", "composite_equal_k10");
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.out, "{\"ok\":false,\"error\":\"서버 응답 없음: 서명 길이 64바이트 아님\"}\n");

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
  struct Case {
    std::string url;
    const char* refusal;
  };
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
  EXPECT_TRUE(o.out.empty());
  EXPECT_NE(o.err.find("KELVRO_SIGNAL_TOKEN"), std::string::npos);
  o = run_cli({"signal", "latest", "--url", sim->url()}, sim->token());
  EXPECT_EQ(o.exit_code, 2);
  o = run_cli({"signal", "fetch", "--url", sim->url(), "--strategy", "x"}, sim->token());
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_TRUE(sim->requests().empty());
}

}  // namespace
