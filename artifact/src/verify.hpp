// Verification of a delivered artifact: signature, document, portfolio,
// chain and dates, in a fixed order; the first failing rule is reported.
//
// Pure: reads no clock, file or network. The caller supplies today's date and
// the strategy's local chain anchor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "artifact/src/schema.hpp"

namespace kelvro_artifact {

struct VerifyContext {
  std::array<std::uint8_t, 32> public_key{};  // Ed25519 verification key
  std::optional<ArtifactHash> anchor;         // local chain anchor of the strategy
  CalendarDate today;                         // current UTC date
};

// The largest allowed distance of the weight sum from 1 (inclusive).
Decimal weight_sum_tolerance();

Result<VerifiedArtifact, VerifyError> verify(UnverifiedArtifact artifact,
                                             const VerifyContext& context);

}  // namespace kelvro_artifact
