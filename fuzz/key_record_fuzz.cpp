// The API key record as the keychain returns it, possibly damaged or written
// by something else: the reader must give the three credentials or
// CorruptRecord, and a record it accepts must be written back to one that
// reads as the same credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/src/keyring.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelvro_base::SecretString record(
      std::string_view(reinterpret_cast<const char*>(data), size));
  auto parsed = kelvro_shell::parse_credentials_record(record);
  if (!parsed) {
    (void)parsed.error().display();
    return 0;
  }
  auto written = kelvro_shell::credentials_record(*parsed);
  check(written.has_value());
  auto again = kelvro_shell::parse_credentials_record(*written);
  check(again.has_value());
  check(again->api_key.expose() == parsed->api_key.expose());
  check(again->secret.expose() == parsed->secret.expose());
  check(again->passphrase.expose() == parsed->passphrase.expose());
  return 0;
}
