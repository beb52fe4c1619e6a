// Artifact documents: the document parser, the hash parser and the whole
// verification, once with a correct signature over the input (so that every
// rule after the signature is reached) and once with a forged one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "artifact/src/verify.hpp"
#include "base/src/crypto.hpp"
#include "testing/src/keys.hpp"

namespace {

using kelvro_testing::signing_key;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvro_artifact;
  std::string payload(reinterpret_cast<const char*>(data), size);

  auto doc = parse_artifact_v1(payload);
  if (!doc) (void)VerifyError::schema(doc.error()).display();

  auto h = ArtifactHash::parse(payload);
  if (h)
    check(h->text() == payload && payload.size() == ArtifactHash::kTextLength);
  else
    (void)h.error().display();

  VerifyContext ctx;
  ctx.public_key = signing_key().public_key;
  ctx.today = CalendarDate::from_ymd(2026, 3, 2);
  if (size > 0 && (data[0] & 1)) ctx.anchor = ArtifactHash::of_payload(payload.substr(0, size / 2));

  auto signed_in = UnverifiedArtifact{payload, kelvro_base::ed25519_sign(payload, signing_key())};
  auto out = verify(signed_in, ctx);
  if (out) {
    check(doc.has_value());
    check(out->hash == ArtifactHash::of_payload(payload));
    check(!out->artifact.holdings.empty());
    check(out->artifact.schema_version == 1);
    for (const auto& e : out->artifact.holdings) check(e.target_weight.is_positive());
  } else {
    check(out.error().kind != VerifyError::Kind::BadSignature);
    (void)out.error().display();
  }

  UnverifiedArtifact forged{payload, {}};
  for (std::size_t i = 0; i < forged.signature.size() && i < size; ++i)
    forged.signature[i] = data[i];
  auto refused = verify(forged, ctx);
  if (refused) check(forged.signature == signed_in.signature);
  return 0;
}
