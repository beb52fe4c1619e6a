// Artifact documents for tests, signed with the test keys: a builder of raw
// JSON members (to write malformed documents too) and a typed builder of
// well-formed ones.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artifact/src/verify.hpp"
#include "base/src/crypto.hpp"
#include "testing/src/keys.hpp"

namespace kelvro_testing {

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

  std::string text() const;
};

kelvro_artifact::UnverifiedArtifact sign_with(const std::string& payload,
                                              const kelvro_base::Ed25519KeyPair& kp);
// Signed with signing_key().
kelvro_artifact::UnverifiedArtifact signed_payload(const std::string& payload);

// What the verifier is given: signing_key()'s public key, the anchor and
// the day.
kelvro_artifact::VerifyContext context(std::optional<kelvro_artifact::ArtifactHash> anchor = {},
                                       const char* today = "2026-03-02");

// A holdings array with the weights written as given.
std::string holdings_json(std::initializer_list<std::pair<const char*, const char*>> hs);

// A well-formed document; signed_artifact signs it with signing_key().
struct ArtifactDoc {
  std::string strategy_id = "balanced";
  std::string as_of = "2026-05-04";
  std::string effective_from = "2026-05-04";
  std::vector<std::pair<std::string, std::string>> holdings = {{"AAPL", "0.5"}, {"MSFT", "0.5"}};
  std::optional<std::string> prev;  // declared predecessor
};

std::string payload_of(const ArtifactDoc& doc);
kelvro_artifact::UnverifiedArtifact signed_artifact(const ArtifactDoc& doc);

}  // namespace kelvro_testing
