// Peak resident memory of an idle `kelvro-cli cycle`: both simulators run in
// this process, one cycle executes the artifact, and a second cycle, which
// finds the artifact already executed, is measured as a child process (its
// ru_maxrss from wait4). The bare program (`kelvro-cli` printing its usage)
// is measured the same way for comparison.
//
// A child's ru_maxrss starts from what it inherited at fork, so this process,
// which holds both simulators, does not fork the measured program itself: it
// starts a fresh copy of itself in a small "--measure" mode, which forks and
// waits for the program and reports its peak.
//
// The printed ratio is the idle cycle's peak over the bare program's; the
// target is an idle cycle of at most 16 MiB. Runs once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/decimal.hpp"
#include "base/src/time.hpp"
#include "sims/okx/src/okx_sim.hpp"
#include "sims/signal/src/signal_sim.hpp"
#include "testing/src/temp_dir.hpp"

extern char** environ;

namespace {

using kelvro_base::Decimal;

constexpr const char* kStrategy = "composite_equal_k10";
constexpr long kTargetKib = 16 * 1024;

Decimal D(const char* text) { return *Decimal::parse(text); }

// kelvro-cli next to this program in the build tree: <build>/bench/.. and
// <build>/tools/kelvro-cli, unless KELVRO_BUILD_DIR says otherwise.
std::string cli_path() {
  if (const char* b = std::getenv("KELVRO_BUILD_DIR")) return std::string(b) + "/tools/kelvro-cli";
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "tools/kelvro-cli";
  return (self.parent_path().parent_path() / "tools" / "kelvro-cli").string();
}

constexpr std::string_view kMeasureFlag = "--measure";
constexpr std::string_view kPeakTag = "\npeak-rss-kib ";

struct ChildRun {
  int exit_code = -1;
  long max_rss_kib = 0;  // ru_maxrss of the measured program (KiB on Linux)
  std::string out;
};

// "--measure PROGRAM ARGS...": runs the program with this process's
// environment and standard output, then appends kPeakTag and its peak RSS to
// standard output and exits with its exit status.
int measure_main(char** argv) {
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::printf("%s%ld\n", std::string(kPeakTag).c_str(), usage.ru_maxrss);
  std::fflush(stdout);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

std::string self_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// Runs argv, through a fresh measuring copy of this program, with extra
// environment entries; stdout is collected, stderr dropped.
ChildRun run_child(const std::vector<std::string>& program,
                   const std::map<std::string, std::string>& extra_env) {
  ChildRun r;
  std::vector<std::string> argv = {self_path(), std::string(kMeasureFlag)};
  argv.insert(argv.end(), program.begin(), program.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (extra_env.count(entry.substr(0, entry.find('='))) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (devnull >= 0) close(devnull);
    return r;
  }
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    if (devnull >= 0) {
      dup2(devnull, STDERR_FILENO);
      dup2(devnull, STDIN_FILENO);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  if (devnull >= 0) close(devnull);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  auto tag = r.out.rfind(kPeakTag);
  if (tag != std::string::npos) {
    r.max_rss_kib = std::atol(r.out.c_str() + tag + kPeakTag.size());
    r.out.erase(tag);
  }
  return r;
}

bool outcome_is(const std::string& out, const std::string& kind) {
  return out.find("\"outcome\":\"" + kind + "\"") != std::string::npos;
}

void BM_IdleCyclePeakRss(benchmark::State& state) {
  const kelvro_testing::TempDir tmp("kelvro-bench");
  const std::filesystem::path& dir = tmp.path();
  const std::string cli = cli_path();

  kelvro_signal_sim::SimOptions opts;
  opts.populate = false;
  auto signal = kelvro_signal_sim::SignalSim::start(opts);
  if (!signal) {
    state.SkipWithError("signal stand-in did not start");
    return;
  }
  kelvro_okx_sim::OkxSim okx;
  okx.set_balance("USDT", D("10000"));
  okx.add_stock_token({"AAPL", D("100"), D("100")});
  okx.add_stock_token({"MSFT", D("200"), D("200")});
  if (!okx.start()) {
    state.SkipWithError("OKX simulator did not start");
    return;
  }
  (*signal)->set_chain(kStrategy,
                       {kelvro_signal_sim::effective_today({{"AAPL", "0.5"}, {"MSFT", "0.5"}}, 1)});

  const auto& c = okx.credentials();
  const std::map<std::string, std::string> env = {{"KELVRO_SIGNAL_TOKEN", (*signal)->token()},
                                                  {"OKX_API_KEY", c.api_key},
                                                  {"OKX_API_SECRET", c.secret},
                                                  {"OKX_API_PASSPHRASE", c.passphrase}};
  const std::vector<std::string> cycle = {cli,
                                          "cycle",
                                          "--data-dir",
                                          dir.string(),
                                          "--signal-url",
                                          (*signal)->url(),
                                          "--strategy",
                                          kStrategy,
                                          "--pubkey",
                                          (*signal)->public_key_hex(),
                                          "--okx-url",
                                          okx.url()};

  ChildRun first = run_child(cycle, env);
  ChildRun idle, bare;
  for (auto _ : state) {
    idle = run_child(cycle, env);
    bare = run_child({cli}, {});
  }
  okx.stop();
  (*signal)->stop();
  if (first.exit_code != 0 || !outcome_is(first.out, "executed")) {
    state.SkipWithError(("the first cycle did not execute: " + first.out).c_str());
    return;
  }
  if (idle.exit_code != 0 || !outcome_is(idle.out, "already_executed")) {
    state.SkipWithError(("the second cycle was not idle: " + idle.out).c_str());
    return;
  }
  if (bare.exit_code != 2 || bare.max_rss_kib <= 0) {
    state.SkipWithError("the bare program did not run");
    return;
  }

  // Memory sizes, not money: binary floating point is fine for the ratio.
  const double idle_mib = static_cast<double>(idle.max_rss_kib) / 1024.0;
  const double bare_mib = static_cast<double>(bare.max_rss_kib) / 1024.0;
  const double ratio = idle_mib / bare_mib;
  state.counters["idle_rss_mib"] = idle_mib;
  state.counters["bare_rss_mib"] = bare_mib;
  state.counters["ratio"] = ratio;
  std::printf(
      "idle cycle peak RSS %.1f MiB, bare program %.1f MiB: RATIO %.2f "
      "(target idle <= %ld MiB: %s)\n",
      idle_mib, bare_mib, ratio, kTargetKib / 1024,
      idle.max_rss_kib <= kTargetKib ? "met" : "NOT met");
  std::fflush(stdout);
}

BENCHMARK(BM_IdleCyclePeakRss)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argv[1] == kMeasureFlag) return measure_main(argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
