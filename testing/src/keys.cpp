/*
 * Derives two Ed25519 key pairs from fixed seeds, each once in a function-local static, so later
 * calls return the same object.
 */
#include "testing/src/keys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvro_testing {

const kelvro_base::Ed25519KeyPair& signing_key() {
  static const kelvro_base::Ed25519KeyPair kp = [] {
    std::array<std::uint8_t, 32> seed{};
    // Gives 1, 8, 15 and so on up to 218 for i = 31, so no byte wraps.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return kelvro_base::ed25519_keypair_from_seed(seed);
  }();
  return kp;
}

const kelvro_base::Ed25519KeyPair& other_signing_key() {
  static const kelvro_base::Ed25519KeyPair kp = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    return kelvro_base::ed25519_keypair_from_seed(seed);
  }();
  return kp;
}

}  // namespace kelvro_testing
