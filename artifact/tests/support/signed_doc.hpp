// Test helpers: a builder for artifact documents and a fixed signing key.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "artifact/src/verify.hpp"
#include "base/src/crypto.hpp"

namespace kelvro_artifact::testing {

// The key pair is built on the first call and shared afterwards. Its seed bytes are 1, 8, 15 and
// so on up to 31 * 7 + 1 = 218, so no byte wraps, and a fixed seed gives the same signatures in
// each run.
inline const kelvro_base::Ed25519KeyPair& service_key() {
  static const kelvro_base::Ed25519KeyPair kp = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return kelvro_base::ed25519_keypair_from_seed(seed);
  }();
  return kp;
}

// Comes from a different seed than service_key, so what it signs must fail under the public key
// that context() sets.
inline const kelvro_base::Ed25519KeyPair& other_key() {
  static const kelvro_base::Ed25519KeyPair kp = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return kelvro_base::ed25519_keypair_from_seed(seed);
  }();
  return kp;
}

// Members are raw JSON values; an empty optional leaves the member out.
struct Doc {
  std::optional<std::string> schema_version = "1";
  std::optional<std::string> strategy_id = R"("kr-momentum")";
  std::optional<std::string> as_of = R"("2026-03-01")";
  std::optional<std::string> effective_from = R"("2026-03-02")";
  std::optional<std::string> holdings =
      R"([{"symbol":"AAPL","target_weight":"0.6"},{"symbol":"MSFT","target_weight":"0.4"}])";
  std::optional<std::string> generated_at = R"("2026-03-01T21:00:00+09:00")";
  std::optional<std::string> prev_artifact_hash;
  std::string extra;  // raw text appended inside the object, e.g. ,"x":1

  // Writes the members in a fixed order. A comma goes in only once out is longer than the opening
  // brace, so leaving out schema_version still gives a clean start at strategy_id. extra is
  // appended as it stands and has to bring its own leading comma.
  std::string text() const {
    std::string out = "{";
    auto add = [&](const char* k, const std::optional<std::string>& v) {
      if (!v) return;
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(k) + "\":" + *v;
    };
    add("schema_version", schema_version);
    add("strategy_id", strategy_id);
    add("as_of", as_of);
    add("effective_from", effective_from);
    add("holdings", holdings);
    add("generated_at", generated_at);
    add("prev_artifact_hash", prev_artifact_hash);
    return out + extra + "}";
  }
};

// Signs the bytes without parsing them, so a broken document can carry a good signature.
inline UnverifiedArtifact sign_with(const std::string& payload,
                                    const kelvro_base::Ed25519KeyPair& kp) {
  return UnverifiedArtifact{payload, kelvro_base::ed25519_sign(payload, kp)};
}

inline UnverifiedArtifact signed_payload(const std::string& payload) {
  return sign_with(payload, service_key());
}

// Pairs with signed_payload: both use service_key. today must be a date that CalendarDate::parse
// accepts, because value() is called on the result directly.
inline VerifyContext context(std::optional<ArtifactHash> anchor = std::nullopt,
                             const char* today = "2026-03-02") {
  VerifyContext c;
  c.public_key = service_key().public_key;
  c.anchor = std::move(anchor);
  c.today = CalendarDate::parse(today).value();
  return c;
}

// Texts are inserted without JSON escaping, so a quote or backslash in a symbol would break the
// document. An empty list gives "[]".
inline std::string holdings_json(std::initializer_list<std::pair<const char*, const char*>> hs) {
  std::string out = "[";
  for (const auto& [s, w] : hs) {
    if (out.size() > 1) out += ",";
    out += std::string(R"({"symbol":")") + s + R"(","target_weight":")" + w + "\"}";
  }
  return out + "]";
}

}  // namespace kelvro_artifact::testing
