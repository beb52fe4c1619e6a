// Minisign public key and signature files, plain and Base64 as the updater
// receives them: the parsers must refuse or give whole values, and a
// signature nobody made with the key never verifies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/update/src/minisign.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// A key whose secret half nobody has: its point is valid, nothing else.
kelvro_update::MinisignPublicKey fixed_key() {
  kelvro_update::MinisignPublicKey k;
  // The Ed25519 base point.
  const std::uint8_t base[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  for (std::size_t i = 0; i < 32; ++i) k.key[i] = base[i];
  return k;
}

void try_signature(const kelvro_update::MinisignSignature& sig) {
  check(sig.trusted_comment.find('\n') == std::string::npos);
  auto key = fixed_key();
  key.key_id = sig.key_id;
  check(!kelvro_update::verify_minisign("kelvro", sig, key).has_value());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = kelvro_update::parse_minisign_public_key(text)) {
    (void)kelvro_update::check_usable_key(*k);
  }
  if (auto k = kelvro_update::parse_updater_key(text)) (void)kelvro_update::check_usable_key(*k);
  if (auto s = kelvro_update::parse_minisign_signature(text)) try_signature(*s);
  if (auto s = kelvro_update::parse_update_signature(text)) try_signature(*s);
  return 0;
}
