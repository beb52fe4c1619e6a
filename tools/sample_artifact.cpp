// kelvro-sample-artifact OUTDIR: writes a signed sample envelope as the signal
// server sends it, and the public key that verifies it:
//   OUTDIR/envelope.json  {"payload_b64":..,"signature_b64":..}
//   OUTDIR/payload.json   the signed payload bytes
//   OUTDIR/pubkey.hex     the Ed25519 public key, 64 hexadecimal digits
// The key is derived from a fixed, public seed: it is a demonstration key and
// must never be configured as the application's verification key.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << bytes;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kelvro-sample-artifact OUTDIR\n", stderr);
    return 2;
  }
  std::filesystem::path dir(argv[1]);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "kelvro-sample-artifact: cannot create %s: %s\n", argv[1],
                 ec.message().c_str());
    return 2;
  }

  std::array<std::uint8_t, 32> seed{};
  const std::string label = "kelvro sample artifact key";
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(label[i % label.size()]);
  auto kp = kelvro_base::ed25519_keypair_from_seed(seed);

  const std::string payload =
      R"({"schema_version":1,"strategy_id":"sample-us-core","as_of":"2025-01-02",)"
      R"("effective_from":"2025-01-02","holdings":[)"
      R"({"symbol":"AAPL","target_weight":"0.30"},)"
      R"({"symbol":"MSFT","target_weight":"0.30"},)"
      R"({"symbol":"NVDA","target_weight":"0.2500"},)"
      R"({"symbol":"SPY","target_weight":"0.15"}],)"
      R"("generated_at":"2025-01-02T06:00:00+09:00","prev_artifact_hash":null})";
  auto sig = kelvro_base::ed25519_sign(payload, kp);

  kelvro_base::OrderedJson env;
  env["payload_b64"] = kelvro_base::base64_encode(payload);
  env["signature_b64"] = kelvro_base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));

  if (!write_file(dir / "envelope.json", kelvro_base::dump_compact(env) + "\n") ||
      !write_file(dir / "payload.json", payload) ||
      !write_file(dir / "pubkey.hex", kelvro_base::to_hex(kp.public_key) + "\n")) {
    std::fprintf(stderr, "kelvro-sample-artifact: cannot write into %s\n", argv[1]);
    return 2;
  }
  std::printf("%s\n", (dir / "envelope.json").c_str());
  return 0;
}
