// The signing keys of the tests, derived from fixed seeds so that every
// run signs alike.
#pragma once

#include "base/src/crypto.hpp"

namespace kelvro_testing {

// The key the simulated signal service signs with in tests: the one the
// verifier under test trusts.
const kelvro_base::Ed25519KeyPair& signing_key();
// A second, unrelated key: a signature by it must be refused.
const kelvro_base::Ed25519KeyPair& other_signing_key();

}  // namespace kelvro_testing
