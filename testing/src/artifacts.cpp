/*
 * Builds artifact documents as JSON text and signs exactly those bytes with Ed25519. Raw member
 * text goes through Doc::text() and signed_payload(), typed fields through payload_of() inside
 * signed_artifact(), and both paths end in sign_with(). context() hands out the public half of the
 * same signing_key(), so the two must keep using one key.
 */
#include "testing/src/artifacts.hpp"

#include "base/src/json.hpp"

namespace kelvro_testing {

std::string Doc::text() const {
  std::string out = "{";
  // Values are pasted unescaped, so a string member carries its own quotes. A size above 1 means
  // something already follows the brace, which keeps the commas right when leading members are
  // left out.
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

kelvro_artifact::UnverifiedArtifact sign_with(const std::string& payload,
                                              const kelvro_base::Ed25519KeyPair& kp) {
  return kelvro_artifact::UnverifiedArtifact{payload, kelvro_base::ed25519_sign(payload, kp)};
}

kelvro_artifact::UnverifiedArtifact signed_payload(const std::string& payload) {
  return sign_with(payload, signing_key());
}

kelvro_artifact::VerifyContext context(std::optional<kelvro_artifact::ArtifactHash> anchor,
                                       const char* today) {
  kelvro_artifact::VerifyContext c;
  c.public_key = signing_key().public_key;
  c.anchor = std::move(anchor);
  // The parse result is unwrapped unchecked, so `today` must be a valid date.
  c.today = kelvro_base::CalendarDate::parse(today).value();
  return c;
}

std::string holdings_json(std::initializer_list<std::pair<const char*, const char*>> hs) {
  std::string out = "[";
  for (const auto& [s, w] : hs) {
    if (out.size() > 1) out += ",";
    out += std::string(R"({"symbol":")") + s + R"(","target_weight":")" + w + "\"}";
  }
  return out + "]";
}

std::string payload_of(const ArtifactDoc& doc) {
  // Members are written in the order assigned here, so reordering these lines changes the signed
  // bytes.
  kelvro_base::OrderedJson j;
  j["schema_version"] = 1;
  j["strategy_id"] = doc.strategy_id;
  j["as_of"] = doc.as_of;
  j["effective_from"] = doc.effective_from;
  j["holdings"] = kelvro_base::OrderedJson::array();
  for (const auto& [symbol, weight] : doc.holdings) {
    kelvro_base::OrderedJson h;
    h["symbol"] = symbol;
    h["target_weight"] = weight;
    j["holdings"].push_back(h);
  }
  // An as_of of "2026-05-04" gives "2026-05-04T21:00:00Z".
  j["generated_at"] = doc.as_of + "T21:00:00Z";
  if (doc.prev) j["prev_artifact_hash"] = *doc.prev;
  return j.dump();
}

kelvro_artifact::UnverifiedArtifact signed_artifact(const ArtifactDoc& doc) {
  return sign_with(payload_of(doc), signing_key());
}

}  // namespace kelvro_testing
