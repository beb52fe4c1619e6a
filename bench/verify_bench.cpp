// Cost of verifying a signed 10-holding artifact compared with the bare
// Ed25519 check of the same payload. Target: verify costs at most 1.5 times
// the bare check.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "artifact/src/verify.hpp"
#include "base/src/crypto.hpp"
#include "testing/src/keys.hpp"

namespace {

using namespace kelvro_artifact;

// One signed artifact with the context it verifies against. Both benchmarks read the same
// instance, so they check the same bytes, signature and key.
struct Fixture {
  kelvro_base::Ed25519KeyPair kp;
  UnverifiedArtifact artifact;
  VerifyContext ctx;

  Fixture() {
    kp = kelvro_testing::signing_key();
    const char* symbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "GOOGL",
                             "META", "TSLA", "AVGO", "COST", "NFLX"};
    std::string holdings;
    // The separator comes before each holding except the first, so the list joins into a valid
    // JSON array. Ten weights of 0.1000 add up to exactly 1.
    for (int i = 0; i < 10; ++i)
      holdings += std::string(i ? "," : "") + R"({"symbol":")" + symbols[i] +
                  R"(","target_weight":"0.1000"})";
    artifact.payload =
        R"({"schema_version":1,"strategy_id":"us-growth","as_of":"2026-03-01",)"
        R"("effective_from":"2026-03-02","holdings":[)" +
        holdings +
        R"(],"generated_at":"2026-03-01T21:00:00Z",)"
        R"("prev_artifact_hash":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})";
    // Signs the finished payload byte for byte. A change to the payload after this point would
    // leave the signature not matching.
    artifact.signature = kelvro_base::ed25519_sign(artifact.payload, kp);
    ctx.public_key = kp.public_key;
    // The same digest the payload carries in prev_artifact_hash; change the two together.
    ctx.anchor = ArtifactHash::parse(
                     "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                     .value();
    // Equal to the payload's effective_from, so the result does not depend on the day the
    // benchmark runs.
    ctx.today = CalendarDate::from_ymd(2026, 3, 2);
  }
};

// Built on the first call and kept until exit. Both benchmarks call it before their loops, so
// signing and parsing stay out of the measured time.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Verify(benchmark::State& state) {
  const auto& f = fixture();
  // Checked once before timing, because a refused artifact could leave verify early and give a
  // cost that means nothing. After SkipWithError the loop below runs no iterations.
  if (!verify(f.artifact, f.ctx)) state.SkipWithError("fixture does not verify");
  for (auto _ : state) {
    auto out = verify(f.artifact, f.ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Verify);

void BM_RawSignatureCheck(benchmark::State& state) {
  const auto& f = fixture();
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) state.SkipWithError("libsodium unavailable");
  const auto& p = f.artifact.payload;
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(f.artifact.signature.data(),
                                         reinterpret_cast<const unsigned char*>(p.data()), p.size(),
                                         f.ctx.public_key.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_RawSignatureCheck);

// Console output plus the mean CPU time per iteration of each benchmark (CPU
// time, so that other load on the machine does not skew the ratio).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The accumulated CPU time is in seconds over all iterations of a run: 0.5 s over 10,000
    // iterations gives 50,000 ns. Aggregate rows such as mean or median are left out, and a later
    // run of the same name replaces the earlier one.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns[r.benchmark_name()] = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto v = reporter.ns.find("BM_Verify");
  auto r = reporter.ns.find("BM_RawSignatureCheck");
  // A command-line filter can leave either benchmark out, and then there is no ratio to print. The
  // test for zero keeps the division defined.
  if (v == reporter.ns.end() || r == reporter.ns.end() || r->second <= 0) return 0;
  double ratio = v->second / r->second;
  // For example, 60,000 ns against 50,000 ns gives 1.200, within target. A missed target changes
  // only this text, not the exit code.
  std::printf("RATIO verify/raw_signature_check (CPU time) = %.3f (target <= 1.5): %s\n", ratio,
              ratio <= 1.5 ? "within target" : "ABOVE TARGET");
  benchmark::Shutdown();
  return 0;
}
