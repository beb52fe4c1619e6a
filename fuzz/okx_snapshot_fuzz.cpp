// Account balance answers through the envelope and the snapshot reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brokers/src/okx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = kelvro_brokers::parse_envelope(body);
  // A body the envelope reader refuses has no data to hand to the snapshot reader.
  if (!env) return 0;
  auto s = kelvro_brokers::parse_snapshot(*env);
  if (!s) {
    (void)s.error().display();
    return 0;
  }
  // Looks up each listed currency by its own code, so both accessors meet arbitrary codes.
  for (const auto& [code, qty] : s->wallet) {
    (void)s->avail_of(code);
    (void)s->equity_of(code);
    (void)qty.to_string();
  }
  return 0;
}
