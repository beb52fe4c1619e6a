// Signatures that satisfy the Ed25519 group equation but are not in the
// strict form must be refused: a scalar S that is not reduced, a public key of
// small order, and a commitment point R of small order.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "artifact/src/verify.hpp"
#include "testing/src/artifacts.hpp"

using namespace kelvro_artifact;
using namespace kelvro_testing;

namespace {

using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;

// The group order L, little endian.
constexpr Scalar kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The neutral element (order 1), canonical and non-canonical (y = p + 1).
constexpr Point kIdentity = {1};
constexpr Point kIdentityNonCanonical = {
    0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

Scalar add_256(const Scalar& a, const Scalar& b) {
  Scalar out{};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned s = a[i] + b[i] + carry;
    out[i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  return out;
}

Scalar reduce64(const std::uint8_t (&wide)[64]) {
  Scalar out{};
  std::uint8_t copy[64];
  std::memcpy(copy, wide, 64);
  crypto_core_ed25519_scalar_reduce(out.data(), copy);
  return out;
}

// h = SHA-512(R || A || M) mod L
Scalar challenge(const Point& r, const Point& a, const std::string& m) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(m.data()), m.size());
  std::uint8_t h[64];
  crypto_hash_sha512_final(&st, h);
  return reduce64(h);
}

UnverifiedArtifact with_signature(const std::string& payload, const Point& r, const Scalar& s) {
  UnverifiedArtifact u;
  u.payload = payload;
  std::copy(r.begin(), r.end(), u.signature.begin());
  std::copy(s.begin(), s.end(), u.signature.begin() + 32);
  return u;
}

class StrictSignature : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  std::string payload = Doc{}.text();
};

}  // namespace

TEST_F(StrictSignature, TheUnmodifiedSignatureVerifies) {
  EXPECT_TRUE(verify(signed_payload(payload), context()).has_value());
}

TEST_F(StrictSignature, ScalarNotReducedIsRefused) {
  auto good = signed_payload(payload);
  Scalar s;
  std::copy(good.signature.begin() + 32, good.signature.end(), s.begin());
  Scalar s_plus_l = add_256(s, kL);
  ASSERT_LT(s_plus_l[31], 0x20);  // still fits, and is S mod L == S
  auto bad = good;
  std::copy(s_plus_l.begin(), s_plus_l.end(), bad.signature.begin() + 32);
  ASSERT_NE(bad.signature, good.signature);
  auto out = verify(bad, context());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), VerifyError::bad_signature());
}

TEST_F(StrictSignature, SmallOrderPublicKeyIsRefused) {
  // With A of small order, S = r and R = r*B satisfy S*B = R + h*A for every
  // message: anybody could "sign" with such a key.
  Scalar r{};
  r[0] = 0x2a;
  r[5] = 0x17;
  Point big_r{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()), 0);
  for (const Point& key : {kIdentity, kIdentityNonCanonical}) {
    auto forged = with_signature(payload, big_r, r);
    auto ctx = context();
    ctx.public_key = key;
    auto out = verify(forged, ctx);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), VerifyError::bad_signature());
  }
}

TEST_F(StrictSignature, SmallOrderCommitmentIsRefused) {
  // R = identity and S = h*a satisfy the group equation with the real key.
  const auto& kp = signing_key();
  std::uint8_t az[64];
  crypto_hash_sha512(az, kp.secret_key.data(), 32);  // the seed
  az[0] &= 248;
  az[31] &= 127;
  az[31] |= 64;
  std::uint8_t wide[64] = {};
  std::memcpy(wide, az, 32);
  Scalar a = reduce64(wide);
  Point pk = kp.public_key;
  Scalar h = challenge(kIdentity, pk, payload);
  Scalar s{};
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());

  // Sanity: S*B == h*A, so the equation S*B = R + h*A holds with R = identity.
  Point sb{}, ha{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), pk.data()), 0);
  ASSERT_EQ(sb, ha);

  auto out = verify(with_signature(payload, kIdentity, s), context());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), VerifyError::bad_signature());
}
