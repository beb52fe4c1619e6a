// kelvro-cli artifact hash / verify, run as a separate process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "artifact/src/schema.hpp"
#include "base/src/crypto.hpp"
#include "testing/src/keys.hpp"
#include "testing/src/process.hpp"
#include "testing/src/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// What one child process left behind; code stays -1 until run() fills it in.
struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so callers check the size or content
// where that matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the bytes exact, which the tests need because hashes and signatures cover
// every byte.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Without KELVRO_BUILD_DIR the tests must be started from the build directory, as the programs are
// looked up under tools/ below it.
fs::path build_dir() {
  const char* d = std::getenv("KELVRO_BUILD_DIR");
  return d ? fs::path(d) : fs::current_path();
}

CliRun run(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = kelvro_testing::run_process(argv);
  CliRun r;
  // A child ended by a signal gets 128 plus its number, so a crash by signal 11 gives 139 and
  // cannot pass for the expected exit codes 1 or 2.
  r.code = p.signal != 0 ? 128 + p.signal : p.exit_code;
  r.out = std::move(p.out);
  r.err = std::move(p.err);
  return r;
}

using kelvro_testing::signing_key;

std::string b64(const std::string& s) { return kelvro_base::base64_encode(s); }
std::string b64(const std::array<std::uint8_t, 64>& sig) {
  return kelvro_base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

// Several expectations depend on this exact text: verify must print the holdings in this order,
// with "0.2500" keeping its zeros, and the --today values are chosen around effective_from
// 2026-03-02.
const std::string kPayload =
    R"({"schema_version":1,"strategy_id":"us-core","as_of":"2026-03-01",)"
    R"("effective_from":"2026-03-02","holdings":[{"symbol":"MSFT","target_weight":"0.2500"},)"
    R"({"symbol":"AAPL","target_weight":"0.75"}],"generated_at":"2026-03-01T12:00:00Z",)"
    R"("prev_artifact_hash":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})";
// Must equal prev_artifact_hash in kPayload, or the anchored verify would no longer succeed.
const std::string kPrev = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives each test a fresh directory with a payload, a correctly signed envelope of it and the
// matching public key in hexadecimal.
class ArtifactCli : public ::testing::Test {
 protected:
  void SetUp() override {
    spit(dir / "payload.json", kPayload);
    spit(dir / "envelope.json",
         envelope(kPayload, b64(kelvro_base::ed25519_sign(kPayload, signing_key()))));
    pubkey = kelvro_base::to_hex(signing_key().public_key);
  }

  // Takes the signature as ready text rather than bytes, so a test can insert malformed base64.
  // Nothing is escaped, so sig_b64 must not contain quotes or backslashes.
  static std::string envelope(const std::string& payload, const std::string& sig_b64) {
    return R"({"payload_b64":")" + b64(payload) + R"(","signature_b64":")" + sig_b64 + "\"}";
  }
  CliRun cli(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"artifact"};
    all.insert(all.end(), args.begin(), args.end());
    return run(build_dir() / "tools" / "kelvro-cli", all);
  }
  std::string file(const char* name) const { return (dir / name).string(); }

  // Must stay declared before dir, which is initialised from it; members are initialised in
  // declaration order.
  kelvro_testing::TempDir tmp{"kelvro-artifact-cli"};
  fs::path dir = tmp.path();
  std::string pubkey;
};

}  // namespace

