// Cryptography through libsodium: strict Ed25519 verification, SHA-256,
// HMAC-SHA256, Base64, secure random bytes and zeroing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvro_base {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Initialises libsodium once; every function below calls it.
bool crypto_ready();

// Ed25519 (RFC 8032) in its strict form: a non-canonical S, a small-order or
// non-canonical public key, or a small-order R is refused.
bool ed25519_verify_strict(std::string_view message, const std::uint8_t (&signature)[64],
                           const std::uint8_t (&public_key)[32]);

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

std::string to_hex(const std::uint8_t* data, std::size_t n);  // lower case
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& a) {
  return to_hex(a.data(), N);
}
// Exactly 2*N hexadecimal digits of either case.
std::optional<Bytes> from_hex(std::string_view hex);

// Standard alphabet with '=' padding; decoding accepts only the canonical
// form (padding present and exact, unused bits zero, no white space).
std::string base64_encode(std::string_view data);
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view data);
std::optional<Bytes> base64url_decode(std::string_view text);

void random_bytes(void* out, std::size_t n);
void secure_zero(void* p, std::size_t n);

inline std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string_view as_text(const Sha256Digest& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Test and tool helpers: an Ed25519 key pair derived from a 32-byte seed, and
// a detached signature. The product itself never signs.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  ~Ed25519KeyPair();
};
Ed25519KeyPair ed25519_keypair_from_seed(const std::array<std::uint8_t, 32>& seed);
std::array<std::uint8_t, 64> ed25519_sign(std::string_view message, const Ed25519KeyPair& kp);

}  // namespace kelvro_base
