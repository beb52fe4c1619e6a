#include "artifact/src/verify.hpp"

#include <set>

#include "base/src/crypto.hpp"

namespace kelvro_artifact {

using kelvro_base::fail;

Decimal weight_sum_tolerance() {
  static const Decimal t = *Decimal::parse("0.0001");
  return t;
}

namespace {

// Exact sum of positive weights. A sum beyond the decimal range is certainly
// outside the tolerance; it is reported as the largest representable value.
Decimal weight_sum(const std::vector<HoldingsEntry>& holdings) {
  Decimal sum;
  for (const auto& h : holdings) {
    auto next = sum.add(h.target_weight);
    if (!next) return *Decimal::from_parts(false, (static_cast<unsigned __int128>(1) << 96) - 1, 0);
    sum = *next;
  }
  return sum;
}

}  // namespace

Result<VerifiedArtifact, VerifyError> verify(UnverifiedArtifact artifact,
                                             const VerifyContext& context) {
  // 1. Signature over the raw payload bytes, strict Ed25519.
  std::uint8_t sig[64];
  std::uint8_t key[32];
  std::copy(artifact.signature.begin(), artifact.signature.end(), sig);
  std::copy(context.public_key.begin(), context.public_key.end(), key);
  if (!kelvro_base::ed25519_verify_strict(artifact.payload, sig, key))
    return fail(VerifyError::bad_signature());

  // 2. Document.
  auto parsed = parse_artifact_v1(artifact.payload);
  if (!parsed) return fail(VerifyError::schema(std::move(parsed.error())));
  ArtifactV1& doc = *parsed;

  // 3. Version.
  if (doc.schema_version != VerifyError::kSupportedSchemaVersion)
    return fail(VerifyError::unsupported_schema_version(doc.schema_version));

  // 4. Non-empty.
  if (doc.holdings.empty()) return fail(VerifyError::empty_holdings());

  // 5. Symbols: the first offending entry in document order decides.
  std::set<std::string_view> seen;
  for (const auto& h : doc.holdings) {
    if (h.symbol.empty()) return fail(VerifyError::empty_symbol());
    if (!seen.insert(h.symbol).second) return fail(VerifyError::duplicate_symbol(h.symbol));
  }

  // 6. Positive weights.
  for (const auto& h : doc.holdings)
    if (!h.target_weight.is_positive()) return fail(VerifyError::non_positive_weight(h.symbol));

  // 7. Weight sum within 1 +- 0.0001 (inclusive).
  Decimal sum = weight_sum(doc.holdings);
  auto diff = sum.sub(Decimal::from_int(1));
  if (!diff || diff->abs() > weight_sum_tolerance()) return fail(VerifyError::weight_sum(sum));

  // 8. Chain.
  const auto& anchor = context.anchor;
  if (!doc.prev_artifact_hash) {
    if (anchor) return fail(VerifyError::missing_prev_hash());
  } else {
    auto declared = ArtifactHash::parse(*doc.prev_artifact_hash);
    if (!declared) return fail(std::move(declared.error()));
    if (anchor && anchor->text() != declared->text())
      return fail(VerifyError::chain_mismatch(anchor->text(), declared->text()));
  }

  // 9. Not yet effective.
  if (doc.effective_from > context.today)
    return fail(VerifyError::not_yet_effective(doc.effective_from));

  // 10. Date order.
  if (doc.effective_from < doc.as_of)
    return fail(VerifyError::as_of_after_effective(doc.as_of, doc.effective_from));

  // 11. Staleness, midnight to midnight.
  std::int64_t seconds = (doc.effective_from.days() - doc.as_of.days()) * 86400;
  if (seconds >= 172800)
    return fail(VerifyError::as_of_too_old(seconds / 86400, doc.as_of, doc.effective_from));

  // 12. Identity of the exact payload bytes.
  auto hash = ArtifactHash::of_payload(artifact.payload);
  return VerifiedArtifact{std::move(doc), std::move(hash)};
}

}  // namespace kelvro_artifact