// The expected hash of the empty file is a literal, so that check does not depend on of_payload.
TEST_F(ArtifactCli, HashPrintsTheHashOfTheFileBytes) {
  auto r = cli({"hash", file("payload.json")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kelvro_artifact::ArtifactHash::of_payload(kPayload).text() + "\n");
  spit(dir / "empty", "");
  r = cli({"hash", file("empty")});
  EXPECT_EQ(r.out, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
}

// Runs with --today equal to effective_from, which pins that an artifact is accepted from that
// very day on.
TEST_F(ArtifactCli, VerifyPrintsTheArtifact) {
  auto r = cli({"verify", "--pubkey", pubkey, "--today", "2026-03-02", "--anchor", kPrev,
                file("envelope.json")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"ok":true,"hash":")" +
                       kelvro_artifact::ArtifactHash::of_payload(kPayload).text() +
                       R"(","strategy_id":"us-core","as_of":"2026-03-01","effective_from":)"
                       R"("2026-03-02","holdings":[{"symbol":"MSFT","target_weight":"0.2500"},)"
                       R"({"symbol":"AAPL","target_weight":"0.75"}]})"
                       "\n");
  EXPECT_EQ(r.err, "");
  // Options may come in any order, the anchor is optional, the key's case is free.
  std::string upper = pubkey;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Puts FILE first, drops the anchor and uses a later day; the output must still match the first
  // run byte for byte.
  auto r2 = cli({"verify", file("envelope.json"), "--today", "2026-03-09", "--pubkey", upper});
  EXPECT_EQ(r2.code, 0) << r2.err << r2.out;
  EXPECT_EQ(r2.out, r.out);
}

// Well-formed input that is refused gives JSON on stdout and exit code 1. The cases are a foreign
// key, a day before effective_from, and an anchor that differs from the declared hash only in
// letter case, which shows that the anchor is compared as exact text.
TEST_F(ArtifactCli, RefusedArtifactsPrintTheErrorAndExitOne) {
  std::string other_key(64, '0');
  other_key = kelvro_base::to_hex(kelvro_testing::other_signing_key().public_key);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--pubkey", other_key, "--today", "2026-03-02"}, "아티팩트 서명 검증 실패 (A1)"},
      {{"--pubkey", pubkey, "--today", "2026-03-01"},
       "effective_from 2026-03-02 미도래 — 보류(IDLE) (A3)"},
      {{"--pubkey", pubkey, "--today", "2026-03-02", "--anchor",
        "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
       "체인 불일치 — 선언 " + kPrev +
           ", 로컬 앵커 sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD "
           "(A6)"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "verify");
    args.push_back(file("envelope.json"));
    auto r = cli(args);
    EXPECT_EQ(r.code, 1) << c.error << "\n" << r.err;
    EXPECT_EQ(r.out, R"({"ok":false,"error":")" + c.error + "\"}\n");
  }
  // A document error quotes the parser inside the fixed text.
  std::string bad = R"({"schema_version":1,"x":1})";
  // Signed with the right key, so the refusal comes from the document check and not from the
  // signature.
  spit(dir / "bad.json", envelope(bad, b64(kelvro_base::ed25519_sign(bad, signing_key()))));
  auto r = cli({"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("bad.json")});
  EXPECT_EQ(r.code, 1);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(r.out.rfind(R"({"ok":false,"error":"아티팩트 JSON이 v1 스키마와 불일치: )", 0), 0u)
      << r.out;
}

// Input that cannot be evaluated at all exits 2 with an empty stdout and a message on stderr,
// unlike the refused artifacts above.
TEST_F(ArtifactCli, UnusableInputExitsTwoWithAMessage) {
  auto sig = kelvro_base::ed25519_sign(kPayload, signing_key());
  // Only 63 of the 64 signature bytes: valid base64, but the wrong length once decoded.
  std::string short_sig =
      kelvro_base::base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), 63));
  std::string sig_text = b64(sig);
  std::string noncanonical = sig_text;
  // 64 bytes encode to 88 characters ending in "==", so this is index 85, the last character
  // before the padding. Only its top two bits carry data; 'h' is value 33, binary 100001, which
  // leaves a 1 in the four unused bits.
  noncanonical[noncanonical.size() - 3] = 'h';  // unused low bits set
  spit(dir / "short_sig.json", envelope(kPayload, short_sig));
  spit(dir / "noncanonical.json", envelope(kPayload, noncanonical));
  spit(dir / "not_json.json", "payload_b64=abc");
  spit(dir / "missing.json", R"({"payload_b64":")" + b64(kPayload) + "\"}");
  spit(dir / "spaces.json", envelope(kPayload, " " + sig_text));

  const std::string env = file("envelope.json");
  // The verify rows vary a working command: a missing or repeated option, a key of 63 or 66
  // digits, a date without zero padding or one not in the calendar (2026-02-30), a second FILE, or
  // one of the damaged envelopes written above.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"sign"},
      {"hash"},
      {"hash", file("nope")},
      {"hash", env, env},
      {"verify", "--today", "2026-03-02", env},
      {"verify", "--pubkey", pubkey, env},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02"},
      {"verify", "--pubkey", pubkey.substr(0, 63), "--today", "2026-03-02", env},
      {"verify", "--pubkey", pubkey + "00", "--today", "2026-03-02", env},
      {"verify", "--pubkey", "zz" + pubkey.substr(2), "--today", "2026-03-02", env},
      {"verify", "--pubkey", pubkey, "--today", "2026-3-2", env},
      {"verify", "--pubkey", pubkey, "--today", "2026-02-30", env},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", "--anchor", "sha256:abc", env},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", "--bogus", "1", env},
      {"verify", "--pubkey", pubkey, "--pubkey", pubkey, "--today", "2026-03-02", env},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", env, env},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("nope")},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("short_sig.json")},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("noncanonical.json")},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("not_json.json")},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("missing.json")},
      {"verify", "--pubkey", pubkey, "--today", "2026-03-02", file("spaces.json")},
      {"verify", "--pubkey", pubkey, "--today"},
  };
  for (const auto& args : cases) {
    // The rows have no names, so the joined arguments identify a failing one in the message.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    auto r = cli(args);
    EXPECT_EQ(r.code, 2) << shown << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("kelvro-cli artifact: "), std::string::npos) << shown << r.err;
  }
}

// Runs the sample generator and then the CLI on its output, so the two programs must agree on the
// envelope and key formats.
TEST_F(ArtifactCli, TheSampleEnvelopeVerifies) {
  auto gen = run(build_dir() / "tools" / "kelvro-sample-artifact", {(dir / "sample").string()});
  // ASSERT stops the test here, since the later steps need the generated files.
  ASSERT_EQ(gen.code, 0) << gen.err;
  std::string key_hex = slurp(dir / "sample" / "pubkey.hex");
  // 64 hexadecimal digits and a newline; the newline is dropped next because --pubkey takes the
  // digits alone.
  ASSERT_EQ(key_hex.size(), 65u);
  key_hex.pop_back();
  auto r = cli({"verify", "--pubkey", key_hex, "--today", "2026-03-02",
                (dir / "sample" / "envelope.json").string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Finding the hash of payload.json in the output ties that file to the bytes signed inside the
  // envelope.
  EXPECT_NE(
      r.out.find(
          kelvro_artifact::ArtifactHash::of_payload(slurp(dir / "sample" / "payload.json")).text()),
      std::string::npos);
}
